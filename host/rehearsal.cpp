/*
 * Runs this same tool a second time, as a child process inside a temporary directory, against a
 * simulated sensor built from the caller's firmware version and file table, and hands back the
 * JSON that the child prints. Rehearse drives it: it clears old scratch directories, links the
 * package into a new one, writes the twin and a token there, forks, reads the child's output
 * through a pipe and deletes the directory. The child finds its twin and token through environment
 * variables, and IsRehearsalDirectory compares them with the files in its working directory.
 * Parent and child therefore have to agree on file names and on the exact spelling of the scratch
 * path.
 */
#include "rehearsal.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "package_kit.h"
#include "stop_guard.h"
#include "upgrade_library.h"

namespace host
{

namespace
{

constexpr const char* kTwinSensorFile = "sim-sensor.json";
constexpr const char* kChildErrors = "rehearsal-errors.txt";
constexpr const char* kRehearsalCommand = "rehearse";
// The process id follows this prefix directly, because RemoveStaleScratch reads the number that
// starts where the prefix ends.
constexpr const char* kScratchPrefix = "quarvel-rehearsal-";
constexpr size_t kTokenBytes = 16;
// A rehearsal has no pace; one that runs this long is stuck.
constexpr int kRehearsalTimeoutSeconds = 600;

// "5", "5.3": the names of version directories.
bool IsVersionDirectoryName(const std::string& name)
{
    // Exactly one dot with digits on both sides: "5.3" passes, while "5.", ".3" and "5.3.1" do
    // not. This also drops the "." and ".." entries that readdir returns.
    const size_t dot = name.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() || name.find('.', dot + 1) != std::string::npos)
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (i != dot && (name[i] < '0' || name[i] > '9'))
            return false;
    return true;
}

// stat follows links, so a link to a directory counts as one; a path that cannot be read counts as
// none.
bool IsDirectory(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The scratch directory sees the package's version directories and marker
// image in place, through links, and keeps its own ULog and twin sensor.
bool MirrorPackage(const std::string& package, const std::string& scratch, std::string& error)
{
    DIR* directory = opendir(package.c_str());
    if (directory == nullptr)
    {
        error = "cannot read the package directory " + package + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    while (const dirent* entry = readdir(directory))
    {
        const std::string name = entry->d_name;
        const std::string source = package + "/" + name;
        // A version name must also be a directory, while the marker image is taken by name alone.
        // Everything else in the package stays out of the scratch directory.
        const bool wanted = (IsVersionDirectoryName(name) && IsDirectory(source)) || name == kMarkerImageName;
        // The link stores the source path as text, so a relative package path would be resolved
        // from the scratch directory rather than from the caller's.
        if (wanted && symlink(source.c_str(), (scratch + "/" + name).c_str()) != 0)
        {
            error = "cannot link " + source + " into the rehearsal directory: " + std::strerror(errno);
            ok = false;
            break;
        }
    }
    closedir(directory);
    return ok;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return std::remove(path);
}

// FTW_PHYS is essential: the scratch directory holds links into the real package, and following
// them would delete the package's own files. FTW_DEPTH visits contents before their directory,
// since remove fails on a directory that still has entries.
void RemoveTree(const std::string& path)
{
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the check makes a failure of the final flush, such as a full disk, show up in
    // the result.
    out.close();
    return !out.fail();
}

// A file that is missing or cannot be opened reads as an empty text.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The child: the tool itself, in the scratch directory, on the twin, with no
// pace and no journal of the caller's.
[[noreturn]] void ExecRehearsal(const RehearsalRequest& request, const std::string& scratch, const std::string& token,
                                int output)
{
    // The kernel kills the child when its parent dies, and the setting outlasts the exec below.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The pipe was made close-on-exec; the copy that dup2 makes lacks that flag, so standard
    // output alone stays connected to the pipe after execv.
    dup2(output, STDOUT_FILENO);
    const int errors = open((scratch + "/" + kChildErrors).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errors >= 0)
        dup2(errors, STDERR_FILENO);
    const int input = open("/dev/null", O_RDONLY);
    if (input >= 0)
        dup2(input, STDIN_FILENO);
    if (chdir(scratch.c_str()) != 0)
        _exit(127);
    // IsRehearsalDirectory rebuilds this same string from its working directory, so both sides
    // must join directory and file name alike.
    setenv("XNEE_SENSOR_FILE", (scratch + "/" + kTwinSensorFile).c_str(), 1);
    setenv(kRehearsalTokenVariable, token.c_str(), 1);
    unsetenv("XNEE_DELAY_MS");
    unsetenv("XNEE_JOURNAL");
    const std::string tool = ToolPath();
    std::vector<std::string> args = {tool, "--library", request.libraryPath, "--json"};
    if (request.hasSerial)
        args.insert(args.end(), {"--serial", request.serial});
    args.push_back(kRehearsalCommand);
    // These pointers lead into the strings of args, which must not change or go away before execv.
    // The list ends with a null pointer, as execv requires.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    // _exit skips destructors and exit handlers, so the child never runs the parent's Cleanup. The
    // parent sees exit code 127 and no output.
    _exit(127);
}

// The child's standard output, up to its end or the deadline.
bool ReadChild(pid_t child, int input, std::string& text, int& status)
{
    // The deadline is fixed once on the steady clock and the remaining time is worked out anew in
    // each round, so neither interrupted calls nor slow, steady output can extend it. At most
    // 600000 ms are left, which fits poll's int.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRehearsalTimeoutSeconds);
    char chunk[4096];
    bool timedOut = false;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
        // Zero means that every write end of the pipe is closed, the normal end of the output.
        if (got <= 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    // The kill has to come before waitpid, which would otherwise wait for a stuck child without
    // limit. The child is reaped in either case, and status is filled for the caller's message.
    if (timedOut)
        kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return !timedOut;
}

// A random text that only the tool and its child know.
std::string NewToken()
{
    unsigned char bytes[kTokenBytes] = {};
    const int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const bool read = random >= 0 && ::read(random, bytes, sizeof(bytes)) == static_cast<ssize_t>(sizeof(bytes));
    if (random >= 0)
        close(random);
    // A short read counts as failure, and an empty text is how the caller learns of it.
    if (!read)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string token;
    // Each byte gives two hex digits, high half first: 0x3F becomes "3f", so 16 bytes make 32
    // characters.
    for (unsigned char byte : bytes)
        token += {digits[byte >> 4], digits[byte & 0xF]};
    return token;
}

// Scratch directories of rehearsals whose tool was killed: named after the
// tool's process, they go once that process is gone.
void RemoveStaleScratch(const std::string& base)
{
    DIR* directory = opendir(base.c_str());
    if (directory == nullptr)
        return;
    std::vector<std::string> stale;
    const size_t prefix = std::strlen(kScratchPrefix);
    while (const dirent* entry = readdir(directory))
    {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix, kScratchPrefix) != 0)
            continue;
        // strtol stops at the dash after the number: a name ending in "1234-ab12cd" gives 1234.
        const long pid = std::strtol(name.c_str() + prefix, nullptr, 10);
        // Signal 0 only tests whether the process exists. Only ESRCH proves it gone; EPERM means
        // that it runs under another user, so its directory stays.
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            stale.push_back(base + "/" + name);
    }
    closedir(directory);
    for (const std::string& path : stale)
        RemoveTree(path);
}

// The trailing %c catches leftovers: "5.3.12" matches three fields and passes, "5.3.12a" matches
// four and "5.3" two, and both are refused. The limits keep the values within the twin's 8, 8 and
// 16 bit fields. The outputs may already be changed when it returns false.
bool ParseFirmware(const std::string& text, unsigned& major, unsigned& minor, unsigned& build)
{
    char end = 0;
    return std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &build, &end) == 3 && major <= 0xFF &&
           minor <= 0xFF && build <= 0xFFFF;
}

} // namespace

