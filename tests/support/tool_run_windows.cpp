// The tool run as a process on Windows (see tool_run.h): CreateProcessW with
// its standard handles on files or a pipe. The tool's standard output is in
// text mode there, so its line ends are CR LF; the runner gives them back as
// LF, as the tests read the tool's output on every system.
#include "tool_run.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cwchar>

#include "temp_dir.h"

const bool kToolTerminal = false;
const bool kToolFullDevice = false;
const char* const kToolTemporaryVariable = "TMP";

bool HoldSensor(SensorHolder&)
{
    return false;
}

void ReleaseSensor(SensorHolder&)
{
}

namespace
{

// A tool that hangs is ended after this long, and its test fails.
constexpr DWORD kToolTimeoutMilliseconds = 120 * 1000;
// The code a tool ended for hanging gets.
constexpr UINT kTimedOutExitCode = 124;

std::wstring Wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::wstring Quoted(const std::wstring& arg)
{
    // as the C runtime's parser of command lines reads it back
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
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

std::string CurrentDirectory()
{
    std::wstring path(GetCurrentDirectoryW(0, nullptr), L'\0');
    path.resize(GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data()));
    const int length = WideCharToMultiByte(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, path.data(), static_cast<int>(path.size()), narrow.data(), length, nullptr, nullptr);
    return narrow;
}

bool Named(const std::wstring& entry, const std::wstring& name)
{
    return entry.size() > name.size() && entry[name.size()] == L'=' &&
           _wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
}

// The test's environment for the tool: the journal in kJournal, no sensor
// file or pace of the caller's, the temporary folder (the rehearsal's
// scratch) in the current directory, and the caller's variables.
std::wstring EnvironmentBlock(const ToolEnvironment& extra)
{
    ToolEnvironment set = {{"TEMP", CurrentDirectory()}, {"XNEE_JOURNAL", kJournal}};
    bool temporary = false;
    for (const auto& entry : extra)
        temporary = temporary || entry.first == kToolTemporaryVariable;
    if (!temporary)
        set.push_back({kToolTemporaryVariable, CurrentDirectory()});
    set.insert(set.end(), extra.begin(), extra.end());
    std::vector<std::wstring> dropped = {L"XNEE_SENSOR_FILE", L"XNEE_DELAY_MS"};
    for (const auto& entry : set)
        dropped.push_back(Wide(entry.first));
    std::wstring block;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1)
    {
        bool drop = false;
        for (const std::wstring& name : dropped)
            drop = drop || Named(entry, name);
        if (!drop)
            block += std::wstring(entry) + L'\0';
    }
    if (strings != nullptr)
        FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : set)
        block += Wide(name) + L"=" + Wide(value) + L'\0';
    return block + L'\0';
}

HANDLE Inheritable(const std::string& path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The tool started with out and err as its standard output and error (both
// inheritable), standard input from NUL; its process handle, or null.
HANDLE Start(const std::vector<std::string>& args, HANDLE out, HANDLE err, const ToolEnvironment& environment)
{
    // the tool's path as Windows writes it (a build path may come with '/')
    wchar_t tool[MAX_PATH];
    if (GetFullPathNameW(Wide(QU_TOOL).c_str(), MAX_PATH, tool, nullptr) == 0)
        return nullptr;
    std::wstring commandLine = Quoted(tool);
    for (const std::string& arg : args)
        commandLine += L" " + Quoted(Wide(arg));
    std::wstring block = EnvironmentBlock(environment);
    const HANDLE in = Inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(tool, commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                        block.data(), nullptr, &startup, &process) != 0;
    if (in != INVALID_HANDLE_VALUE)
        CloseHandle(in);
    if (!started)
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

// The file's text, its CR LF line ends read as LF.
std::string ReadToolText(const std::string& path)
{
    std::string text = ReadTextFile(path);
    std::string lf;
    lf.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lf += text[i];
    return lf;
}

} // namespace

ToolRun RunTool(const std::vector<std::string>& args)
{
    const std::string outPath = "tool.out";
    const std::string errPath = "tool.err";
    const HANDLE out = Inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE err = Inheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE process = Start(args, out, err, {});
    CloseHandle(out);
    CloseHandle(err);
    ToolRun run;
    if (process == nullptr)
    {
        ADD_FAILURE() << "cannot run " << QU_TOOL << ": error " << GetLastError();
        return run;
    }
    run.exitCode = WaitTool(ToolProcess{reinterpret_cast<intptr_t>(process)});
    run.out = ReadToolText(outPath);
    run.err = ReadToolText(errPath);
    return run;
}

ToolProcess StartTool(const std::vector<std::string>& args, const std::string& outPath, const ToolEnvironment& environment)
{
    const HANDLE out = Inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE process = Start(args, out, out, environment);
    CloseHandle(out);
    return ToolProcess{process == nullptr ? -1 : reinterpret_cast<intptr_t>(process)};
}

int WaitTool(ToolProcess tool)
{
    if (tool.id == -1)
        return -1;
    const HANDLE process = reinterpret_cast<HANDLE>(tool.id);
    if (WaitForSingleObject(process, kToolTimeoutMilliseconds) == WAIT_TIMEOUT)
    {
        ADD_FAILURE() << QU_TOOL << " did not end within " << kToolTimeoutMilliseconds / 1000 << " s";
        TerminateProcess(process, kTimedOutExitCode);
        WaitForSingleObject(process, INFINITE);
    }
    DWORD code = 0;
    const bool known = GetExitCodeProcess(process, &code) != 0;
    CloseHandle(process);
    return known ? static_cast<int>(code) : -1;
}

int RunToolWithOutput(const std::vector<std::string>& args, ToolOutput output)
{
    if (output != ToolOutput::kClosedPipe)
        return -1;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return -1;
    // the reading end is gone before the tool writes a byte
    CloseHandle(readEnd);
    const HANDLE process = Start(args, writeEnd, writeEnd, {});
    CloseHandle(writeEnd);
    return WaitTool(ToolProcess{process == nullptr ? -1 : reinterpret_cast<intptr_t>(process)});
}

ToolRun RunOnTerminal(const std::vector<std::string>&, const std::string&, const std::string&, const std::function<void()>&)
{
    ADD_FAILURE() << "no terminal of its own for the tool on Windows: skip where !kToolTerminal";
    return ToolRun{};
}
