/*
 * Gives the tests their system-level helpers on Linux: processes, pipes, terminals, users, file
 * modes and threads, much of it read from /proc. A child goes from a start function, which hands
 * back its pid, to ChildEnded or WaitForChild, which reap it and clear the pid. InterruptProcess
 * and KillProcess only send a signal, so a child stopped that way must still be reaped. The
 * standard streams of the test process itself are swapped for pipes by PipeStandardStreams and
 * must be put back by RestoreStandardStreams, with one PipedStreams carrying the saved descriptors
 * between them. The constants state what this system can do.
 */
#include "test_platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

const char kPathSeparator = '/';
const char* const kNullDevice = "/dev/null";
const char* const kDeviceFile = "/dev/zero";
const char* const kTextLineEnd = "\n";
const bool kToolTerminal = true;
const bool kBashCompletion = true;
const bool kPosixTimeZoneRules = true;
const bool kToolFullDevice = true;
const char* const kToolTemporaryVariable = "TMPDIR";
const bool kOpenNIWin32 = false;

std::string ToolPrivateDirectoryName()
{
    return "quarvel-upgrade-" + std::to_string(geteuid());
}

const char* const kLibraryPathVariable = "LD_LIBRARY_PATH";
const char kPathListSeparator = ':';

std::string ThisProgramPath()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
    // readlink neither terminates the text nor reports a cut, so a length that fills the buffer
    // counts as a failure and gives an empty string.
    return length > 0 && static_cast<size_t>(length) < sizeof(path) ? std::string(path, static_cast<size_t>(length))
                                                                    : std::string();
}

std::string MakeTempDirectory()
{
    const char* base = std::getenv("TMPDIR");
    const std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/qu-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable copy with its own
    // terminator.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
}