bool IsRehearsalDirectory(std::string& error)
{
    // the child's own directory holds the token that its tool handed it, and
    // the engine is pointed at the twin inside it
    const char* token = std::getenv(kRehearsalTokenVariable);
    const char* sensor = std::getenv("XNEE_SENSOR_FILE");
    char cwd[PATH_MAX];
    // An empty token has to be refused first, because a missing token file also reads as empty and
    // the two would match.
    const bool ours = token != nullptr && token[0] != '\0' && sensor != nullptr && getcwd(cwd, sizeof(cwd)) != nullptr &&
                      std::string(sensor) == std::string(cwd) + "/" + kTwinSensorFile &&
                      ReadText(kRehearsalTokenFile) == token;
    if (!ours)
        error = "rehearse is the tool's own step inside an upgrade, on a simulated twin; run quarvel-upgrade upgrade";
    return ours;
}

// Rehearse checks the firmware text before calling this, so the parse result is not looked at
// here; a text like "x" would leave all three numbers at 0. Of a row's attributes, only read-only
// is carried over.
Json TwinSensorDocument(const std::string& firmware, const FileTable& table)
{
    unsigned major = 0, minor = 0, build = 0;
    ParseFirmware(firmware, major, minor, build);
    sim::SimSensorState twin;
    twin.major = static_cast<uint8_t>(major);
    twin.minor = static_cast<uint8_t>(minor);
    twin.build = static_cast<uint16_t>(build);
    for (const FlashFileRow& row : table.files)
        twin.files.push_back({row.id, row.type, row.version, row.offset, row.sizeInWords, row.crc,
                              static_cast<uint16_t>(row.readOnly ? kAttributeReadOnly : 0)});
    // the simulated sensor's own file, as its package kit writes it
    return kit::SensorDocument(twin);
}

