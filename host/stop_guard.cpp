#include "stop_guard.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host
{

namespace
{

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr const char kAcknowledgement[] =
    "\nquarvel-upgrade: stopping after this step ... (again to end at once)\n";

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void RequestStop(int signalNumber)
{
    stopRequested = 1;
    // write() is what a signal handler may call; the text is fixed
    const ssize_t written = write(STDERR_FILENO, kAcknowledgement, sizeof(kAcknowledgement) - 1);
    (void)written;
    std::signal(signalNumber, SIG_DFL);
}

void Install(int signalNumber, int flags, struct sigaction* previous)
{
    struct sigaction action{};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signalNumber, &action, previous);
}

} // namespace

StopGuard::StopGuard()
{
    stopRequested = 0;
    for (int i = 0; i < kCount; ++i)
        Install(kSignals[i], SA_RESTART, &previous_[i]);
}

StopGuard::~StopGuard()
{
    for (int i = 0; i < kCount; ++i)
        sigaction(kSignals[i], &previous_[i], nullptr);
}

bool StopGuard::Requested() const
{
    return stopRequested != 0;
}

bool StopGuard::ReadLine(std::string& line) const
{
    for (int signalNumber : kSignals)
        if (!Requested())
            Install(signalNumber, 0, nullptr);
    line.clear();
    bool ended = false;
    char c = 0;
    while (!Requested())
    {
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            ended = true;
            break;
        }
        if (c == '\n')
            break;
        line += c;
    }
    for (int signalNumber : kSignals)
        if (!Requested())
            Install(signalNumber, SA_RESTART, nullptr);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return !ended && !Requested();
}

} // namespace host