bool IsLibraryLoaded(const std::string& path)
{
    // RTLD_NOLOAD finds the library only if it is already in the process, but a find still adds a
    // reference. Without the dlclose below, the check itself would keep the library loaded.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}

// The count includes the descriptor that opendir holds during the walk, so compare two counts
// rather than read one as exact. 0 means that the directory could not be opened.
size_t OpenHandleCount()
{
    size_t count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return 0;
    while (const dirent* entry = readdir(fds))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(fds);
    return count;
}

// A high-water mark in KiB: it doesn't fall when memory is freed.
size_t PeakMemoryKiB()
{
    struct rusage usage;
    return getrusage(RUSAGE_SELF, &usage) == 0 ? static_cast<size_t>(usage.ru_maxrss) : 0;
}

// Type names as the Itanium C++ ABI mangles them, the length before the name: XnVDevice has 9
// characters, XnVPropertySet 14.
const char* const kEngineDeviceClassName = "9XnVDevice";
const char* const kEnginePropertySetClassName = "14XnVPropertySet";

std::set<std::string> ExportedNames(const std::string& path)
{
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only " + path;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return names;
    char line[512];
    while (fgets(line, sizeof(line), pipe) != nullptr)
    {
        std::string text(line);
        text.erase(text.find_last_not_of("\r\n") + 1);
        // A line of nm reads "address type name", so the name follows the last blank. With no
        // blank, npos + 1 wraps to 0 and the whole line is taken.
        const std::string::size_type space = text.rfind(' ');
        names.insert(text.substr(space + 1));
    }
    pclose(pipe);
    return names;
}

void* NextDefinition(const char* name)
{
    // The search starts after the object that holds this code, so a function defined there under
    // the same name finds the one it hides, not itself.
    return dlsym(RTLD_NEXT, name);
}

void AppendToFile(const std::string& path, const std::string& text)
{
    // O_APPEND puts each write at the file's current end, so processes that share the file don't
    // overwrite each other's lines.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

bool FileHeldOpen(const std::string& path)
{
    char wanted[PATH_MAX];
    // The links in /proc/self/fd show resolved paths, so the path must be resolved before
    // comparing. A file that doesn't exist can't be resolved and counts as not held.
    if (realpath(path.c_str(), wanted) == nullptr)
        return false;
    bool held = false;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return false;
    while (const dirent* entry = readdir(fds))
    {
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (entry->d_name[0] != '.' && readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
            std::string(target) == wanted)
            held = true;
    }
    closedir(fds);
    return held;
}

std::tm LocalTime(time_t moment)
{
    std::tm local = {};
    localtime_r(&moment, &local);
    return local;
}

const bool kCanPlantFifosAndLinks = true;

const bool kHasFileModes = true;
const bool kFileLocksListed = true;

// Returns the mask that was in force before, which the caller needs to restore it.
unsigned SetUmask(unsigned mask)
{
    return static_cast<unsigned>(umask(static_cast<mode_t>(mask)));
}

// Follows links. The file type is masked off: 0100644 gives 0644, and the set-id and sticky bits
// stay. 0 can mean a failed stat as well as a mode of 0.
unsigned FilePermissions(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return 0;
    return static_cast<unsigned>(info.st_mode & 07777);
}

bool MakeSymlink(const std::string& target, const std::string& path)
{
    return symlink(target.c_str(), path.c_str()) == 0;
}

bool SetDirectoryMode(const std::string& path, unsigned mode)
{
    return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

// Works only as root. uid is filled in even when the result is false.
bool GiveToAnotherUser(const std::string& path, std::string& uid)
{
    constexpr uid_t kNobody = 65534;
    uid = std::to_string(kNobody);
    return geteuid() == 0 && chown(path.c_str(), kNobody, kNobody) == 0;
}

void TakeBackFromAnotherUser(const std::string& path)
{
    if (chown(path.c_str(), geteuid(), getegid()) != 0)
        return;
}

bool MakeFifo(const std::string& path)
{
    return mkfifo(path.c_str(), 0644) == 0;
}

int OpenFifoReader(const std::string& path)
{
    // Without O_NONBLOCK the open would wait until a writer came.
    return open(path.c_str(), O_RDONLY | O_NONBLOCK);
}

bool FifoGotNothing(int reader)
{
    char byte = 0;
    // read gives 0 when no writer has the FIFO open and -1 when one has but sent nothing; both
    // count as nothing. The reader is closed here, so it can be asked only once.
    const bool nothing = read(reader, &byte, 1) <= 0;
    close(reader);
    return nothing;
}

void ArmHangGuard(unsigned seconds)
{
    // Unless SIGALRM is handled, it ends the process when the time is up. A new call replaces the
    // pending alarm, and 0 cancels it.
    alarm(seconds);
}

void SetEnv(const std::string& name, const std::string& value)
{
    setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name)
{
    unsetenv(name.c_str());
}

namespace
{
// The descriptor of a stream in the child, opened there; -1 when it can't
// be opened. A stream given neither a path nor a descriptor is the null
// device (none: -1 without trying).
int OpenStream(const ChildStream& stream, bool output, bool none)
{
    if (stream.fd >= 0)
        return stream.fd;
    // O_CLOEXEC drops this descriptor at the exec, while the copy that dup2 makes on 0, 1 or 2
    // stays open.
    if (stream.path.empty())
        return none ? -1 : open("/dev/null", (output ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (!output)
        return open(stream.path.c_str(), O_RDONLY | O_CLOEXEC);
    return open(stream.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (stream.truncate ? O_TRUNC : O_APPEND), 0644);
}

// In the child: the environment changed and the program run in place of it.
[[noreturn]] void ExecProgram(const std::vector<std::string>& args, const std::vector<EnvChange>& changes)
{
    for (const EnvChange& change : changes)
        if (change.unset)
            unsetenv(change.name.c_str());
        else
            setenv(change.name.c_str(), change.value.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // execv doesn't search PATH, so the first argument must be the program's path.
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
}
} // namespace

ChildProcess StartProgram(const std::vector<std::string>& args, const ChildStreams& streams,
                          const std::vector<EnvChange>& changes)
{
    ChildProcess child;
    // A failed fork returns -1 through the parent's branch; the wait and signal functions take
    // that id as no child.
    const pid_t pid = fork();
    if (pid != 0)
    {
        child.id = pid;
        return child;
    }
    if (streams.closed)
    {
        close(0);
        close(1);
        close(2);
        ExecProgram(args, changes);
    }
    const int in = OpenStream(streams.in, false, false);
    const int out = OpenStream(streams.out, true, false);
    // An error stream with neither path nor descriptor gives -1 and then shares the output's
    // descriptor; so does one whose path can't be opened.
    const int err = OpenStream(streams.err, true, true);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err < 0 ? out : err, 2) < 0)
        _exit(126);
    ExecProgram(args, changes);
}

const bool kCanCloseStandardStreams = true;
const bool kToolNamesLockHolder = true;
const bool kToolReplacesAnUnsoundLockFile = true;
const bool kDirectoriesInUseCanBeRenamed = true;

bool RunsAsSuperuser()
{
    return geteuid() == 0;
}

long OtherUserId()
{
    const struct passwd* user = getpwnam("nobody");
    return user != nullptr && user->pw_uid != 0 ? static_cast<long>(user->pw_uid) : -1;
}

bool GiveToUser(const std::string& path, long id)
{
    // lchown changes a link itself, not its target, and a group of -1 leaves the group as it is.
    return lchown(path.c_str(), static_cast<uid_t>(id), static_cast<gid_t>(-1)) == 0;
}

long UserIdByName(const std::string& name)
{
    const struct passwd* user = getpwnam(name.c_str());
    return user != nullptr ? static_cast<long>(user->pw_uid) : -1;
}

std::string ProgramOutputAsUser(long id, const std::string& commandLine)
{
    const struct passwd* user = getpwuid(static_cast<uid_t>(id));
    if (user == nullptr || geteuid() != 0)
        return {};
    // The command passes through an outer shell to an inner one, so it is wrapped in single quotes
    // and each quote in it is closed, escaped and reopened: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : commandLine)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    return ProgramOutput("setsid setpriv --reuid=" + std::to_string(user->pw_uid) +
                         " --regid=" + std::to_string(user->pw_gid) + " --clear-groups sh -c " + quoted + " 2>&1");
}

std::string BuildMachineShell(const std::string& command)
{
    // The parentheses make the redirection cover every part of a command such as "a; b", not just
    // the last.
    return ProgramOutput("(" + command + ") 2>&1");
}

// The exit status is dropped: a command that fails silently and one that could not start both give
// an empty string.
std::string ProgramOutput(const std::string& commandLine)
{
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (pipe == nullptr)
        return {};
    std::string text;
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
        text.append(chunk, got);
    pclose(pipe);
    return text;
}

namespace
{
struct winsize SizeOf(int columns)
{
    struct winsize size
    {
    };
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    return size;
}
} // namespace

bool SetTerminalColumns(int terminal, int columns)
{
    const struct winsize size = SizeOf(columns);
    return ioctl(terminal, TIOCSWINSZ, &size) == 0;
}

// The child gets the new terminal as its three standard streams and its controlling terminal;
// terminal receives the other end, which the caller must close. With columns of 0 or less no size
// is set.
ChildProcess StartProgramOnTerminal(const std::vector<std::string>& args, const std::vector<EnvChange>& changes,
                                    int& terminal, int columns)
{
    ChildProcess child;
    struct winsize size = SizeOf(columns);
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, columns > 0 ? &size : nullptr);
    if (pid == 0)
        ExecProgram(args, changes);
    child.id = pid;
    return child;
}

namespace
{
ChildExit ExitOf(int status)
{
    ChildExit exit;
    // Only SIGKILL counts as killed. Another signal becomes a code as in a shell: SIGSEGV, 11,
    // gives 139.
    exit.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status))
        exit.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status) && !exit.killed)
        exit.code = 128 + WTERMSIG(status);
    return exit;
}
} // namespace

