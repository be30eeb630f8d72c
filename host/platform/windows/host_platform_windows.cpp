// The tool's system calls on Windows (see host_platform.h). Narrow texts are
// in the system's code page, as the C runtime's narrow functions and the
// command line give them; the wide calls are fed by converting from it.

// rand_s, the C runtime's interface to the system's random source
#define _CRT_RAND_S
#include <stdlib.h>

#include "platform/host_platform.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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
// Tries at a unique directory name before giving up.
constexpr int kUniqueNameTries = 100;
constexpr size_t kUniqueNameLength = 6;
// Room for the package lock's name.
constexpr size_t kObjectNameRoom = 64;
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

std::wstring Wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string Narrow(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int length =
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr, nullptr);
    return narrow;
}

// The system's text for an error code, without its line end.
std::string ErrorText(DWORD code)
{
    char* text = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(code);
    if (text != nullptr)
        LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message;
}

std::string LastErrorText()
{
    return ErrorText(GetLastError());
}

DWORD Attributes(const std::string& path)
{
    return GetFileAttributesW(Wide(path).c_str());
}

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The names in a directory (wide), without "." and "..".
bool ListWide(const std::wstring& path, std::vector<WIN32_FIND_DATAW>& entries)
{
    entries.clear();
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    do
        if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0)
            entries.push_back(found);
    while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

void RemoveWide(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        DeleteFileW(path.c_str());
        return;
    }
    // a link to a directory goes by itself, never with what it points to
    std::vector<WIN32_FIND_DATAW> entries;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && ListWide(path, entries))
        for (const WIN32_FIND_DATAW& entry : entries)
            RemoveWide(path + L"\\" + entry.cFileName);
    RemoveDirectoryW(path.c_str());
}

bool CopyWide(const std::wstring& source, const std::wstring& target)
{
    const DWORD attributes = GetFileAttributesW(source.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return CopyFileW(source.c_str(), target.c_str(), TRUE) != 0;
    std::vector<WIN32_FIND_DATAW> entries;
    if (!CreateDirectoryW(target.c_str(), nullptr) || !ListWide(source, entries))
        return false;
    for (const WIN32_FIND_DATAW& entry : entries)
        if (!CopyWide(source + L"\\" + entry.cFileName, target + L"\\" + entry.cFileName))
            return false;
    return true;
}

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

// Calls visit(base, entry, name, folder) for each DLL that the DLL at path
// imports from, with the DLL mapped as an image (not run) at base, and
// folder the DLL's own; nothing when it can't be mapped.
template <typename Visit>
void ForEachImportedDll(const std::string& path, Visit visit)
{
    const HMODULE mapped = LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (mapped == nullptr)
        return;
    // a module mapped as an image resource is marked in its handle's two low bits
    constexpr uintptr_t kMappingMarks = 3;
    const auto* base = reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(mapped) & ~kMappingMarks);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dos->e_magic == IMAGE_DOS_SIGNATURE && nt->Signature == IMAGE_NT_SIGNATURE && imports.VirtualAddress != 0)
    {
        const std::string folder = Parent(path);
        for (const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
             entry->Name != 0; ++entry)
            visit(base, *entry, std::string(reinterpret_cast<const char*>(base + entry->Name)), folder);
    }
    FreeLibrary(mapped);
}

// The imports of the DLL at path that the system can't find: beside it, by
// the system's own search, or loaded already. The system's error for a
// missing dependency names none, so the tool names it.
std::vector<std::string> MissingImports(const std::string& path)
{
    std::vector<std::string> missing;
    ForEachImportedDll(path, [&](const unsigned char*, const IMAGE_IMPORT_DESCRIPTOR&, const std::string& name,
                                 const std::string& folder) {
        if (GetModuleHandleA(name.c_str()) != nullptr || Attributes(JoinPath(folder, name)) != INVALID_FILE_ATTRIBUTES)
            return;
        const HMODULE found = LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (found != nullptr)
            FreeLibrary(found);
        else
            missing.push_back(name);
    });
    return missing;
}

