/*
 * Carries out the test support's platform calls with the Win32 API and the C runtime, while the
 * calls that have no counterpart here return a fixed value and do no work. A child starts in
 * StartProgram, which combines standard handles, a quoted command line and an environment block,
 * and keeps the process handle as the child's id. WaitForChild, or ChildEnded once it returns
 * true, reads the exit code, closes that handle and sets the id to -1. KillProcess only ends the
 * process, so one of those two must still follow it to release the handle. The counter of
 * directory names and the hang guard's timer are plain globals without a lock.
 */
#include "test_platform.h"

#include <windows.h>
// after windows.h, which it needs
#include <psapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace
{
// The exit code that KillProcess gives its child, as a shell reports a
// SIGKILL (128 + 9); no program of the project exits with it.
constexpr UINT kKilledExitCode = 137;

// A fresh name for each directory made by this process.
unsigned gTempDirCount = 0;

// One argument of a command line as the runtime's parser reads it back:
// quoted when it has blanks or quotes, backslashes doubled before a quote.
std::string Quoted(const std::string& arg)
{
    // An empty argument has to be quoted too, or it would vanish between the blanks of the command
    // line. Backslashes alone need no quotes, since the parser takes them literally unless a quote
    // follows.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string text = "\"";
    size_t backslashes = 0;
    for (const char c : arg)
    {
        // A run of backslashes is only counted here, because how many to write depends on the
        // character that ends it.
        if (c == '\\')
        {
            ++backslashes;
            continue;
        }
        // Before a quote, each backslash is doubled and one more escapes the quote itself: a\"b
        // has a run of 1, so 2 * 1 + 1 = 3 backslashes precede the quote. Before another character
        // the run is written as it was.
        text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    text.append(2 * backslashes, '\\');
    return text + "\"";
}

// Tells whether a "NAME=value" entry sets the variable called name, without regard to case, as
// Windows treats names. Requiring '=' right after the name keeps PATH from matching PATHEXT=...,
// and the size test comes first so that the index is valid.
bool SameName(const std::string& entry, const std::string& name)
{
    return entry.size() > name.size() && entry[name.size()] == '=' &&
           _strnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
}

// This process's environment with the changes, as CreateProcess takes it:
// "NAME=value" strings, each ended by a NUL, and a NUL after the last.
std::string EnvironmentBlock(const std::vector<EnvChange>& changes)
{
    std::vector<std::string> entries;
    char* strings = GetEnvironmentStringsA();
    // The system's block ends with an empty string, which stops the loop; each step skips one
    // string and its NUL. The strings are copied, so the block can be freed right after.
    for (const char* entry = strings; entry != nullptr && *entry != '\0'; entry += strlen(entry) + 1)
        entries.push_back(entry);
    FreeEnvironmentStringsA(strings);
    for (const EnvChange& change : changes)
    {
        // Every entry of that name goes, whatever its case, before the new one is added, so the
        // child sees a single value. Changes apply in order: of two for the same name, the last
        // one wins.
        for (auto it = entries.begin(); it != entries.end();)
            it = SameName(*it, change.name) ? entries.erase(it) : it + 1;
        if (!change.unset)
            entries.push_back(change.name + "=" + change.value);
    }
    std::string block;
    for (const std::string& entry : entries)
        block += entry + '\0';
    return block + '\0';
}

ChildExit ExitOf(HANDLE process)
{
    // The defaults, not killed and code -1, stand when the code can't be read. The callers wait
    // for the process first, since a running one would report STILL_ACTIVE as its code.
    ChildExit exit;
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code))
        return exit;
    // A kill is recognised by its exit code alone. Other codes are reinterpreted as signed, so a
    // crash with 0xC0000005 gives -1073741819.
    exit.killed = code == kKilledExitCode;
    exit.code = exit.killed ? -1 : static_cast<int>(code);
    return exit;
}
} // namespace

