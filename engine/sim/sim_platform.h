// Everything of the simulated engine that differs between POSIX and Windows:
// the flags of its file opens, directories, flushing, replacing a file, the
// lock of the sensor hold and the process id. The rest of the engine is
// written in these terms and in the descriptor calls (read, write, close,
// fstat) that both platforms' C runtimes have.
#pragma once

#include <XnStatus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#if defined(_WIN32)
#  include <direct.h>
#  include <io.h>
#  include <process.h>
#  include <windows.h>
#else
#  include <climits>
#  include <linux/openat2.h>
#  include <sys/syscall.h>
#  include <unistd.h>
#endif

namespace sim::detail::platform
{

#if defined(_WIN32)

// Binary, never inherited by a child process. Windows has no FIFOs that a
// plain open could wait on, so nothing needs the non-blocking flag.
constexpr int kOpenFlags = _O_BINARY | _O_NOINHERIT;
// The sensor files of Windows packages are copies, never links.
constexpr int kNoFollow = 0;
// An image to read, by the path the library gives.
inline int OpenImage(const char* path, int flags) { return ::_open(path, flags); }
// Either separator ends a directory in a Windows path.
constexpr const char* kPathSeparators = "\\/";

inline int MakeDirectory(const char* path) { return ::_mkdir(path); }
inline bool CurrentDirectory(char* path, size_t size) { return ::_getcwd(path, static_cast<int>(size)) != nullptr; }
inline void SetEnvironment(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }
inline int SyncFile(int fd) { return ::_commit(fd); }
// NTFS makes a rename durable with the file's own flush: there is no
// directory to flush.
inline void SyncDirectory(const std::string&) {}
// The C runtime's rename refuses to replace a file that exists.
inline int ReplaceFile(const char* from, const char* to)
{
    return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}
// The file keeps the attributes it was created with.
inline int KeepFileReadable(int) { return 0; }
inline long ThisProcess() { return static_cast<long>(::GetCurrentProcessId()); }
// An engine's exception as an engine built with Visual C++ throws one: the
// structured exception of Visual C++'s code (the bytes "msc" after 0xE0).
// Only a test's fault raises it.
constexpr DWORD kVisualCppExceptionCode = 0xE06D7363;
[[noreturn]] inline void RaiseEngineException()
{
    ::RaiseException(kVisualCppExceptionCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    std::abort(); // a non-continuable exception never returns
}

// The absolute form of path. The sensor files of Windows packages are
// copies, never links (a link needs a right that a user seldom has).
inline std::string ResolvedPath(const std::string& path)
{
    char* full = ::_fullpath(nullptr, path.c_str(), 0);
    if (full == nullptr)
        return path;
    const std::string resolved = full;
    std::free(full);
    return resolved;
}

// A folder whose files the engine reaches by name. A Windows directory in
// use can't be renamed or swapped, so its path is what is kept.
class Folder
{
public:
    bool Open(const std::string& path)
    {
        path_ = ResolvedPath(path);
        return true;
    }
    bool OpenIn(const Folder& parent, const std::string& name)
    {
        path_ = parent.Path(name);
        return true;
    }
    bool IsOpen() const { return !path_.empty(); }
    void Close() { path_.clear(); }
    std::string Path(const std::string& name) const { return path_ + "\\" + name; }
    int OpenFile(const std::string& name, int flags, int mode = 0) const
    {
        return ::_open(Path(name).c_str(), flags, mode);
    }
    int Stat(const std::string& name, struct stat& info) const { return ::stat(Path(name).c_str(), &info); }
    int MakeDirectory(const std::string& name) const { return ::_mkdir(Path(name).c_str()); }
    int Replace(const std::string& from, const std::string& to) const
    {
        return ::MoveFileExA(Path(from).c_str(), Path(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : -1;
    }
    int Remove(const std::string& name) const { return ::_unlink(Path(name).c_str()); }
    // NTFS makes a rename durable with the file's own flush.
    void Sync() const {}
    // The sensor files of Windows packages are copies, never links.
    bool FollowLinks(std::string&) { return true; }
    // A Windows file's rights come from its folder: what the engine makes
    // is read and written by its maker, and nothing is handed over.
    int PrivateFileMode() const { return _S_IREAD | _S_IWRITE; }
    void SettleMadeFile(int) const {}
    bool GiveToOwnerOf(const Folder&) const { return true; }

private:
    std::string path_;
};

inline HANDLE OsHandle(intptr_t fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(static_cast<int>(fd))); }

// The lock covers the file's first byte, the same range for every taker.
// Locks of other handles are in the way of an exclusive lock, and
// exclusive ones of a shared lock; a lock of this handle in the other mode
// is converted by letting go of it first, as flock does.
inline XnStatus LockWithoutWaiting(intptr_t fd, bool exclusive, XnStatus heldStatus)
{
    const HANDLE file = OsHandle(fd);
    OVERLAPPED range = {};
    ::UnlockFileEx(file, 0, 1, 0, &range);
    range = {};
    const DWORD mode = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (::LockFileEx(file, mode, 0, 1, 0, &range))
        return XN_STATUS_OK;
    if (::GetLastError() == ERROR_LOCK_VIOLATION)
        return heldStatus;
    return XN_STATUS_OS_FILE_OPEN_FAILED;
}

// Lets go of the lock before its handle is closed: the system drops a lock
// left at close only after a delay of its own.
inline void Unlock(intptr_t fd)
{
    OVERLAPPED range = {};
    ::UnlockFileEx(OsHandle(fd), 0, 1, 0, &range);
}

// The key under which this process keeps its hold of the file name in
// folder, before it is opened and once it is: a Windows folder in use can't
// be renamed, so its path names the file.
inline std::string FileKey(const Folder& folder, const std::string& name) { return folder.Path(name); }
inline std::string OpenedFileKey(intptr_t, const std::string& key) { return key; }

#else

// Never inherited across exec; non-blocking, so that a FIFO opens at once
// rather than waiting for a writer (a regular file reads the same either way).
constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK;
// A file that the engine creates or writes beside the sensor (its lock, its
// flash folder) is never reached through a link: whoever may change the
// package would choose where a run as root writes.
constexpr int kNoFollow = O_NOFOLLOW;
// An image to read, by the path the library gives. A process of root's
// resolves a relative path beneath its current directory (the package):
// a link that leads out of it, which the package's owner may have planted
// after the tool checked it, is not followed (EXDEV). A resolution that a
// rename elsewhere interrupted is tried again, as the system asks.
inline int OpenImage(const char* path, int flags)
{
    if (::geteuid() != 0 || path[0] == '/')
        return ::open(path, flags);
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    constexpr int kResolveTries = 1000;
    long fd = -1;
    for (int tries = 0; tries < kResolveTries; ++tries)
    {
        fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof(how));
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    if (fd < 0 && errno == ENOSYS)
        return ::open(path, flags | O_NOFOLLOW);
    return static_cast<int>(fd);
}
constexpr const char* kPathSeparators = "/";

inline int MakeDirectory(const char* path) { return ::mkdir(path, 0755); }
inline bool CurrentDirectory(char* path, size_t size) { return ::getcwd(path, size) != nullptr; }
inline void SetEnvironment(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
// The file that path leads to, every link followed; path itself when it
// leads nowhere.
inline std::string ResolvedPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    const std::string file = resolved;
    std::free(resolved);
    return file;
}
inline int SyncFile(int fd) { return ::fsync(fd); }
// The rename itself is durable only once the directory is flushed.
inline void SyncDirectory(const std::string& directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}
inline int ReplaceFile(const char* from, const char* to) { return ::rename(from, to); }
// mkstemp creates its file for the owner alone.
inline int KeepFileReadable(int fd) { return ::fchmod(fd, 0644); }
inline long ThisProcess() { return static_cast<long>(::getpid()); }
// An engine's exception, as a GCC-built engine throws one. Only a test's
// fault raises it.
[[noreturn]] inline void RaiseEngineException()
{
    throw std::runtime_error("simulated engine exception");
}

// A folder held open by its descriptor: its files are reached through it
// (openat and its kin), so that they stay the ones of the folder that was
// opened whatever its path names later (a package directory renamed or
// swapped while its sensor is written).
class Folder
{
public:
    Folder() = default;
    ~Folder() { Close(); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    Folder(Folder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Folder& operator=(Folder&& other) noexcept
    {
        if (this != &other)
        {
            Close();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }

    bool Open(const std::string& path) { return Take(::open(path.c_str(), kFolderFlags)); }
    // never through a link at name
    bool OpenIn(const Folder& parent, const std::string& name)
    {
        return Take(::openat(parent.fd_, name.c_str(), kFolderFlags | O_NOFOLLOW));
    }
    bool IsOpen() const { return fd_ >= 0; }
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int OpenFile(const std::string& name, int flags, int mode = 0) const
    {
        return ::openat(fd_, name.c_str(), flags, mode);
    }
    int Stat(const std::string& name, struct stat& info) const { return ::fstatat(fd_, name.c_str(), &info, 0); }
    int MakeDirectory(const std::string& name) const { return ::mkdirat(fd_, name.c_str(), 0755); }
    int Replace(const std::string& from, const std::string& to) const
    {
        return ::renameat(fd_, from.c_str(), fd_, to.c_str());
    }
    int Remove(const std::string& name) const { return ::unlinkat(fd_, name.c_str(), 0); }
    // The renames in it are durable only once the folder is flushed.
    void Sync() const { ::fsync(fd_); }
    // The mode of a file that only those who may write this folder may
    // open: its owner's, and its group's or everyone's where they may write
    // the folder too.
    int PrivateFileMode() const
    {
        struct stat folder;
        if (::fstat(fd_, &folder) != 0)
            return S_IRUSR | S_IWUSR;
        return S_IRUSR | S_IWUSR | ((folder.st_mode & S_IWGRP) != 0 ? S_IRGRP | S_IWGRP : 0) |
               ((folder.st_mode & S_IWOTH) != 0 ? S_IROTH | S_IWOTH : 0);
    }
    // Gives the file opened as fd, one that this process made in this
    // folder, the folder's owner and group (a process of root's makes it
    // for the package's owner, whose next run must open it) and the private
    // mode, whatever the umask left. A file of other names or of another
    // user is left as it is.
    void SettleMadeFile(int fd) const
    {
        struct stat folder, file;
        if (::fstat(fd_, &folder) != 0 || ::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_nlink != 1)
            return;
        const bool root = ::geteuid() == 0;
        if (file.st_uid != ::geteuid() && !(root && file.st_uid == folder.st_uid))
            return;
        if (root && (file.st_uid != folder.st_uid || file.st_gid != folder.st_gid) &&
            ::fchown(fd, folder.st_uid, folder.st_gid) != 0)
            return;
        if ((file.st_mode & 07777) != static_cast<mode_t>(PrivateFileMode()))
            ::fchmod(fd, static_cast<mode_t>(PrivateFileMode()));
    }
    // A folder that root made in parent goes to parent's owner and group.
    bool GiveToOwnerOf(const Folder& parent) const
    {
        struct stat outer, inner;
        if (::geteuid() != 0 || ::fstat(parent.fd_, &outer) != 0 || ::fstat(fd_, &inner) != 0 || inner.st_uid != 0 ||
            outer.st_uid == 0)
            return true;
        return ::fchown(fd_, outer.st_uid, outer.st_gid) == 0;
    }
    // Turns this folder and name into the folder and name of the file that
    // they lead to, every link followed, each step through a descriptor;
    // false when a link's folder can't be opened or links loop. A process of
    // root's follows only root's own links: another user's link would let
    // that user choose which sensor root rewrites.
    bool FollowLinks(std::string& name)
    {
        for (int step = 0; step < kMaxLinks; ++step)
        {
            struct stat entry;
            if (::geteuid() == 0 && ::fstatat(fd_, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(entry.st_mode) && entry.st_uid != 0)
            {
                errno = EPERM;
                return false;
            }
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(fd_, name.c_str(), target, sizeof(target) - 1);
            if (length < 0)
                return errno == EINVAL || errno == ENOENT || errno == ENOTDIR;
            const std::string link(target, static_cast<size_t>(length));
            const std::string::size_type slash = link.find_last_of('/');
            if (slash == std::string::npos)
            {
                name = link;
                continue;
            }
            const std::string folder = slash == 0 ? "/" : link.substr(0, slash);
            Folder next;
            if (!next.Take(::openat(fd_, folder.c_str(), kFolderFlags)))
                return false;
            *this = std::move(next);
            name = link.substr(slash + 1);
        }
        return false;
    }

private:
    static constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // As many links as the system follows in one path.
    static constexpr int kMaxLinks = 40;
    bool Take(int fd)
    {
        Close();
        fd_ = fd;
        return fd_ >= 0;
    }
    int fd_ = -1;
};

// A record lock over the whole file: it belongs to this process, so a
// forked child never carries it, and the system drops it when the process
// ends. Locks of other processes are in the way of an exclusive lock, and
// exclusive ones of a shared lock; this process's own lock changes mode,
// and keeps its old one when the change is refused. A descriptor that can't
// write (a lock file that this user may only read) takes a read lock
// whatever the mode: it keeps every writer out, and it writes nothing itself.
// The lock goes when the process closes ANY descriptor of the file: the
// hold keeps one descriptor for each file (see sim_hold.cpp).
inline XnStatus LockWithoutWaiting(intptr_t fd, bool exclusive, XnStatus heldStatus)
{
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
    const bool writable = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
    struct flock range{};
    range.l_type = exclusive && writable ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    int result;
    do
        result = ::fcntl(static_cast<int>(fd), F_SETLK, &range);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return XN_STATUS_OK;
    if (errno == EACCES || errno == EAGAIN)
        return heldStatus;
    return XN_STATUS_OS_FILE_OPEN_FAILED;
}

// Closing the descriptor lets go of the lock: an explicit unlock adds nothing.
inline void Unlock(intptr_t) {}

// The key under which this process keeps its hold of the file name in
// folder, found without opening it (an open and close of a second
// descriptor would drop the lock); empty when there is no such file yet.
inline std::string FileKeyOf(const struct stat& info)
{
    return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(info.st_ino));
}
inline std::string FileKey(const Folder& folder, const std::string& name)
{
    struct stat info;
    return folder.Stat(name, info) == 0 ? FileKeyOf(info) : std::string();
}
// The key of the file that was opened, which a file put at the name in
// between makes differ from the one found before.
inline std::string OpenedFileKey(intptr_t fd, const std::string& key)
{
    struct stat info;
    return ::fstat(static_cast<int>(fd), &info) == 0 ? FileKeyOf(info) : key;
}

#endif

// The journal at path, opened to append to (made when missing): never
// through a link that stands at path, whoever planted it, and only a
// regular file of one name (a FIFO would hold every call, another file's
// second name would be written in its place). -1 otherwise.
inline int OpenJournal(const char* path)
{
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | kOpenFlags | kNoFollow, 0644);
    struct stat info;
    if (fd >= 0 && (::fstat(fd, &info) != 0 || (info.st_mode & S_IFMT) != S_IFREG || info.st_nlink > 1))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace sim::detail::platform
