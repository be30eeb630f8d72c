// The tool's system calls on Windows for processes: the environment, the
// rehearsal's child (its command line and its job object), stop requests,
// the console's input and the words of a command line shown to the user
// (see host_platform.h).

// rand_s, the C runtime's interface to the system's random source
#define _CRT_RAND_S
#include <stdlib.h>

#include "platform/host_platform.h"
#include "platform/windows/windows_text.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace host::platform
{

namespace
{

constexpr size_t kReadChunk = 4096;
constexpr DWORD kMillisecondsPerSecond = 1000;

// After a console read of nothing: the longest time that Ctrl-C's handler
// thread takes to run, which tells a read ended by Ctrl-C from end of input.
constexpr DWORD kCtrlSettleMilliseconds = 100;
// The width of a line that the progress bar blanks when the console's is unknown.
constexpr int kFallbackConsoleWidth = 80;

void (*stopHandler)() = nullptr;
bool stopsCaught = false;
// the rehearsal's child: its job (which ends it with the tool) and process
std::atomic<HANDLE> runningJob{nullptr};
std::atomic<HANDLE> runningChild{nullptr};
// the thread that is reading input, for a stop request to cancel its read
std::atomic<HANDLE> readingThread{nullptr};
// set once a stop request's handler has run (manual reset)
HANDLE stopHandled = nullptr;

// One argument of a command line as the C runtime's parser reads it back:
// quoted when it has a space, a tab or a quote (or is empty), its quotes
// escaped, and the backslashes before a quote (or the closing one) doubled.
std::wstring Quoted(const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg)
    {
        if (c == L'\\')
        {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            quoted.append(backslashes * 2 + 1, L'\\');
        else
            quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

bool SameName(const std::wstring& entry, const std::wstring& name)
{
    // "NAME=value": names are compared without regard to case
    return entry.size() > name.size() && entry[name.size()] == L'=' &&
           _wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
}

// The tool's environment with the request's changes, as a block for
// CreateProcessW.
std::wstring EnvironmentBlock(const ChildRequest& request)
{
    std::vector<std::wstring> dropped;
    for (const auto& entry : request.setEnvironment)
        dropped.push_back(Wide(entry.first));
    for (const std::string& name : request.unsetEnvironment)
        dropped.push_back(Wide(name));
    std::wstring block;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1)
    {
        const std::wstring text = entry;
        bool drop = false;
        for (const std::wstring& name : dropped)
            drop = drop || SameName(text, name);
        if (!drop)
            block += text + L'\0';
    }
    if (strings != nullptr)
        FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : request.setEnvironment)
        block += Wide(name) + L"=" + Wide(value) + L'\0';
    return block + L'\0';
}

HANDLE InheritableFile(const std::wstring& path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A job that ends its processes when its last handle closes: when the tool
// ends, however it ends, the system closes the handle and ends the child.
HANDLE NewKillingJob()
{
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)))
    {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Starts program suspended with its three standard handles (startup's) as
// the only handles it inherits, none of the tool's others (the library's
// log among them), and born in job when there is one. False when the
// system refuses the start or the attributes.
bool StartWithAttributes(const std::wstring& program, std::wstring& commandLine, std::wstring& environment,
                         const std::wstring& directory, const STARTUPINFOW& startup, HANDLE job,
                         PROCESS_INFORMATION& process)
{
    constexpr DWORD kFlags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    const DWORD count = job != nullptr ? 2 : 1;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    std::vector<char> room(size);
    const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(room.data());
    if (size == 0 || !InitializeProcThreadAttributeList(attributes, count, 0, &size))
        return false;
    HANDLE handles[] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
    HANDLE jobs[] = {job};
    STARTUPINFOEXW extended{};
    extended.StartupInfo = startup;
    extended.StartupInfo.cb = sizeof(extended);
    extended.lpAttributeList = attributes;
    const bool started = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                                   sizeof(handles), nullptr, nullptr) &&
                         (job == nullptr || UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST,
                                                                      jobs, sizeof(jobs), nullptr, nullptr)) &&
                         CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, kFlags,
                                        environment.data(), directory.c_str(), &extended.StartupInfo, &process);
    // the caller reports the start's own error
    const DWORD code = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    SetLastError(code);
    return started;
}