// True means only that the child delivered a JSON object; its exit status is not part of the
// result, so the caller has to judge the report itself.
bool Rehearse(const RehearsalRequest& request, Json& report, std::string& error)
{
    unsigned major = 0, minor = 0, build = 0;
    if (!ParseFirmware(request.firmware, major, minor, build))
    {
        error = "the firmware version " + request.firmware + " is not a version a twin can be made of";
        return false;
    }
    if (FindSimulatedEngine(error).empty())
        return false;
    const std::string token = NewToken();
    if (token.empty())
    {
        error = "cannot read /dev/urandom for the rehearsal's token";
        return false;
    }

    const char* tmp = std::getenv("TMPDIR");
    char resolved[PATH_MAX];
    // The path is resolved because the child compares it with getcwd, which returns a path without
    // links. If TMPDIR were a link, the unresolved spelling would differ and the child would
    // refuse to run.
    const std::string base = realpath(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp", resolved) != nullptr ? resolved : "/tmp";
    RemoveStaleScratch(base);
    std::string scratch = base + "/" + kScratchPrefix + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr)
    {
        error = "cannot create a rehearsal directory " + scratch + ": " + std::strerror(errno);
        return false;
    }
    // From here on, every return removes the scratch directory, including the error file, which is
    // therefore read before returning.
    struct Cleanup
    {
        std::string path;
        ~Cleanup() { RemoveTree(path); }
    } cleanup{scratch};

    if (!MirrorPackage(request.packageDirectory, scratch, error))
        return false;
    if (!WriteText(scratch + "/" + kTwinSensorFile, TwinSensorDocument(request.firmware, request.table).dump(2)) ||
        !WriteText(scratch + "/" + kRehearsalTokenFile, token))
    {
        error = "cannot write the twin's sensor file in " + scratch;
        return false;
    }

    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
    {
        error = std::string("cannot start the rehearsal: ") + std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
    {
        error = std::string("cannot start the rehearsal: ") + std::strerror(errno);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return false;
    }
    if (child == 0)
        ExecRehearsal(request, scratch, token, pipeEnds[1]);
    StopGuard::SetChild(child);
    // The parent must drop its own write end, or the pipe would never report its end and ReadChild
    // would run into the deadline.
    close(pipeEnds[1]);
    std::string text;
    int status = 0;
    const bool finished = ReadChild(child, pipeEnds[0], text, status);
    // The child has been reaped by now and its process id may be reused, so the guard must not
    // keep it.
    StopGuard::SetChild(0);
    close(pipeEnds[0]);
    if (!finished)
    {
        error = "the rehearsal did not end within " + std::to_string(kRehearsalTimeoutSeconds) + " s and was stopped";
        return false;
    }
    // Without exceptions, a bad or empty text gives a discarded value. A child that failed to
    // start thus ends in "exit code 127" below, followed by whatever it left in its error file.
    report = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (report.is_discarded() || !report.is_object())
    {
        std::string errors = ReadText(scratch + "/" + kChildErrors);
        while (!errors.empty() && errors.back() == '\n')
            errors.pop_back();
        error = "the rehearsal ended without a report (" +
                (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                     : "exit code " + std::to_string(WEXITSTATUS(status))) +
                ")" + (errors.empty() ? std::string() : ": " + errors);
        return false;
    }
    return true;
}

} // namespace host
