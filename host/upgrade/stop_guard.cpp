#include "upgrade/stop_guard.h"

#include <atomic>

#include "exit_codes.h"
#include "platform/host_platform.h"

namespace host
{

namespace
{

constexpr const char kAcknowledgement[] =
    "\nquarvel-upgrade: stopping after this step ... (again to end at once)\n";

// set by a signal handler or the system's handler thread; lock-free, so
// either may touch it
std::atomic<int> stopRequested{0};

// only what a signal handler may do: the flag, a write, a kill, _exit
void RequestStop()
{
    if (stopRequested.exchange(1) != 0)
        platform::EndAtOnce(host::kExitInterrupted);
    platform::WriteError(kAcknowledgement, sizeof(kAcknowledgement) - 1);
    platform::InterruptRead();
}

} // namespace

StopGuard::StopGuard()
{
    stopRequested = 0;
    platform::CatchStopRequests(RequestStop);
}

StopGuard::~StopGuard()
{
    platform::ReleaseStopRequests();
}

bool StopGuard::Requested() const
{
    return stopRequested != 0;
}

bool StopGuard::ReadLine(std::string& line) const
{
    if (!Requested())
        platform::SetReadsInterruptible(true);
    line.clear();
    bool ended = false;
    char c = 0;
    while (!Requested())
    {
        const platform::InputRead got = platform::ReadInputByte(c);
        if (got == platform::InputRead::kInterrupted)
            continue;
        if (got == platform::InputRead::kEnd)
        {
            ended = true;
            break;
        }
        if (c == '\n')
            break;
        line += c;
    }
    if (!Requested())
        platform::SetReadsInterruptible(false);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return !ended && !Requested();
}

} // namespace host