// Starts program suspended, in job when there is one. Where the system takes
// a job among the start's attributes (Windows 10 and later) the child is born
// in it: a tool ended while it starts the child leaves no child behind, held
// suspended for ever outside the job. Elsewhere, or where that start fails,
// the child is started outside and put in the job before it runs a single
// instruction; inJob tells whether it is in. False when it can't be started.
bool StartSuspendedInJob(const std::wstring& program, std::wstring& commandLine, std::wstring& environment,
                         const std::wstring& directory, const STARTUPINFOW& startup, HANDLE job,
                         PROCESS_INFORMATION& process, bool& inJob)
{
    inJob = job != nullptr && StartWithAttributes(program, commandLine, environment, directory, startup, job, process);
    if (inJob)
        return true;
    if (!StartWithAttributes(program, commandLine, environment, directory, startup, nullptr, process))
        return false;
    // where the system refuses (the tool in a job that forbids it) the
    // process handle still ends it
    inJob = job != nullptr && AssignProcessToJobObject(job, process.hProcess);
    return true;
}

BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (stopHandler != nullptr)
        stopHandler();
    if (stopHandled != nullptr)
        SetEvent(stopHandled);
    return TRUE;
}

} // namespace

void SetEnvironment(const std::string& name, const std::string& value)
{
    // the C runtime's copy, which getenv reads, and the process's, which a child inherits
    _putenv_s(name.c_str(), value.c_str());
    SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str());
}

void UnsetEnvironment(const std::string& name)
{
    _putenv_s(name.c_str(), "");
    SetEnvironmentVariableW(Wide(name).c_str(), nullptr);
}

std::string FindProgram(const std::string& name)
{
    // the PATH's folders alone: not the tool's own folder or the current
    // one, which SearchPathW would look in first without them
    const DWORD room = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (room == 0)
        return std::string();
    std::wstring folders(room, L'\0');
    folders.resize(GetEnvironmentVariableW(L"PATH", folders.data(), room));
    wchar_t found[MAX_PATH + 1];
    const DWORD length = SearchPathW(folders.c_str(), Wide(name).c_str(), L".exe", MAX_PATH + 1, found, nullptr);
    return length > 0 && length <= MAX_PATH ? Narrow(std::wstring(found, length)) : std::string();
}

std::string ToolPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;)
    {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size())
        {
            path.resize(length);
            return Narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

bool IsSuperuser()
{
    return false;
}

std::tm UtcTime(std::time_t moment)
{
    std::tm utc{};
    gmtime_s(&utc, &moment);
    return utc;
}

long ProcessId()
{
    return static_cast<long>(GetCurrentProcessId());
}

bool ProcessGone(long pid)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        // no such process; one that the tool may not query is still there
        return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool gone = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    CloseHandle(process);
    return gone;
}

bool RandomBytes(unsigned char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        unsigned int value = 0;
        if (rand_s(&value) != 0)
            return false;
        bytes[i] = static_cast<unsigned char>(value);
    }
    return true;
}

void IgnoreBrokenPipe()
{
    // a write to a closed pipe fails with an error here, and ends nothing
}

void OpenClosedStandardStreams()
{
    // the C runtime keeps descriptors 0, 1 and 2 for the standard handles
    // whether the process was given them or not: a file opened later never
    // gets one of them
}

bool InputIsTerminal()
{
    // a console only: the C runtime's _isatty also takes NUL and other
    // character devices for a terminal
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

TerminalOutput PrepareTerminalOutput()
{
    TerminalOutput output;
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode))
        return output;
    output.terminal = true;
    // the control code that blanks a line, where the console takes it;
    // else the line is blanked by spaces across the console's width
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
        SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
    {
        output.clearLine = "\r\x1b[K";
        return output;
    }
    CONSOLE_SCREEN_BUFFER_INFO info;
    const int width = GetConsoleScreenBufferInfo(handle, &info) ? info.dwSize.X : kFallbackConsoleWidth;
    output.clearLine = "\r" + std::string(static_cast<size_t>(width > 1 ? width - 1 : 0), ' ') + "\r";
    return output;
}

int OutputColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    return GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) ? info.dwSize.X : 0;
}

void WatchOutputColumns(bool)
{
    // a console tells of a new size only among its input events, which the
    // tool does not read: the width is read again at each redraw
}

bool OutputColumnsChanged()
{
    return true;
}