const char kPathSeparator = '\\';
const char* const kNullDevice = "NUL";
const char* const kDeviceFile = "NUL";
const char* const kTextLineEnd = "\r\n";
const bool kToolTerminal = false;
const bool kBashCompletion = false;
const bool kPosixTimeZoneRules = false;
const bool kToolFullDevice = false;
const char* const kToolTemporaryVariable = "TMP";
const bool kOpenNIWin32 = true;

std::string ToolPrivateDirectoryName()
{
    return "quarvel-upgrade";
}

// Names tried for a new temporary directory before giving up: another
// process may take a name between the choice and the creation.
constexpr int kTempDirectoryAttempts = 100;
constexpr DWORD kMillisecondsPerSecond = 1000;

const char* const kLibraryPathVariable = "PATH";
const char kPathListSeparator = ';';

std::string ThisProgramPath()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
    // A path that doesn't fit is cut and the buffer's size returned, so a length equal to that
    // size counts as failure and gives an empty string.
    return length > 0 && length < sizeof(path) ? std::string(path, length) : std::string();
}

std::string MakeTempDirectory()
{
    char base[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof(base), base);
    // When the buffer is too small, the call returns the size it needs, which is above MAX_PATH.
    // On success the path ends with a backslash, so the name below is joined to it directly.
    if (length == 0 || length > MAX_PATH)
        return {};
    for (int attempt = 0; attempt < kTempDirectoryAttempts; ++attempt)
    {
        const std::string dir = std::string(base, length) + "qu-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(++gTempDirCount);
        // Creating the directory is itself the test whether the name is free, which leaves no gap
        // for another process between a check and the creation. The counter rises on each attempt,
        // so a retry tries a new name.
        if (CreateDirectoryA(dir.c_str(), nullptr))
            return dir;
        // Only a taken name is worth another attempt; a missing or unwritable parent would fail
        // the same way each time.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return {};
    }
    return {};
}

bool IsLibraryLoaded(const std::string& path)
{
    // The module lookup expects backslashes in a path, while callers may pass '/'.
    std::string native = path;
    for (char& c : native)
        if (c == '/')
            c = '\\';
    HMODULE module = nullptr;
    // With the reference count unchanged, the query doesn't keep the library loaded and needs no
    // matching FreeLibrary.
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, native.c_str(), &module) != 0;
}

size_t OpenHandleCount()
{
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? count : 0;
}

size_t PeakMemoryKiB()
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)) ? counters.PeakWorkingSetSize / 1024
                                                                                  : 0;
}

const char* const kEngineDeviceClassName = "XnVDevice@@";
const char* const kEnginePropertySetClassName = "XnVPropertySet@@";

