// A stop asked for (Ctrl-C, SIGTERM, SIGHUP) is acknowledged at once and
// acted on between steps: before any write the run ends with the sensor shut
// down; while the flash is being written the current entry is finished,
// then the run ends without removing the marker. A second signal ends the
// tool at once with the same exit code, taking a rehearsal's child with it,
// as a power cut would: the marker in flash tells the next run. A signal
// that the tool was started to ignore (nohup) stays ignored.
#pragma once

#include <sys/types.h>

#include <csignal>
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

    // The rehearsal's child, ended with the tool on a second signal (0: none).
    static void SetChild(pid_t child);

private:
    static constexpr int kCount = 3;
    struct sigaction previous_[kCount];
};

} // namespace host
