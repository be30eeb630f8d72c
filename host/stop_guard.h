// A stop asked for (Ctrl-C, SIGTERM, SIGHUP) is acknowledged at once and
// acted on between steps: before any write the run ends with the sensor shut
// down; while the flash is being written the current entry is finished,
// then the run ends without removing the marker. A second signal ends the
// tool at once.
#pragma once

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

private:
    static constexpr int kCount = 3;
    struct sigaction previous_[kCount];
};

} // namespace host