bool ChildEnded(ChildProcess& child, ChildExit& exit)
{
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs, which differs from its id and so reads
    // as not ended.
    if (child.id <= 0 || waitpid(static_cast<pid_t>(child.id), &status, WNOHANG) != child.id)
        return false;
    // Once reaped, the pid may be given to another process, so it is forgotten here and can't be
    // waited for or signalled again.
    child.id = -1;
    exit = ExitOf(status);
    return true;
}

ChildExit WaitForChild(ChildProcess& child)
{
    int status = 0;
    if (child.id <= 0 || waitpid(static_cast<pid_t>(child.id), &status, 0) != child.id)
        return ChildExit{};
    child.id = -1;
    return ExitOf(status);
}

void KillProcess(const ChildProcess& child)
{
    if (child.id > 0)
        kill(static_cast<pid_t>(child.id), SIGKILL);
}

const bool kCanInterruptProcess = true;

bool InterruptProcess(const ChildProcess& child)
{
    return child.id > 0 && kill(static_cast<pid_t>(child.id), SIGINT) == 0;
}

bool MakePipe(int& readEnd, int& writeEnd)
{
    int ends[2];
    // O_CLOEXEC keeps both ends out of programs started later, except where StartProgram copies
    // one onto a standard stream. A stray write end in a child would keep the reader from seeing
    // the end of input.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    readEnd = ends[0];
    writeEnd = ends[1];
    return true;
}

