// The tool's system calls on Linux for processes: the environment, the
// rehearsal's child, stop requests, the console's input and the words of a
// command line shown to the user (see host_platform.h).
#include "platform/host_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace host::platform
{

namespace
{

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kStopSignalCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);

constexpr size_t kReadChunk = 4096;

struct sigaction previousActions[kStopSignalCount];
bool stopsCaught = false;
void (*stopHandler)() = nullptr;
volatile pid_t runningChild = 0;
// A stop request that ends the read writes a byte here, which is never read
// back: from then on ReadInputByte gives up at once, wherever the signal
// came (before the read had begun, or on another of the tool's threads).
int interruptReader = -1;
std::atomic<int> interruptWriter{-1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the interrupt's descriptor");

extern "C" void OnStopSignal(int)
{
    const int savedErrno = errno;
    if (stopHandler != nullptr)
        stopHandler();
    errno = savedErrno;
}

bool Ignored(int signalNumber)
{
    struct sigaction current
    {
    };
    return sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// flags: SA_RESTART, or 0 so that a signal ends a pending read
void Install(int signalNumber, int flags, struct sigaction* previous)
{
    if (Ignored(signalNumber))
    {
        if (previous != nullptr)
            sigaction(signalNumber, nullptr, previous);
        return;
    }
    struct sigaction action
    {
    };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signalNumber, &action, previous);
}

// The child after fork: the program of the request, never returning. It
// ends with the tool (parent); a tool that ended before it could ask for
// that, right after the fork, has left it to another parent: it ends at once.
[[noreturn]] void ExecChild(const ChildRequest& request, int output, pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    dup2(output, STDOUT_FILENO);
    // the tool's descriptors go first, before any step that may wait: a
    // child that outlives its killed tool for a while (the system ends it
    // when it next runs) must hold none of what the tool held, the sensor's
    // hold among them
    close_range(STDERR_FILENO + 1, ~0U, 0);
    const int errors = open(request.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errors >= 0)
        dup2(errors, STDERR_FILENO);
    const int input = open("/dev/null", O_RDONLY);
    if (input >= 0)
        dup2(input, STDIN_FILENO);
    if (chdir(request.directory.c_str()) != 0)
        _exit(127);
    for (const auto& [name, value] : request.setEnvironment)
        setenv(name.c_str(), value.c_str(), 1);
    for (const std::string& name : request.unsetEnvironment)
        unsetenv(name.c_str());
    std::vector<std::string> args = request.args;
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// The child's standard output, up to its end or the deadline; false on the
// deadline, when the child has been killed.
bool ReadChild(pid_t child, int input, int timeoutSeconds, std::string& text, int& status)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char chunk[kReadChunk];
    bool timedOut = false;
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            timedOut = true;
            break;
        }
        pollfd ready{input, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
        {
            timedOut = polled == 0;
            break;
        }
        const ssize_t got = read(input, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    if (timedOut)
        kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return !timedOut;
}

// set by the SIGWINCH handler; lock-free, so the handler may touch it on
// whichever thread it runs
std::atomic<int> columnsChanged{1};
struct sigaction previousResizeAction;
std::atomic<bool> resizeCaught{false};

extern "C" void OnResize(int)
{
    columnsChanged = 1;
}

} // namespace

void SetEnvironment(const std::string& name, const std::string& value)
{
    setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnvironment(const std::string& name)
{
    unsetenv(name.c_str());
}

std::string ToolPath()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::string FindProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "";
    size_t begin = 0;
    while (begin <= folders.size())
    {
        size_t end = folders.find(':', begin);
        if (end == std::string::npos)
            end = folders.size();
        // an empty entry is the current directory, which the tool never runs from
        const std::string folder = folders.substr(begin, end - begin);
        begin = end + 1;
        if (folder.empty() || folder[0] != '/')
            continue;
        const std::string program = folder + "/" + name;
        struct stat info
        {
        };
        if (stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(program.c_str(), X_OK) == 0)
            return program;
    }
    return std::string();
}

bool IsSuperuser()
{
    return geteuid() == 0;
}

std::tm UtcTime(std::time_t moment)
{
    std::tm utc{};
    gmtime_r(&moment, &utc);
    return utc;
}

long ProcessId()
{
    return static_cast<long>(getpid());
}

bool ProcessGone(long pid)
{
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool RandomBytes(unsigned char* bytes, size_t count)
{
    const int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (random < 0)
        return false;
    const bool read = ::read(random, bytes, count) == static_cast<ssize_t>(count);
    close(random);
    return read;
}

void OpenClosedStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open takes the lowest free descriptor: this one
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            close(opened);
    }
}

void IgnoreBrokenPipe()
{
    signal(SIGPIPE, SIG_IGN);
}

bool InputIsTerminal()
{
    return isatty(STDIN_FILENO) == 1;
}

TerminalOutput PrepareTerminalOutput()
{
    TerminalOutput output;
    output.terminal = isatty(STDOUT_FILENO) == 1;
    if (output.terminal)
        output.clearLine = "\r\x1b[K";
    return output;
}

int OutputColumns()
{
    struct winsize size
    {
    };
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void WatchOutputColumns(bool watch)
{
    if (watch == resizeCaught)
        return;
    sigset_t resize;
    sigemptyset(&resize);
    sigaddset(&resize, SIGWINCH);
    if (watch)
    {
        struct sigaction action
        {
        };
        action.sa_handler = OnResize;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        columnsChanged = 1;
        resizeCaught = sigaction(SIGWINCH, &action, &previousResizeAction) == 0;
        pthread_sigmask(SIG_BLOCK, &resize, nullptr);
    }
    else
    {
        // the handler goes first: a signal held back meanwhile is dropped
        // with the default action when the thread takes signals again
        sigaction(SIGWINCH, &previousResizeAction, nullptr);
        resizeCaught = false;
        pthread_sigmask(SIG_UNBLOCK, &resize, nullptr);
    }
}

bool OutputColumnsChanged()
{
    return !resizeCaught || columnsChanged.exchange(0) != 0;
}

bool RunChild(const ChildRequest& request, ChildResult& result, std::string& error)
{
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
    {
        error = std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0)
    {
        error = std::strerror(errno);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return false;
    }
    if (child == 0)
        ExecChild(request, pipeEnds[1], parent);
    runningChild = child;
    close(pipeEnds[1]);
    int status = 0;
    result.timedOut = !ReadChild(child, pipeEnds[0], request.timeoutSeconds, result.output, status);
    runningChild = 0;
    close(pipeEnds[0]);
    result.ending = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                        : "exit code " + std::to_string(WEXITSTATUS(status));
    return true;
}

void CatchStopRequests(void (*onStop)())
{
    stopHandler = onStop;
    int ends[2];
    if (interruptWriter.load() < 0 && pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0)
    {
        interruptReader = ends[0];
        interruptWriter = ends[1];
    }
    for (int i = 0; i < kStopSignalCount; ++i)
        Install(kStopSignals[i], SA_RESTART, &previousActions[i]);
    stopsCaught = true;
}

void ReleaseStopRequests()
{
    if (!stopsCaught)
        return;
    for (int i = 0; i < kStopSignalCount; ++i)
        sigaction(kStopSignals[i], &previousActions[i], nullptr);
    stopsCaught = false;
    const int writer = interruptWriter.exchange(-1);
    if (writer >= 0)
    {
        close(writer);
        close(interruptReader);
        interruptReader = -1;
    }
}

void SetReadsInterruptible(bool interruptible)
{
    // without SA_RESTART the signal ends a pending read with EINTR
    for (int signalNumber : kStopSignals)
        Install(signalNumber, interruptible ? 0 : SA_RESTART, nullptr);
}

void InterruptRead()
{
    // a read already pending has ended with the signal; one about to begin
    // finds the byte (a full pipe is readable already)
    const int writer = interruptWriter.load();
    if (writer >= 0)
    {
        const char byte = 0;
        const ssize_t written = write(writer, &byte, 1);
        (void)written;
    }
}

InputRead ReadInputByte(char& c)
{
    pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {interruptReader, POLLIN, 0}};
    const int polled = poll(ready, interruptReader >= 0 ? 2 : 1, -1);
    if (polled < 0)
        return errno == EINTR ? InputRead::kInterrupted : InputRead::kEnd;
    if ((ready[1].revents & POLLIN) != 0)
        return InputRead::kInterrupted;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR)
        return InputRead::kInterrupted;
    return got == 1 ? InputRead::kByte : InputRead::kEnd;
}

void WriteError(const char* text, size_t length)
{
    const ssize_t written = write(STDERR_FILENO, text, length);
    (void)written;
}

void EndAtOnce(int code)
{
    // only what a signal handler may call: kill, _exit
    if (runningChild > 0)
        kill(runningChild, SIGKILL);
    _exit(code);
}

std::string ShellWord(const std::string& word)
{
    // characters that sh takes as they are anywhere in a word (not '=',
    // which makes a first word an assignment)
    constexpr const char* kPlain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./,:+@%-";
    bool plain = !word.empty();
    for (const char c : word)
        plain = plain && c != '\0' && std::strchr(kPlain, c) != nullptr;
    if (plain)
        return word;
    // in single quotes every character stands for itself but the quote,
    // which ends the quoted part, is given escaped, and the quotes go on
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace host::platform
