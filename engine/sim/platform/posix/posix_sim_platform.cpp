// The simulated engine's platform calls on POSIX (sim_platform.h).
#include "sim_platform.h"

#include <XnOS.h>

#include <linux/openat2.h>
#include <sys/syscall.h>

namespace sim::detail::platform
{

namespace
{

// A file's key: its device and inode.
std::string FileKeyOf(const struct stat& info)
{
    return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(info.st_ino));
}

} // namespace

// An image to read, by the path the library gives. A process of root's
// resolves a relative path beneath its current directory (the package):
// a link that leads out of it, which the package's owner may have planted
// after the tool checked it, is not followed (EXDEV). A resolution that a
// rename elsewhere interrupted is tried again, as the system asks.
int OpenImage(const char* path, int flags)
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
bool IsRelativePath(const std::string& path)
{
    return path.empty() || path[0] != '/';
}
bool CurrentDirectory(char* path, size_t size)
{
    return ::getcwd(path, size) != nullptr;
}
void SetEnvironment(const char* name, const std::string& value)
{
    ::setenv(name, value.c_str(), 1);
}
int SyncFile(int fd)
{
    return ::fsync(fd);
}
// mkstemp creates its file for the owner alone.
int KeepFileReadable(int fd)
{
    return ::fchmod(fd, 0644);
}
long ThisProcess()
{
    return static_cast<long>(::getpid());
}
// An engine's exception, as a GCC-built engine throws one. Only a test's
// fault raises it.
[[noreturn]] void RaiseEngineException()
{
    throw std::runtime_error("simulated engine exception");
}

// A record lock over the whole file: it belongs to this process, so a
// forked child never carries it, and the system drops it when the process
// ends. Locks of other processes are in the way of an exclusive lock, and
// exclusive ones of a shared lock; this process's own lock changes mode,
// and keeps its old one when the change is refused. A descriptor that can't
// write (a lock file that this user may only read) takes a read lock
// whatever the mode: it keeps every writer out, and it writes nothing itself.
// The lock goes when the process closes ANY descriptor of the file: the
// hold keeps one descriptor for each file (see sim_hold.cpp).
XnStatus LockWithoutWaiting(intptr_t fd, bool exclusive, XnStatus heldStatus)
{
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
    const bool writable = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
    struct flock range = {};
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
void Unlock(intptr_t)
{
}

// The key under which this process keeps its hold of the file name in
// folder, found without opening it (an open and close of a second
// descriptor would drop the lock); empty when there is no such file yet.
std::string FileKey(const Folder& folder, const std::string& name)
{
    struct stat info;
    return folder.Stat(name, info) == 0 ? FileKeyOf(info) : std::string();
}
// The key of the file that was opened, which a file put at the name in
// between makes differ from the one found before.
std::string OpenedFileKey(intptr_t fd, const std::string& key)
{
    struct stat info;
    return ::fstat(static_cast<int>(fd), &info) == 0 ? FileKeyOf(info) : key;
}

} // namespace sim::detail::platform