// The names that the DLL at path imports and that the DLL it imports them
// from (beside it, loaded already, or found by the system's search) does
// not export, each with that DLL's path: what the system's error for a
// missing entry point names none of. A DLL built for another C++ ABI (an
// engine built by GCC where the library imports Visual C++'s names) fails
// so.
std::vector<std::pair<std::string, std::string>> MissingEntryPoints(const std::string& path)
{
    std::vector<std::pair<std::string, std::string>> missing;
    ForEachImportedDll(path, [&](const unsigned char* base, const IMAGE_IMPORT_DESCRIPTOR& entry,
                                 const std::string& name, const std::string& folder) {
        // the DLL that the import binds to, its own imports left unresolved
        const std::string beside = JoinPath(folder, name);
        const bool isBeside = Attributes(beside) != INVALID_FILE_ATTRIBUTES;
        HMODULE module = isBeside ? nullptr : GetModuleHandleA(name.c_str());
        const bool loaded = module != nullptr;
        if (!loaded)
            module = LoadLibraryExW(Wide(isBeside ? beside : name).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
        if (module == nullptr)
            return;
        char file[MAX_PATH];
        const DWORD length = GetModuleFileNameA(module, file, MAX_PATH);
        const std::string from = length > 0 && length < MAX_PATH ? std::string(file, length) : name;
        const DWORD lookup = entry.OriginalFirstThunk != 0 ? entry.OriginalFirstThunk : entry.FirstThunk;
        for (const auto* thunk = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + lookup); thunk->u1.AddressOfData != 0;
             ++thunk)
        {
            if (IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal))
                continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + thunk->u1.AddressOfData);
            const char* procedure = reinterpret_cast<const char*>(byName->Name);
            if (GetProcAddress(module, procedure) == nullptr)
                missing.emplace_back(procedure, from);
        }
        if (!loaded)
            FreeLibrary(module);
    });
    return missing;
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

const char kPathSeparator = '\\';
const char* const kMissingEntryPoint = "lacks the entry point";

std::string JoinPath(const std::string& directory, const std::string& name)
{
    if (!directory.empty() && IsSeparator(directory.back()))
        return directory + name;
    return directory + kPathSeparator + name;
}

bool IsAbsolutePath(const std::string& path)
{
    // "C:\...", "\\server\share", and a path from the root of the current drive
    return (path.size() >= 3 && path[1] == ':' && IsSeparator(path[2])) || (!path.empty() && IsSeparator(path[0]));
}

bool IsDirectory(const std::string& path)
{
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsRegularFile(const std::string& path)
{
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

bool Exists(const std::string& path)
{
    return Attributes(path) != INVALID_FILE_ATTRIBUTES;
}

bool EntryExists(const std::string& path)
{
    // the attributes are those of the entry itself, a link's included
    return Exists(path);
}

bool RegularFileSize(const std::string& path, int64_t& size)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;
    size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

bool ListDirectory(const std::string& path, std::vector<std::string>& names, std::string& error)
{
    names.clear();
    std::vector<WIN32_FIND_DATAW> entries;
    if (!ListWide(Wide(path), entries))
    {
        error = LastErrorText();
        return false;
    }
    for (const WIN32_FIND_DATAW& entry : entries)
        names.push_back(Narrow(entry.cFileName));
    return true;
}

bool MakeDirectory(const std::string& path, std::string& error)
{
    if (CreateDirectoryW(Wide(path).c_str(), nullptr))
        return true;
    error = LastErrorText();
    return false;
}

bool MakeUniqueDirectory(const std::string& prefix, std::string& path, std::string& error)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < kUniqueNameTries; ++attempt)
    {
        unsigned char bytes[kUniqueNameLength];
        if (!RandomBytes(bytes, sizeof(bytes)))
            break;
        path = prefix;
        for (unsigned char byte : bytes)
            path += letters[byte % (sizeof(letters) - 1)];
        if (CreateDirectoryW(Wide(path).c_str(), nullptr))
            return true;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
        {
            error = LastErrorText();
            return false;
        }
    }
    error = "no free name";
    return false;
}

void RemoveTree(const std::string& path)
{
    RemoveWide(Wide(path));
}

const char* const kPrivateDirectoryPrefix = "quarvel-upgrade";