bool PipeStandardStreams(PipedStreams& streams, bool full)
{
    int input[2];
    int error[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        return false;
    // Non-blocking at first, so that the filling below stops at a full pipe instead of hanging.
    // The read end stays non-blocking, which the later read loops rely on.
    if (pipe2(error, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        close(input[0]);
        close(input[1]);
        return false;
    }
    streams.filled = 0;
    const char filling[4096] = {};
    for (ssize_t written = 0; full && (written = write(error[1], filling, sizeof(filling))) > 0;)
        streams.filled += static_cast<size_t>(written);
    // from now on a write to a full pipe waits
    fcntl(error[1], F_SETFL, 0);
    // Text still buffered goes to the real error stream, not into the pipe.
    std::fflush(stderr);
    streams.savedInput = dup(STDIN_FILENO);
    streams.savedError = dup(STDERR_FILENO);
    dup2(input[0], STDIN_FILENO);
    dup2(error[1], STDERR_FILENO);
    close(input[0]);
    close(error[1]);
    // While this end stays open, a read of standard input waits instead of meeting the end of
    // input.
    streams.inputWriter = input[1];
    streams.errorReader = error[0];
    return true;
}

void EmptyErrorPipe(PipedStreams& streams)
{
    char chunk[4096];
    for (ssize_t got = 0;
         streams.filled > 0 && (got = read(streams.errorReader, chunk, std::min(sizeof(chunk), streams.filled))) > 0;)
        streams.filled -= static_cast<size_t>(got);
}

std::string RestoreStandardStreams(PipedStreams& streams)
{
    dup2(streams.savedInput, STDIN_FILENO);
    dup2(streams.savedError, STDERR_FILENO);
    close(streams.savedInput);
    close(streams.savedError);
    close(streams.inputWriter);
    // The filler goes first, so that the returned text holds only what was written to the error
    // stream.
    EmptyErrorPipe(streams);
    std::string text;
    char chunk[4096];
    // Ends at the end of the pipe or, as the reader doesn't block, once it is empty, even if a
    // child still holds the write end.
    for (ssize_t got = 0; (got = read(streams.errorReader, chunk, sizeof(chunk))) > 0;)
        text.append(chunk, static_cast<size_t>(got));
    close(streams.errorReader);
    streams = PipedStreams{};
    return text;
}

long CurrentThreadId()
{
    // The kernel's thread id, not a pthread_t: the form that ThreadSleeps and InterruptThread
    // need.
    return static_cast<long>(gettid());
}

bool ThreadSleeps(long threadId)
{
    // the state follows the name in parentheses, which may hold blanks
    std::ifstream file("/proc/self/task/" + std::to_string(threadId) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The last parenthesis is sought because the name may hold one too. In "12 (a) b) S 1" the
    // state S stands two places after it. A thread that is gone gives an empty line, and so false.
    const size_t nameEnd = stat.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < stat.size() && stat[nameEnd + 2] == 'S';
}

bool InterruptThread(long threadId)
{
    // kill would let the kernel pick any thread that doesn't block the signal; tgkill aims it at
    // this one.
    return tgkill(getpid(), static_cast<pid_t>(threadId), SIGINT) == 0;
}

void KeepStopRequestsFromThisThread()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, signalNumber);
    // Blocks them in the calling thread and in threads it starts later, which inherit the mask; a
    // signal sent to the process then goes to another thread that lets it through.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}
