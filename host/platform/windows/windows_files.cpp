// The tool's system calls on Windows for files, directories and the package
// lock (see host_platform.h).
#include "common/upgrade_names.h"
#include "platform/host_platform.h"
#include "platform/windows/windows_text.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace host::platform
{

namespace
{

// Tries at a unique directory name before giving up.
constexpr int kUniqueNameTries = 100;
constexpr size_t kUniqueNameLength = 6;

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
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

} // namespace

const char kPathSeparator = '\\';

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
const char* const kFolderSeatPrefix = "log-seat-";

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

namespace
{

constexpr size_t kCopyChunk = 1 << 20;

// Reads the open file to its end, or to more than cap bytes.
bool ReadOpenFile(HANDLE file, size_t cap, std::string& bytes, bool& tooLarge)
{
    bytes.clear();
    tooLarge = false;
    std::vector<char> buffer(kCopyChunk);
    for (;;)
    {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min(buffer.size(), cap + 1 - bytes.size()));
        if (!ReadFile(file, buffer.data(), want, &got, nullptr))
            return false;
        if (got == 0)
            return true;
        bytes.append(buffer.data(), got);
        if (bytes.size() > cap)
        {
            tooLarge = true;
            bytes.clear();
            return true;
        }
    }
}

// The copy through a buffer, for an observer who sees each file's bytes in
// the same pass; shown is the path that identities name.
bool CopyObserved(const std::string& source, const std::string& target, const std::string& shown,
                  CopyObserver& observer)
{
    const DWORD attributes = GetFileAttributesW(Wide(source).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    {
        std::vector<std::string> names;
        std::string error;
        if (!CreateDirectoryW(Wide(target).c_str(), nullptr) || !ListDirectory(source, names, error))
            return false;
        for (const std::string& name : names)
            if (!CopyObserved(JoinPath(source, name), JoinPath(target, name), JoinPath(shown, name), observer))
                return false;
        return true;
    }
    const HANDLE from =
        CreateFileW(Wide(source).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (from == INVALID_HANDLE_VALUE)
        return false;
    const HANDLE to =
        CreateFileW(Wide(target).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool copied = to != INVALID_HANDLE_VALUE;
    if (copied)
        observer.Began(shown);
    std::vector<char> buffer(kCopyChunk);
    for (DWORD got = 0; copied;)
    {
        copied = ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) != 0;
        if (!copied || got == 0)
            break;
        observer.Copied(buffer.data(), got);
        DWORD put = 0;
        copied = WriteFile(to, buffer.data(), got, &put, nullptr) && put == got;
    }
    const DWORD failure = GetLastError();
    if (to != INVALID_HANDLE_VALUE && !CloseHandle(to))
        copied = false;
    CloseHandle(from);
    if (copied)
        observer.Ended();
    else
        SetLastError(failure);
    return copied;
}

} // namespace

bool CopyIntoDirectory(const std::string& name, const std::string& directory, FileIdentities& identities,
                       std::string& error, CopyObserver* observer)
{
    // taken before the copy: a change while it copies is a change after it
    IdentitiesBelow(name, identities);
    if (observer != nullptr ? CopyObserved(name, JoinPath(directory, name), name, *observer)
                            : CopyWide(Wide(name), Wide(JoinPath(directory, name))))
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

namespace
{

// The rights of a lock file that this run makes: its own user's, the
// administrators' and the system's, and no one else's, whatever the package
// directory's access list passes on to its files. A user who may only read
// the package can't open the lock file at all, so no open of theirs (one
// that denies writers its sharing, or a LockFileEx through it) stands in
// the way of a run.
class LockFileRights
{
public:
    LockFileRights()
    {
        HANDLE token = nullptr;
        DWORD size = 0;
        DWORD systemSize = sizeof(system_);
        DWORD administratorsSize = sizeof(administrators_);
        const bool own = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                         GetTokenInformation(token, TokenUser, user_, sizeof(user_), &size);
        if (token != nullptr)
            CloseHandle(token);
        const PSID user = own ? reinterpret_cast<TOKEN_USER*>(user_)->User.Sid : nullptr;
        ready_ = own && CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &systemSize) &&
                 CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators_, &administratorsSize) &&
                 InitializeAcl(reinterpret_cast<ACL*>(list_), sizeof(list_), ACL_REVISION) &&
                 AddAccessAllowedAce(reinterpret_cast<ACL*>(list_), ACL_REVISION, FILE_ALL_ACCESS, user) &&
                 AddAccessAllowedAce(reinterpret_cast<ACL*>(list_), ACL_REVISION, FILE_ALL_ACCESS, system_) &&
                 AddAccessAllowedAce(reinterpret_cast<ACL*>(list_), ACL_REVISION, FILE_ALL_ACCESS, administrators_) &&
                 InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
                 SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<ACL*>(list_), FALSE) &&
                 SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    }

    // The attributes of the file's creation: these rights, and a handle
    // that no child process inherits. nullptr when the rights can't be had.
    SECURITY_ATTRIBUTES* Attributes()
    {
        attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
        return ready_ ? &attributes_ : nullptr;
    }

private:
    alignas(void*) unsigned char user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE]{};
    alignas(void*) unsigned char system_[SECURITY_MAX_SID_SIZE]{};
    alignas(void*) unsigned char administrators_[SECURITY_MAX_SID_SIZE]{};
    alignas(DWORD) unsigned char list_[sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)]{};
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ready_ = false;
};