bool PrivateDirectory(std::string& path, std::string& error)
{
    // the temporary folder of the user's own profile, which other users
    // can't enter; the tool's folder in it is checked for a planted link
    path = JoinPath(TemporaryDirectory(), kPrivateDirectoryPrefix);
    const std::wstring wide = Wide(path);
    if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    {
        error = "cannot create " + path + ": " + LastErrorText();
        return false;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    error = path + " is not a directory of its own (a link or a file)";
    return false;
}

namespace
{

// Each regular file below name (a file or a directory), relative to the
// current directory, with its identity.
void IdentitiesBelow(const std::string& name, FileIdentities& identities)
{
    std::string identity;
    if (FileIdentity(name, identity))
    {
        identities.emplace_back(name, identity);
        return;
    }
    std::vector<std::string> names;
    std::string error;
    if (IsDirectory(name) && ListDirectory(name, names, error))
        for (const std::string& below : names)
            IdentitiesBelow(JoinPath(name, below), identities);
}

} // namespace

bool FileIdentity(const std::string& path, std::string& identity)
{
    const HANDLE file = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = GetFileInformationByHandle(file, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(file);
    if (!read)
        return false;
    identity = std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + "." +
               std::to_string(info.nFileIndexLow) + ":" + std::to_string(info.nFileSizeHigh) + "." +
               std::to_string(info.nFileSizeLow) + ":" + std::to_string(info.ftLastWriteTime.dwHighDateTime) + "." +
               std::to_string(info.ftLastWriteTime.dwLowDateTime);
    return true;
}

bool CopyIntoDirectory(const std::string& name, const std::string& directory, FileIdentities& identities,
                       std::string& error)
{
    // taken before the copy: a change while it copies is a change after it
    IdentitiesBelow(name, identities);
    if (CopyWide(Wide(name), Wide(JoinPath(directory, name))))
        return true;
    error = name + ": " + LastErrorText();
    return false;
}

namespace
{

// The lock file of a scratch directory: open without sharing while its run lives.
constexpr const wchar_t* kScratchLockFile = L"\\scratch.lock";

} // namespace

LockHandle TakeScratchLock(const std::string& directory, std::string& error)
{
    const HANDLE file = CreateFileW((Wide(directory) + kScratchLockFile).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        error = directory + ": " + LastErrorText();
        return kNoLock;
    }
    return reinterpret_cast<LockHandle>(file);
}

void ReleaseScratchLock(LockHandle lock)
{
    if (lock != kNoLock)
        CloseHandle(reinterpret_cast<HANDLE>(lock));
}

bool RemoveUnlockedScratch(const std::string& directory, long owner)
{
    // opened without sharing, and gone when closed: held by a live run, the
    // open fails with a sharing violation
    const HANDLE file = CreateFileW((Wide(directory) + kScratchLockFile).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                    0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        const DWORD failure = GetLastError();
        if (failure != ERROR_FILE_NOT_FOUND || !ProcessGone(owner))
            return false;
    }
    else
        CloseHandle(file);
    RemoveTree(directory);
    return true;
}

void SetFileSizeSignalIgnored(bool)
{
    // Windows has no file size limit of a process
}

bool OpenRecordFile(const DirectoryHandle& folder, const std::string& name, bool append, RecordFile& file, bool& absent,
                    std::string& error)
{
    absent = false;
    const std::string path = folder.path.empty() ? name : JoinPath(folder.path, name);
    // a reparse point at name itself is opened as itself, not followed, and
    // then refused as no regular file
    const HANDLE handle = CreateFileW(Wide(path).c_str(), append ? GENERIC_READ | FILE_APPEND_DATA : GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, append ? OPEN_ALWAYS : OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
    {
        const DWORD code = GetLastError();
        absent = !append && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND);
        error = path + ": " + LastErrorText();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    {
        error = path + ": not a regular file";
        CloseHandle(handle);
        return false;
    }
    // a file of other names too (a hard link planted at name) is another
    // file, which the run must not append to
    if (append && info.nNumberOfLinks > 1)
    {
        error = path + ": the file has other names (a hard link)";
        CloseHandle(handle);
        return false;
    }
    file.fd = reinterpret_cast<intptr_t>(handle);
    return true;
}

int64_t ReadRecordFile(const RecordFile& file, char* buffer, size_t size)
{
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file.fd), buffer, static_cast<DWORD>(size), &got, nullptr))
        return -1;
    return got;
}

bool AppendRecordLine(const RecordFile& file, const std::string& text, std::string& error)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(file.fd);
    LARGE_INTEGER size{};
    char last = '\n';
    if (!GetFileSizeEx(handle, &size))
    {
        error = LastErrorText();
        return false;
    }
    if (size.QuadPart > 0)
    {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(size.QuadPart - 1);
        at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
        DWORD got = 0;
        if (!ReadFile(handle, &last, 1, &got, &at) || got != 1)
        {
            error = LastErrorText();
            return false;
        }
    }
    // a power cut can leave the last line without its end: the new line
    // starts on a line of its own, and the torn one stays apart
    const std::string line = last == '\n' ? text : "\n" + text;
    DWORD written = 0;
    const bool done = WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
                      written == line.size() && FlushFileBuffers(handle);
    if (!done)
        error = LastErrorText();
    return done;
}