std::set<std::string> ExportedNames(const std::string& path)
{
    std::set<std::string> names;
    std::string native = path;
    for (char& c : native)
        if (c == '/')
            c = '\\';
    // mapped as an image, not run: the export directory lies at its RVA
    HMODULE module = LoadLibraryExA(native.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (module == nullptr)
        return names;
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // A size of 0 means that the image has no export directory; the set then stays empty, as it
    // does when the library can't be mapped.
    if (dos->e_magic == IMAGE_DOS_SIGNATURE && nt->Signature == IMAGE_NT_SIGNATURE && directory.Size != 0)
    {
        const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
        const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
        // Functions exported by ordinal alone have no entry in this table and so don't appear.
        // Each name is copied into the set, which must happen before FreeLibrary unmaps the image.
        for (DWORD i = 0; i < exports->NumberOfNames; ++i)
            names.insert(reinterpret_cast<const char*>(base + nameRvas[i]));
    }
    FreeLibrary(module);
    return names;
}

void* NextDefinition(const char*)
{
    return nullptr;
}

void AppendToFile(const std::string& path, const std::string& text)
{
    // FILE_APPEND_DATA without the general write right makes the system put each write at the
    // file's current end, so programs that share the file don't overwrite each other's text. The
    // sharing flags let them have it open at the same time.
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

// Probes by renaming the file and, if that works, renaming it back, so the path is briefly absent.
// Any process's handle opened without FILE_SHARE_DELETE blocks the rename, not only this one's. A
// missing file fails with another error and gives false.
bool FileHeldOpen(const std::string& path)
{
    const std::string moved = path + ".held-probe";
    if (MoveFileA(path.c_str(), moved.c_str()))
    {
        MoveFileA(moved.c_str(), path.c_str());
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

std::tm LocalTime(time_t moment)
{
    std::tm local = {};
    localtime_s(&local, &moment);
    return local;
}

const bool kCanPlantFifosAndLinks = false;

const bool kHasFileModes = false;
const bool kFileLocksListed = false;

unsigned SetUmask(unsigned)
{
    return 0;
}

unsigned FilePermissions(const std::string&)
{
    return 0;
}

bool MakeSymlink(const std::string&, const std::string&)
{
    return false;
}

bool SetDirectoryMode(const std::string&, unsigned)
{
    return false;
}

bool GiveToAnotherUser(const std::string&, std::string&)
{
    return false;
}

void TakeBackFromAnotherUser(const std::string&)
{
}

bool MakeFifo(const std::string&)
{
    return false;
}

int OpenFifoReader(const std::string&)
{
    return -1;
}

bool FifoGotNothing(int)
{
    return true;
}

namespace
{
// The pending timer, or null when no guard is armed.
HANDLE gHangGuard = nullptr;

// Runs on a thread of the system's pool, so it works while the test's own thread is blocked.
// TerminateProcess skips destructors and exit handlers, which might wait on the same thing.
void CALLBACK EndHungProgram(void*, BOOLEAN)
{
    std::fputs("hang guard: the test program waited too long\n", stderr);
    TerminateProcess(GetCurrentProcess(), kKilledExitCode);
}
} // namespace

void ArmHangGuard(unsigned seconds)
{
    // INVALID_HANDLE_VALUE makes the deletion wait for a callback already running, so the old
    // guard can't fire once this call has returned.
    if (gHangGuard != nullptr)
        DeleteTimerQueueTimer(nullptr, gHangGuard, INVALID_HANDLE_VALUE);
    gHangGuard = nullptr;
    if (seconds > 0)
        CreateTimerQueueTimer(&gHangGuard, nullptr, EndHungProgram, nullptr, seconds * kMillisecondsPerSecond, 0,
                              WT_EXECUTEONLYONCE);
}

void SetEnv(const std::string& name, const std::string& value)
{
    // The C runtime updates both its own copy and the process's environment, so EnvironmentBlock
    // passes the change on to children started later. An empty value removes the variable, just as
    // UnsetEnv does.
    _putenv_s(name.c_str(), value.c_str());
}

void UnsetEnv(const std::string& name)
{
    // an empty value removes the variable
    _putenv_s(name.c_str(), "");
}

namespace
{
// The handle of a stream for the child, inheritable, which the caller
// closes once the child has started; INVALID_HANDLE_VALUE when it can't be
// had. A stream given neither a path nor a descriptor is NUL (none:
// INVALID_HANDLE_VALUE without trying).
HANDLE StreamHandle(const ChildStream& stream, bool output, bool none)
{
    // A descriptor takes precedence: a path given with it is ignored. The copy is inheritable even
    // if the descriptor's own handle is not, and closing it leaves the descriptor open.
    if (stream.fd >= 0)
    {
        HANDLE copy = INVALID_HANDLE_VALUE;
        const HANDLE own = reinterpret_cast<HANDLE>(_get_osfhandle(stream.fd));
        return own != INVALID_HANDLE_VALUE && DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0,
                                                              TRUE, DUPLICATE_SAME_ACCESS)
                   ? copy
                   : INVALID_HANDLE_VALUE;
    }
    if (stream.path.empty() && none)
        return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const std::string path = stream.path.empty() ? kNullDevice : stream.path;
    // Full sharing lets the tests read, rename or delete the file while the child still has it
    // open.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if (!output)
        return CreateFileA(path.c_str(), GENERIC_READ, share, &inherited, OPEN_EXISTING, 0, nullptr);
    // Without truncate, the append-only right keeps earlier content and lets output and error name
    // the same file through two handles without overwriting each other.
    return CreateFileA(path.c_str(), stream.truncate ? GENERIC_WRITE : FILE_APPEND_DATA, share, &inherited,
                       stream.truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}
} // namespace

const bool kCanCloseStandardStreams = false;
const bool kToolNamesLockHolder = false;
const bool kToolReplacesAnUnsoundLockFile = false;
const bool kDirectoriesInUseCanBeRenamed = false;

bool RunsAsSuperuser()
{
    return false;
}

long OtherUserId()
{
    return -1;
}

bool GiveToUser(const std::string&, long)
{
    return false;
}

long UserIdByName(const std::string&)
{
    return -1;
}

std::string ProgramOutputAsUser(long, const std::string&)
{
    return {};
}

std::string ProgramOutput(const std::string&)
{
    return {};
}

// Far longer than any key, list or signature takes to make.
constexpr DWORD kBuildMachineShellMs = 120000;

std::string BuildMachineShell(const std::string& command)
{
    // Wine names the build machine's path of a Windows one
    // (wine_get_unix_file_name); start /unix runs a program of the build
    // machine, but neither waits for it to end nor gives back its exit code:
    // the command's output is all it tells, and a file made after it says
    // that it ended
    using UnixName = char*(CDECL*)(const wchar_t*);
    // The function is exported only under Wine; elsewhere the lookup gives null and the result is
    // an empty string.
    const auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    wchar_t directory[MAX_PATH];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, directory);
    char* named = unixName != nullptr && length > 0 && length < MAX_PATH ? unixName(directory) : nullptr;
    if (named == nullptr)
        return {};
    const std::string unixDirectory = named;
    // Wine allocates the name on the process heap and leaves it to the caller to free, hence the
    // copy just before.
    HeapFree(GetProcessHeap(), 0, named);
    const std::string output = "build-machine-shell.out";
    const std::string ended = "build-machine-shell.end";
    // A leftover end file would stop the wait below at once, and leftover output could pass for
    // this command's.
    std::remove(output.c_str());
    std::remove(ended.c_str());
    char system[MAX_PATH];
    const UINT systemLength = GetSystemDirectoryA(system, sizeof(system));
    if (systemLength == 0 || systemLength >= sizeof(system))
        return {};
    // The parentheses send the output of the whole command to the file, even when it is a list
    // such as a; b. The ';' before the last part creates the end file whether or not the command
    // succeeded.
    ChildProcess child =
        StartProgram({std::string(system) + "\\start.exe", "/wait", "/unix", "/bin/sh", "-c",
                      "cd '" + unixDirectory + "' && (" + command + ") >" + output + " 2>&1; : >" + ended},
                     ChildStreams{}, {});
    if (child.id == -1)
        return {};
    WaitForChild(child);
    const DWORD deadline = GetTickCount() + kBuildMachineShellMs;
    // Checks every 10 ms for the end file. If it hasn't appeared by the deadline, the text written
    // so far is returned.
    while (GetFileAttributesA(ended.c_str()) == INVALID_FILE_ATTRIBUTES && GetTickCount() < deadline)
        Sleep(10);
    std::remove(ended.c_str());
    std::ifstream in(output, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Windows refuses to delete a file that this stream still holds open, so it is closed first.
    in.close();
    std::remove(output.c_str());
    return text;
}

// args must not be empty: args[0] names the program and is also the first word of the command
// line.
ChildProcess StartProgram(const std::vector<std::string>& args, const ChildStreams& streams,
                          const std::vector<EnvChange>& changes)
{
    ChildProcess child;
    const HANDLE in = StreamHandle(streams.in, false, false);
    const HANDLE out = StreamHandle(streams.out, true, false);
    const HANDLE err = StreamHandle(streams.err, true, true);
    // the program's path as Windows writes it (a build path may come with '/')
    char program[MAX_PATH];
    // This only makes the path absolute; PATH isn't searched. A result that doesn't fit returns
    // the size needed, which the length test below rejects.
    const DWORD length = GetFullPathNameA(args[0].c_str(), sizeof(program), program, nullptr);
    // An invalid error handle is no reason to give up: it means that error goes where output goes.
    if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && length > 0 && length < sizeof(program))
    {
        std::string commandLine;
        for (const std::string& arg : args)
            commandLine += (commandLine.empty() ? "" : " ") + Quoted(arg);
        std::string environment = EnvironmentBlock(changes);
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = out;
        startup.hStdError = err != INVALID_HANDLE_VALUE ? err : out;
        PROCESS_INFORMATION process{};
        // Inheritance must be on for the child to receive the three standard handles. The command
        // line is passed as a writable buffer, as the API's parameter requires.
        if (CreateProcessA(program, &commandLine[0], nullptr, nullptr, TRUE, 0, &environment[0], nullptr, &startup,
                           &process))
        {
            // The thread handle has no further use, but the process handle stays open as the id:
            // it is what the child is later waited on, killed and asked for its exit code with.
            CloseHandle(process.hThread);
            child.id = reinterpret_cast<intptr_t>(process.hProcess);
        }
    }
    // Closed whether or not the child started. A copy of a pipe's writing end kept here would stop
    // the reader from ever seeing the end of the input.
    for (const HANDLE handle : {in, out, err})
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    return child;
}

ChildProcess StartProgramOnTerminal(const std::vector<std::string>&, const std::vector<EnvChange>&, int& terminal, int)
{
    terminal = -1;
    return ChildProcess{};
}

bool SetTerminalColumns(int, int)
{
    return false;
}

// Polls with a timeout of 0 and leaves exit untouched while the child runs. It returns true once
// per child: afterwards the id is -1, and further calls return false.
bool ChildEnded(ChildProcess& child, ChildExit& exit)
{
    HANDLE process = reinterpret_cast<HANDLE>(child.id);
    if (child.id == -1 || WaitForSingleObject(process, 0) != WAIT_OBJECT_0)
        return false;
    exit = ExitOf(process);
    CloseHandle(process);
    child.id = -1;
    return true;
}

// Waits without a time limit. A child that never started, or whose end was already collected,
// gives the default result at once: not killed, code -1.
ChildExit WaitForChild(ChildProcess& child)
{
    HANDLE process = reinterpret_cast<HANDLE>(child.id);
    if (child.id == -1 || WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0)
        return ChildExit{};
    const ChildExit exit = ExitOf(process);
    CloseHandle(process);
    child.id = -1;
    return exit;
}

// The request returns without waiting for the process to be gone; a WaitForChild afterwards makes
// sure of it and reports killed.
void KillProcess(const ChildProcess& child)
{
    if (child.id != -1)
        TerminateProcess(reinterpret_cast<HANDLE>(child.id), kKilledExitCode);
}

const bool kCanInterruptProcess = false;

bool InterruptProcess(const ChildProcess&)
{
    return false;
}

bool MakePipe(int& readEnd, int& writeEnd)
{
    // binary: the bytes pass as written; not inherited: StartProgram gives
    // the child its own copy of the one end it is to have
    constexpr unsigned kPipeBufferSize = 4096;
    int ends[2];
    // On failure both output parameters keep their old values. On success the caller owns both
    // descriptors and must close its copy of the writing end before a reader can see the end of
    // the data.
    if (_pipe(ends, kPipeBufferSize, _O_BINARY | _O_NOINHERIT) != 0)
        return false;
    readEnd = ends[0];
    writeEnd = ends[1];
    return true;
}

bool PipeStandardStreams(PipedStreams&, bool)
{
    return false;
}

void EmptyErrorPipe(PipedStreams&)
{
}

std::string RestoreStandardStreams(PipedStreams&)
{
    return {};
}

long CurrentThreadId()
{
    return static_cast<long>(GetCurrentThreadId());
}

bool ThreadSleeps(long)
{
    return false;
}

bool InterruptThread(long)
{
    return false;
}

void KeepStopRequestsFromThisThread()
{
}
