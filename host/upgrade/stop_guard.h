// A stop asked for (Ctrl-C, SIGTERM, SIGHUP; on Windows Ctrl-C and
// Ctrl-Break) is acknowledged at once and
// acted on between steps: before any write the run ends with the sensor shut
// down; while the flash is being written the current entry is finished,
// then the run ends without removing the marker. A second signal ends the
// tool at once with the same exit code, taking a rehearsal's child with it,
// as a power cut would: the marker in flash tells the next run. A signal
// that the tool was started to ignore (nohup) stays ignored.
#pragma once

#include <string>

namespace host
{

class StopGuard
{
public:
    StopGuard();
    ~StopGuard();
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;

    bool Requested() const;

    // One line from standard input, given up when a stop is asked for (the
    // read is not restarted after the signal). False at the end of input or
    // on a stop.
    bool ReadLine(std::string& line) const;
};

} // namespace host