void CloseRecordFile(RecordFile& file)
{
    if (file.fd != -1)
        CloseHandle(reinterpret_cast<HANDLE>(file.fd));
    file.fd = -1;
}

std::string PathInDirectory(const DirectoryHandle& folder, const std::string& name)
{
    return JoinPath(folder.path, name);
}

bool OpenDirectoryHandle(const std::string& path, DirectoryHandle& handle, std::string& error)
{
    handle.path = RealPath(path);
    if (!handle.path.empty() && IsDirectory(handle.path))
        return true;
    error = path + ": not a directory";
    return false;
}

bool EnterDirectory(const DirectoryHandle& handle)
{
    return !handle.path.empty() && SetCurrentDirectoryW(Wide(handle.path).c_str()) != 0;
}

void CloseDirectoryHandle(DirectoryHandle& handle)
{
    handle.path.clear();
}

std::string RealPath(const std::string& path)
{
    const std::wstring wide = Wide(path);
    const DWORD room = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (room == 0)
        return {};
    std::wstring full(room, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), room, full.data(), nullptr);
    full.resize(length);
    // the long form of each name (not "PROGRA~1"); fails for a path that is not there
    const DWORD longRoom = GetLongPathNameW(full.c_str(), nullptr, 0);
    if (longRoom == 0)
        return {};
    std::wstring longForm(longRoom, L'\0');
    longForm.resize(GetLongPathNameW(full.c_str(), longForm.data(), longRoom));
    while (longForm.size() > 3 && (longForm.back() == L'\\' || longForm.back() == L'/'))
        longForm.pop_back();
    return Narrow(longForm);
}

std::string HeldFolderElsewhere(const DirectoryHandle&, const std::string&)
{
    // a directory in use can't be renamed: the folder is held by its path
    return {};
}

std::string CurrentDirectory()
{
    const DWORD room = GetCurrentDirectoryW(0, nullptr);
    std::wstring path(room, L'\0');
    path.resize(GetCurrentDirectoryW(room, path.data()));
    return path.empty() ? "." : Narrow(path);
}

bool ChangeDirectory(const std::string& path, std::string& error)
{
    if (SetCurrentDirectoryW(Wide(path).c_str()))
        return true;
    error = LastErrorText();
    return false;
}

std::string TemporaryDirectory()
{
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, path);
    const std::string temporary = length > 0 ? Narrow(std::wstring(path, length)) : ".";
    const std::string resolved = RealPath(temporary);
    return resolved.empty() ? temporary : resolved;
}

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
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) || SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
    {
        output.clearLine = "\r\x1b[K";
        return output;
    }
    CONSOLE_SCREEN_BUFFER_INFO info;
    const int width = GetConsoleScreenBufferInfo(handle, &info) ? info.dwSize.X : kFallbackConsoleWidth;
    output.clearLine = "\r" + std::string(static_cast<size_t>(width > 1 ? width - 1 : 0), ' ') + "\r";
    return output;
}

void* OpenLibrary(const std::string& path, bool, std::string& error)
{
    // the library's own folder is searched for its imports (OpenNI.dll, the
    // engine); a module already loaded under an import's name is the one the
    // import binds to, so global needs nothing more
    // (the altered search takes a full path with Windows's own separators)
    wchar_t full[MAX_PATH];
    const DWORD length = GetFullPathNameW(Wide(path).c_str(), MAX_PATH, full, nullptr);
    const std::wstring file = length > 0 && length < MAX_PATH ? std::wstring(full, length) : Wide(path);
    // The current directory, the package directory, is never searched: a
    // library planted there under an import's name would be bound instead.
    // The library's own folder, searched first anyway, takes its place
    // (an empty folder would remove it on Windows, but not on Wine).
    SetDllDirectoryW(Wide(Parent(Narrow(file))).c_str());
    const HMODULE handle = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle != nullptr)
        return handle;
    const DWORD code = GetLastError();
    error = ErrorText(code);
    if (code == ERROR_MOD_NOT_FOUND && IsRegularFile(path))
    {
        const std::vector<std::string> missing = MissingImports(path);
        for (size_t i = 0; i < missing.size(); ++i)
            error += (i == 0 ? " (it needs " : ", ") + missing[i];
        if (!missing.empty())
            error += missing.size() == 1 ? ", which is not found)" : ", which are not found)";
    }
    // Windows refuses a DLL whose imports a dependency lacks
    // (ERROR_PROC_NOT_FOUND); Wine loads it with stubs in their place, which
    // raise an exception when called, so its load fails in the first code
    // that calls one (the library's start-up constructs the engine's device)
    if (code != ERROR_MOD_NOT_FOUND && IsRegularFile(path))
    {
        // the first missing name, and how many more the same DLL lacks
        const std::vector<std::pair<std::string, std::string>> missing = MissingEntryPoints(path);
        if (!missing.empty())
        {
            const std::string& from = missing.front().second;
            const auto more = std::count_if(missing.begin() + 1, missing.end(),
                                            [&](const auto& entry) { return entry.second == from; });
            error += " (" + from + " " + kMissingEntryPoint + " " + missing.front().first;
            if (more > 0)
                error += " and " + std::to_string(more) + " more that the library imports";
            error += ")";
        }
    }
    return nullptr;
}