// Why the lock file opened as file can't stand, empty when it is sound: a
// link or a directory is never followed into, a file with other names is
// another file's, and a read-only one is its owner's word that no run takes
// it.
std::string UnsoundLockFile(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info))
        return "can't be told apart (" + LastErrorText() + ")";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return "is a link";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return "is a directory";
    if (info.nNumberOfLinks != 1)
        return "has other names (a hard link)";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        return "is read-only";
    return {};
}

// Opens the lock file at path as the lock holds it, made when missing: an
// existing one first, so that a link at the name that the system follows
// all the same (Wine's view of a POSIX link) makes nothing where it leads.
HANDLE OpenLockFile(const std::wstring& path, SECURITY_ATTRIBUTES* rights, DWORD& failure)
{
    HANDLE file = INVALID_HANDLE_VALUE;
    // a file made or removed at the name between the two opens is met again
    for (int round = 0; file == INVALID_HANDLE_VALUE && round < 2; ++round)
    {
        file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        failure = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (failure != ERROR_FILE_NOT_FOUND)
            break;
        file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, rights, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        failure = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    return file;
}

// The path that the system gives an open handle, links resolved; empty
// when it can't be told.
std::wstring FinalPath(HANDLE handle)
{
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length >= path.size())
    {
        path.resize(length);
        length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    }
    path.resize(length < path.size() ? length : 0);
    return path;
}