bool RunChild(const ChildRequest& request, ChildResult& result, std::string& error)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
    {
        error = LastErrorText();
        return false;
    }
    // only the child's end is inherited
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    const HANDLE errors = InheritableFile(Wide(request.errorFile), GENERIC_WRITE, CREATE_ALWAYS);
    if (errors == INVALID_HANDLE_VALUE)
        error = "cannot create " + request.errorFile + ": " + LastErrorText();
    const HANDLE input =
        errors == INVALID_HANDLE_VALUE ? INVALID_HANDLE_VALUE : InheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING);
    if (errors != INVALID_HANDLE_VALUE && input == INVALID_HANDLE_VALUE)
    {
        error = "cannot open NUL: " + LastErrorText();
        CloseHandle(errors);
    }
    if (input == INVALID_HANDLE_VALUE)
    {
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return false;
    }

    std::wstring commandLine;
    for (const std::string& arg : request.args)
        commandLine += (commandLine.empty() ? L"" : L" ") + Quoted(Wide(arg));
    std::wstring environment = EnvironmentBlock(request);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = writeEnd;
    startup.hStdError = errors;
    PROCESS_INFORMATION process{};
    const HANDLE job = NewKillingJob();
    std::fflush(nullptr);
    bool inJob = false;
    const bool started = StartSuspendedInJob(Wide(request.args[0]), commandLine, environment, Wide(request.directory),
                                             startup, job, process, inJob);
    if (!started)
        error = LastErrorText();
    CloseHandle(writeEnd);
    CloseHandle(errors);
    CloseHandle(input);
    if (!started)
    {
        CloseHandle(readEnd);
        if (job != nullptr)
            CloseHandle(job);
        return false;
    }
    if (inJob)
        runningJob = job;
    runningChild = process.hProcess;
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);

    std::thread reader([&result, readEnd] {
        char chunk[kReadChunk];
        DWORD got = 0;
        while (ReadFile(readEnd, chunk, sizeof(chunk), &got, nullptr) && got > 0)
            result.output.append(chunk, got);
    });
    const DWORD timeout = static_cast<DWORD>(request.timeoutSeconds) * kMillisecondsPerSecond;
    result.timedOut = WaitForSingleObject(process.hProcess, timeout) == WAIT_TIMEOUT;
    if (result.timedOut)
    {
        if (runningJob != nullptr)
            TerminateJobObject(runningJob, ERROR_TIMEOUT);
        TerminateProcess(process.hProcess, ERROR_TIMEOUT);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    reader.join();
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.ending = "exit code " + std::to_string(code);
    runningChild = nullptr;
    runningJob = nullptr;
    CloseHandle(process.hProcess);
    CloseHandle(readEnd);
    if (job != nullptr)
        CloseHandle(job);
    return true;
}

void CatchStopRequests(void (*onStop)())
{
    // Ctrl-C that the tool was started to ignore reaches no handler
    stopHandler = onStop;
    if (stopHandled == nullptr)
        stopHandled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    else
        ResetEvent(stopHandled);
    stopsCaught = SetConsoleCtrlHandler(OnConsoleControl, TRUE) != 0;
}

void ReleaseStopRequests()
{
    if (stopsCaught)
        SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    stopsCaught = false;
}

void SetReadsInterruptible(bool interruptible)
{
    HANDLE thread = nullptr;
    if (interruptible)
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
    const HANDLE previous = readingThread.exchange(thread);
    if (previous != nullptr)
        CloseHandle(previous);
}

void InterruptRead()
{
    // Ctrl-C's handler runs on a thread of its own: the reading thread's
    // pending read is cancelled
    const HANDLE thread = readingThread.load();
    if (thread != nullptr)
        CancelSynchronousIo(thread);
}

InputRead ReadInputByte(char& c)
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD got = 0;
    if (!ReadFile(input, &c, 1, &got, nullptr))
        return GetLastError() == ERROR_OPERATION_ABORTED ? InputRead::kInterrupted : InputRead::kEnd;
    if (got == 1)
        return InputRead::kByte;
    // a console read ended by Ctrl-C gives nothing, as Ctrl-Z does, and may
    // do so before the handler has run: it is interrupted when the handler
    // runs within a moment, and else the end of input
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode) && stopHandled != nullptr &&
        WaitForSingleObject(stopHandled, kCtrlSettleMilliseconds) == WAIT_OBJECT_0)
        return InputRead::kInterrupted;
    return InputRead::kEnd;
}

void WriteError(const char* text, size_t length)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
}

void EndAtOnce(int code)
{
    const HANDLE job = runningJob.load();
    const HANDLE child = runningChild.load();
    if (job != nullptr)
        TerminateJobObject(job, static_cast<UINT>(code));
    if (child != nullptr)
        TerminateProcess(child, static_cast<UINT>(code));
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    for (;;)
        Sleep(INFINITE);
}

std::string ShellWord(const std::string& word)
{
    // a blank or one of cmd.exe's own characters (a file name may hold
    // these, never a double quote) makes the word need its quotes; inside
    // them a %NAME% is still cmd.exe's, which file names seldom hold
    constexpr const char* kSpecial = " \t&()[]{}^=;!'+,`~%<>|";
    if (!word.empty() && word.find_first_of(kSpecial) == std::string::npos)
        return word;
    return "\"" + word + "\"";
}

} // namespace host::platform