void* LibrarySymbol(void* handle, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void CloseLibrary(void* handle)
{
    FreeLibrary(static_cast<HMODULE>(handle));
}

bool LibraryLoaded(const std::string& path)
{
    const HMODULE module = GetModuleHandleW(Wide(BaseName(path)).c_str());
    if (module == nullptr)
        return false;
    wchar_t file[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, file, MAX_PATH);
    const std::string loaded = length > 0 ? RealPath(Narrow(std::wstring(file, length))) : std::string();
    return !loaded.empty() && _wcsicmp(Wide(loaded).c_str(), Wide(path).c_str()) == 0;
}

LockHandle TakeDirectoryLock(const std::string& directory, bool& busy, std::string& error)
{
    busy = false;
    // a named mutex of the whole system stands for the directory: its name is
    // the directory's identity, its volume's serial number and its file index,
    // which every path to it shares (a drive letter of subst, a junction, a
    // share), and which a tool of another session finds too
    const HANDLE opened =
        CreateFileW(Wide(directory).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION identity{};
    const bool identified = opened != INVALID_HANDLE_VALUE && GetFileInformationByHandle(opened, &identity);
    if (!identified)
    {
        error = "cannot open the package directory " + directory + ": " + LastErrorText();
        if (opened != INVALID_HANDLE_VALUE)
            CloseHandle(opened);
        return kNoLock;
    }
    CloseHandle(opened);
    wchar_t name[kObjectNameRoom];
    std::swprintf(name, kObjectNameRoom, L"Global\\quarvel-upgrade-package:%08lx-%08lx%08lx",
                  static_cast<unsigned long>(identity.dwVolumeSerialNumber),
                  static_cast<unsigned long>(identity.nFileIndexHigh),
                  static_cast<unsigned long>(identity.nFileIndexLow));
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr)
    {
        // the mutex of another user's tool, which holds it while it runs
        busy = GetLastError() == ERROR_ACCESS_DENIED;
        if (!busy)
            error = "cannot lock the package directory " + directory + ": " + LastErrorText();
        return kNoLock;
    }
    // the mutex of a tool that ended without releasing it is abandoned: taken
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
        return reinterpret_cast<LockHandle>(mutex);
    busy = waited == WAIT_TIMEOUT;
    if (!busy)
        error = "cannot lock the package directory " + directory + ": " + LastErrorText();
    CloseHandle(mutex);
    return kNoLock;
}

std::string ForeignLogFolder(const std::string& path, std::string& reached)
{
    reached = path;
    // a link needs a right that the package's owner seldom has, and the
    // library's log folder is the package's own
    return {};
}

std::string LogOpenedElsewhere(const std::string&, const std::string&, const std::string&)
{
    // see ForeignLogFolder: no link to swap
    return {};
}

long DirectoryLockHolder(const std::string&)
{
    // a named mutex does not tell who holds it
    return 0;
}

void ReleaseDirectoryLock(LockHandle lock)
{
    if (lock == kNoLock)
        return;
    const HANDLE mutex = reinterpret_cast<HANDLE>(lock);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

bool LockHolderMayWrite(long, const std::string&)
{
    // the mutex's holder is not told here: every holder blocks
    return true;
}

std::string ProcessUserName(long)
{
    return {};
}

LockHandle TakeUserLock(const std::string&, std::string& lockFile, bool& busy, long& holder, std::string&)
{
    // no lock is ever passed over here, so the mutex alone keeps runs apart
    lockFile.clear();
    busy = false;
    holder = 0;
    return kNoLock;
}

void ReleaseUserLock(LockHandle, const std::string&)
{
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

} // namespace host::platform

// ---------------------------------------------------------------------------
// The terminal's width, for the progress line that is redrawn in place.
// ---------------------------------------------------------------------------

namespace host::platform
{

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

} // namespace host::platform