// True when the open lock file is the one of its name in directory, not a
// file that a link at that name (or on the way) leads to.
bool LockFileInPlace(HANDLE file, const std::string& directory)
{
    const HANDLE folder =
        CreateFileW(Wide(directory).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    const std::wstring expected = FinalPath(folder) + L"\\" + Wide(QU_LOCK_FILE_NAME);
    CloseHandle(folder);
    const std::wstring found = FinalPath(file);
    return !found.empty() && CompareStringOrdinal(found.c_str(), static_cast<int>(found.size()), expected.c_str(),
                                                  static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

} // namespace

LockHandle TakeDirectoryLock(const std::string& directory, bool& busy, long& holder, std::string& error)
{
    busy = false;
    // an open file does not tell who holds it
    holder = -1;
    const std::string lockFile = JoinPath(directory, QU_LOCK_FILE_NAME);
    // the lock is the file held open with no sharing at all: no other open
    // of it, for reading or writing, renaming or deleting, succeeds while
    // the run lives, and the system closes it when the process ends,
    // however it ends. Opened for writing, so that only a writer takes it;
    // a link at its name is opened as such, never followed.
    LockFileRights rights;
    const std::wstring path = Wide(lockFile);
    DWORD failure = ERROR_SUCCESS;
    HANDLE file = OpenLockFile(path, rights.Attributes(), failure);
    const DWORD attributes = file == INVALID_HANDLE_VALUE ? GetFileAttributesW(path.c_str()) : INVALID_FILE_ATTRIBUTES;
    const bool plainFile =
        attributes != INVALID_FILE_ATTRIBUTES && !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
    // a file that this user may not open but may remove (another writer's
    // lock file, made with that writer's rights) is no run's while no one
    // holds it open: it goes, and this run's takes its place; held open, it
    // can't be removed
    if (failure == ERROR_ACCESS_DENIED && plainFile)
    {
        if (DeleteFileW(path.c_str()))
        {
            file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, rights.Attributes(), CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            failure = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        }
        else if (GetLastError() == ERROR_SHARING_VIOLATION)
            failure = ERROR_SHARING_VIOLATION;
    }
    if (file == INVALID_HANDLE_VALUE)
    {
        if (failure == ERROR_SHARING_VIOLATION || failure == ERROR_LOCK_VIOLATION)
        {
            busy = true;
            return kNoLock;
        }
        // a directory at the name, or a file that may not be written, is
        // refused as what it is: no run holds it
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            error = "the lock file " + lockFile + " is a directory; remove it, then run again";
        else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
            error = "the lock file " + lockFile + " is read-only; remove it, then run again";
        else if (failure == ERROR_FILE_EXISTS || failure == ERROR_ALREADY_EXISTS)
            error = "the lock file " + lockFile + " can be neither opened nor made (a link that leads nowhere?)" +
                    "; remove it, then run again";
        else
            error = "cannot open the lock file " + lockFile + " for writing: " + ErrorText(failure) +
                    "; remove it, then run again";
        return kNoLock;
    }
    std::string unsound = UnsoundLockFile(file);
    if (unsound.empty() && !LockFileInPlace(file, directory))
        unsound = "leads elsewhere (a link)";
    if (!unsound.empty())
    {
        CloseHandle(file);
        error = "the lock file " + lockFile + " " + unsound + "; remove it, then run again";
        return kNoLock;
    }
    return reinterpret_cast<LockHandle>(file);
}

bool OpenOrMakeDirectoryHere(const std::string& name, DirectoryHandle& handle, bool& link, std::string& error)
{
    link = false;
    // a directory in use can't be renamed here: its path is hold enough
    if (!IsDirectory(name) && !MakeDirectory(name, error))
        return false;
    return OpenDirectoryHandle(name, handle, error);
}

bool MakeFolderSeat(const DirectoryHandle&, const std::string&, DirectoryHandle&, std::string& error)
{
    // no path leads through a handle; a folder in use can't be renamed anyway
    error.clear();
    return false;
}

void RemoveFolderSeat(DirectoryHandle&, const std::string&)
{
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
    // a file held open does not tell who holds it
    return 0;
}

void ReleaseDirectoryLock(LockHandle lock)
{
    if (lock != kNoLock)
        CloseHandle(reinterpret_cast<HANDLE>(lock));
}

std::string ProcessUserName(long)
{
    return {};
}

long FileLockHolder(const std::string&)
{
    // the system does not tell who holds a file's lock
    return 0;
}

std::string ProcessName(long)
{
    return {};
}

bool ReadFileAtMost(const std::string& path, size_t cap, std::string& bytes, bool& tooLarge, std::string& error)
{
    if (!IsRegularFile(path))
    {
        error = path + " is not a regular file";
        return false;
    }
    const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool read = file != INVALID_HANDLE_VALUE && ReadOpenFile(file, cap, bytes, tooLarge);
    if (!read)
        error = path + ": " + LastErrorText();
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return read;
}

std::string TrustedKeysDirectory()
{
    wchar_t data[MAX_PATH + 1];
    const DWORD length = GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH + 1);
    const std::string base =
        length > 0 && length <= MAX_PATH ? Narrow(std::wstring(data, length)) : std::string("C:\\ProgramData");
    return JoinPath(JoinPath(base, "quarvel-upgrade"), "trusted-keys");
}

bool ReadTrustedFile(const std::string& path, size_t cap, std::string& bytes, std::string& error)
{
    // the folder's rights are the administrator's to set: Windows has no
    // root run to guard here
    bool tooLarge = false;
    if (!ReadFileAtMost(path, cap, bytes, tooLarge, error))
        return false;
    if (tooLarge)
        error = path + " is larger than " + std::to_string(cap) + " bytes, which no key file is";
    return !tooLarge;
}

} // namespace host::platform
