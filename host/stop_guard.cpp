/*
 * Turns SIGINT, SIGTERM and SIGHUP into a flag that the run polls through Requested(). The
 * constructor installs one handler for all three and keeps the former actions, which the
 * destructor puts back. The flag and the child's process id are file-level variables because a
 * handler gets no object, so guards share them and a new one clears the flag.
 */
#include "stop_guard.h"

#include <unistd.h>

#include "exit_codes.h"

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
volatile pid_t rehearsalChild = 0;

extern "C" void RequestStop(int)
{
    // only what a signal handler may call: write, kill, _exit
    if (stopRequested != 0)
    {
        if (rehearsalChild > 0)
            kill(rehearsalChild, SIGKILL);
        _exit(host::kExitInterrupted);
    }
    stopRequested = 1;
    const ssize_t written = write(STDERR_FILENO, kAcknowledgement, sizeof(kAcknowledgement) - 1);
    (void)written;
}

bool Ignored(int signalNumber)
{
    struct sigaction current{};
    return sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void Install(int signalNumber, int flags, struct sigaction* previous)
{
    if (Ignored(signalNumber))
    {
        // An ignored signal keeps its action, but that action is still saved, so the destructor
        // has something valid to restore.
        if (previous != nullptr)
            sigaction(signalNumber, nullptr, previous);
        return;
    }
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

void StopGuard::SetChild(pid_t child)
{
    rehearsalChild = child;
}

bool StopGuard::Requested() const
{
    return stopRequested != 0;
}

bool StopGuard::ReadLine(std::string& line) const
{
    // Without SA_RESTART a signal makes the waiting read fail with EINTR, and the loop then sees
    // the flag. The null argument leaves the actions saved by the constructor untouched.
    for (int signalNumber : kSignals)
        if (!Requested())
            Install(signalNumber, 0, nullptr);
    line.clear();
    bool ended = false;
    char c = 0;
    while (!Requested())
    {
        // One byte at a time, so input after the line end stays unread for whoever reads next.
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
