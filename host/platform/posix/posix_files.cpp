// The tool's system calls on Linux for files, directories and the package
// lock (see host_platform.h).
#include "platform/host_platform.h"
#include "platform/posix/posix_text.h"
#include "platform/posix/posix_trust.h"

#include "common/upgrade_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace host::platform
{

namespace
{

constexpr int kNewDirectoryMode = 0755;
// The walks that copy and remove trees go no deeper than this.
constexpr int kMaxTreeDepth = 64;
constexpr size_t kCopyChunk = 1 << 20;
constexpr size_t kKernelCopyChunk = 1 << 30;
// The tool's private directory and what it makes there: the owner's alone.
constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kOthersModeBits = 0077;
// The tool's run record beside the library's logs, readable as they are.
constexpr mode_t kRecordFileMode = 0644;

} // namespace

const char kPathSeparator = '/';

std::string JoinPath(const std::string& directory, const std::string& name)
{
    return directory + kPathSeparator + name;
}

bool IsAbsolutePath(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

bool IsDirectory(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsRegularFile(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool EntryExists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

bool RegularFileSize(const std::string& path, int64_t& size)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    size = static_cast<int64_t>(info.st_size);
    return true;
}

bool ListDirectory(const std::string& path, std::vector<std::string>& names, std::string& error)
{
    names.clear();
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr)
    {
        error = std::strerror(errno);
        return false;
    }
    while (const dirent* entry = readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(directory);
    return true;
}

namespace
{

// The folder of a relative path: "." for a name alone.
std::string DirectoryOf(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Gives what a run as root made in a package (ULog, the run record) to the
// owner and group of the folder that holds it, as the package's lock file
// is made for the package's owner: that user's next run without root must
// write there. Only root's own file or folder of one name is handed over,
// and none in a folder of root's. False when what root made stays root's.
bool GiveToOwnerOfFolder(int fd, int at, const std::string& folder)
{
    struct stat made
    {
    }, holder{};
    if (geteuid() != 0 || fstat(fd, &made) != 0 || made.st_uid != 0 ||
        (!S_ISDIR(made.st_mode) && (!S_ISREG(made.st_mode) || made.st_nlink != 1)) ||
        fstatat(at, folder.c_str(), &holder, 0) != 0 || holder.st_uid == 0)
        return true;
    return fchown(fd, holder.st_uid, holder.st_gid) == 0;
}

} // namespace

bool MakeDirectory(const std::string& path, std::string& error)
{
    if (mkdir(path.c_str(), kNewDirectoryMode) == 0)
        return true;
    error = std::strerror(errno);
    return false;
}

bool MakeUniqueDirectory(const std::string& prefix, std::string& path, std::string& error)
{
    path = prefix + "XXXXXX";
    if (mkdtemp(path.data()) != nullptr)
        return true;
    error = std::strerror(errno);
    return false;
}

namespace
{

// Removes name in the directory parent and everything below it, walking by
// directory descriptors: each directory is opened with O_NOFOLLOW through
// its parent's descriptor, so a name swapped for a link meanwhile is
// unlinked as a link and never followed.
void RemoveAt(int parent, const char* name, int depth)
{
    if (unlinkat(parent, name, 0) == 0 || errno == ENOENT)
        return;
    if (depth >= kMaxTreeDepth)
        return;
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* directory = fdopendir(fd);
    if (directory == nullptr)
    {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    for (const std::string& below : names)
        RemoveAt(dirfd(directory), below.c_str(), depth + 1);
    closedir(directory);
    unlinkat(parent, name, AT_REMOVEDIR);
}

// The identity of the open file: its device and inode, size, and the times
// of its last write and status change (which no one can set back).
std::string IdentityOf(const struct stat& info)
{
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
           std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
}

bool CopyFileBytes(int from, int to, CopyObserver* observer)
{
    // in the kernel where it can, else through a buffer; through a buffer
    // always for an observer, who sees the bytes in the same pass
    while (observer == nullptr)
    {
        const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, kKernelCopyChunk, 0);
        if (copied == 0)
            return true;
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0)
        {
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return false;
            break;
        }
    }
    std::vector<char> buffer(kCopyChunk);
    for (;;)
    {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (observer != nullptr)
            observer->Copied(buffer.data(), static_cast<size_t>(got));
        for (ssize_t done = 0; done < got;)
        {
            const ssize_t put = write(to, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return false;
            done += put;
        }
    }
}

// The entry at path of the current directory (the package) opened for
// reading, every link on the way resolved inside it: a link that leads out
// of the package is not followed (EXDEV). Where the system has no such
// open, no link is followed at all.
int OpenInPackage(const std::string& path)
{
    struct open_how how
    {
    };
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // a link's ".." resolved beneath the package fails with EAGAIN when any
    // rename ran on the system meanwhile; the system asks for a new try
    constexpr int kResolveTries = 1000;
    long fd = -1;
    for (int tries = 0; tries < kResolveTries; ++tries)
    {
        fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how));
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    if (fd < 0 && errno == ENOSYS)
        return openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    return static_cast<int>(fd);
}

// Copies the entry shown of the package (its path in the current directory)
// into the directory to as name: a regular file or a directory with all it
// holds, links followed while they stay in the package; anything else (a
// FIFO, a device) is refused rather than read.
bool CopyAt(int to, const std::string& name, const std::string& shown, int depth, FileIdentities& identities,
            std::string& error, CopyObserver* observer)
{
    const int source = OpenInPackage(shown);
    struct stat info
    {
    };
    if (source < 0 || fstat(source, &info) != 0)
    {
        error = shown + (errno == EXDEV ? std::string(" is a link that leads out of the package, which is not followed")
                                        : ": " + std::string(std::strerror(errno)));
        if (source >= 0)
            close(source);
        return false;
    }
    bool copied = false;
    if (S_ISREG(info.st_mode))
    {
        const int target =
            openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
        identities.emplace_back(shown, IdentityOf(info));
        if (observer != nullptr && target >= 0)
            observer->Began(shown);
        copied = target >= 0 && CopyFileBytes(source, target, observer);
        if (!copied)
            error = shown + ": " + std::strerror(errno);
        if (target >= 0 && close(target) != 0 && copied)
        {
            copied = false;
            error = shown + ": " + std::strerror(errno);
        }
        if (copied && observer != nullptr)
            observer->Ended();
    }
    else if (S_ISDIR(info.st_mode) && depth < kMaxTreeDepth)
    {
        int target = -1;
        DIR* directory = nullptr;
        if (mkdirat(to, name.c_str(), kPrivateDirectoryMode) != 0 ||
            (target = openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0 ||
            (directory = fdopendir(dup(source))) == nullptr)
            error = shown + ": " + std::strerror(errno);
        else
        {
            std::vector<std::string> names;
            while (const dirent* entry = readdir(directory))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.push_back(entry->d_name);
            copied = true;
            for (size_t i = 0; copied && i < names.size(); ++i)
                copied = CopyAt(target, names[i], shown + "/" + names[i], depth + 1, identities, error, observer);
        }
        if (directory != nullptr)
            closedir(directory);
        if (target >= 0)
            close(target);
    }
    else
        error = shown + (S_ISDIR(info.st_mode) ? " is nested too deep" : " is not a regular file or a directory");
    close(source);
    return copied;
}

} // namespace

void RemoveTree(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    RemoveAt(fd, name.c_str(), 0);
    close(fd);
}

namespace
{

// A root run's private directory, where no other user can create names.
constexpr const char* kRootPrivateDirectory = "/run/quarvel-upgrade";
constexpr const char* kRuntimeDirectoryVariable = "XDG_RUNTIME_DIR";
// The private directory that this process settled on, and whether it made
// it for itself alone (then it goes at the end, when empty).
std::string settledPrivateDirectory;
bool ownPrivateDirectory = false;

extern "C" void RemoveOwnPrivateDirectory()
{
    if (ownPrivateDirectory)
        rmdir(settledPrivateDirectory.c_str());
}

// Why the directory at path is not one of this user's alone: empty when it
// is (a directory of their own, no link, that no other user may enter).
std::string NotPrivate(const std::string& path)
{
    // checked on the entry itself: another user may have made it first
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info
    {
    };
    if (fd < 0 || fstat(fd, &info) != 0)
    {
        const std::string why =
            path + (errno == ELOOP || errno == ENOTDIR ? " is not a directory of its own (a link or a file)"
                                                       : std::string(": ") + std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return why;
    }
    close(fd);
    if (info.st_uid != geteuid())
        return path + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    if ((info.st_mode & kOthersModeBits) != 0)
        return path + " may be written or read by other users (mode " + OctalMode(info.st_mode) + ")";
    return {};
}

// The place of the private directory: TMPDIR's "quarvel-upgrade-<uid>" when
// the user set TMPDIR; otherwise /run/quarvel-upgrade for root, and for
// other users "quarvel-upgrade" in their runtime directory (which is theirs
// alone), else in /tmp.
std::string PrivateDirectoryPlace()
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string named = kPrivateDirectoryPrefix + std::to_string(geteuid());
    if (tmp != nullptr && tmp[0] != '\0')
        return JoinPath(TemporaryDirectory(), named);
    if (geteuid() == 0 && IsDirectory("/run"))
        return kRootPrivateDirectory;
    const char* runtime = std::getenv(kRuntimeDirectoryVariable);
    if (runtime != nullptr && runtime[0] == '/' && NotPrivate(runtime).empty())
        return JoinPath(runtime, "quarvel-upgrade");
    return JoinPath(TemporaryDirectory(), named);
}

} // namespace

bool PrivateDirectory(std::string& path, std::string& error)
{
    if (!settledPrivateDirectory.empty() && NotPrivate(settledPrivateDirectory).empty())
    {
        path = settledPrivateDirectory;
        return true;
    }
    path = PrivateDirectoryPlace();
    if (mkdir(path.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST)
    {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string squatted = NotPrivate(path);
    if (!squatted.empty())
    {
        // a name that another user took first is theirs to keep: this run
        // makes a directory of its own beside it, under a name no one can
        // foresee, and removes it at its end
        const std::string taken = path;
        if (!MakeUniqueDirectory(taken + "-", path, error) || !NotPrivate(path).empty())
        {
            error = squatted + ", and no directory of the tool's own can be made beside it: " + error;
            return false;
        }
        if (!ownPrivateDirectory)
            std::atexit(RemoveOwnPrivateDirectory);
        ownPrivateDirectory = true;
    }
    settledPrivateDirectory = path;
    return true;
}

bool CopyIntoDirectory(const std::string& name, const std::string& directory, FileIdentities& identities,
                       std::string& error, CopyObserver* observer)
{
    const int to = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (to < 0)
    {
        error = directory + ": " + std::strerror(errno);
        return false;
    }
    const bool copied = CopyAt(to, name, name, 0, identities, error, observer);
    close(to);
    return copied;
}

LockHandle TakeScratchLock(const std::string& directory, std::string& error)
{
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat held
    {
    }, named{};
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0)
    {
        error = directory + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return kNoLock;
    }
    // another run's clean-up may have taken it between its making and this
    // lock: then its name no longer leads to the directory held
    if (lstat(directory.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    {
        error = directory + " was removed before its lock was taken";
        close(fd);
        return kNoLock;
    }
    return fd;
}

void ReleaseScratchLock(LockHandle lock)
{
    if (lock != kNoLock)
        close(static_cast<int>(lock));
}

bool RemoveUnlockedScratch(const std::string& directory, long owner)
{
    // a directory made by a live run may not be locked yet: between its
    // making and its lock it is its owner's, as on Windows (a run beside
    // this one, of another sensor of the same user)
    if (owner > 0 && owner != ProcessId() && !ProcessGone(owner))
        return false;
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // held while it is removed, so that its owner's name check sees it gone
    const bool unheld = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (unheld)
        RemoveTree(directory);
    close(fd);
    return unheld;
}

void SetFileSizeSignalIgnored(bool ignored)
{
    static struct sigaction saved
    {
    };
    static bool saving = false;
    if (ignored && !saving)
    {
        struct sigaction ignore
        {
        };
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        saving = sigaction(SIGXFSZ, &ignore, &saved) == 0;
    }
    else if (!ignored && saving)
    {
        sigaction(SIGXFSZ, &saved, nullptr);
        saving = false;
    }
}

bool FileIdentity(const std::string& path, std::string& identity)
{
    struct stat info
    {
    };
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    identity = IdentityOf(info);
    return true;
}

bool OpenRecordFile(const DirectoryHandle& folder, const std::string& name, bool append, RecordFile& file, bool& absent,
                    std::string& error)
{
    absent = false;
    const int at = folder.fd >= 0 ? static_cast<int>(folder.fd) : AT_FDCWD;
    const std::string shown = folder.path.empty() ? name : JoinPath(folder.path, name);
    const std::string relative = folder.fd >= 0 || folder.path.empty() ? name : JoinPath(folder.path, name);
    // O_NONBLOCK: a FIFO planted at name is opened without waiting for its
    // other end, and then refused as no regular file
    const int flags = (append ? O_RDWR | O_APPEND | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const int fd = openat(at, relative.c_str(), flags, kRecordFileMode);
    if (fd < 0)
    {
        absent = !append && errno == ENOENT;
        error = shown + ": " + std::strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        error = shown + ": not a regular file";
        close(fd);
        return false;
    }
    // a file of other names too (a hard link planted at name) is another
    // file, which the run must not append to
    if (append && info.st_nlink > 1)
    {
        error = shown + ": the file has other names (a hard link)";
        close(fd);
        return false;
    }
    if (append)
        GiveToOwnerOfFolder(fd, at, folder.fd >= 0 ? std::string(".") : DirectoryOf(relative));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.fd = fd;
    return true;
}

int64_t ReadRecordFile(const RecordFile& file, char* buffer, size_t size)
{
    for (;;)
    {
        const ssize_t got = read(static_cast<int>(file.fd), buffer, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

bool AppendRecordLine(const RecordFile& file, const std::string& text, std::string& error)
{
    const int fd = static_cast<int>(file.fd);
    struct stat info;
    char last = '\n';
    if (fstat(fd, &info) != 0 || (info.st_size > 0 && pread(fd, &last, 1, info.st_size - 1) != 1))
    {
        error = std::strerror(errno);
        return false;
    }
    // a power cut can leave the last line without its end: the new line
    // starts on a line of its own, and the torn one stays apart
    const std::string line = last == '\n' ? text : "\n" + text;
    bool written = true;
    for (size_t done = 0; written && done < line.size();)
    {
        const ssize_t put = write(fd, line.data() + done, line.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        written = put > 0;
        done += written ? static_cast<size_t>(put) : 0;
    }
    written = written && fsync(fd) == 0;
    if (!written)
        error = std::strerror(errno);
    return written;
}

void CloseRecordFile(RecordFile& file)
{
    if (file.fd >= 0)
        close(static_cast<int>(file.fd));
    file.fd = -1;
}

std::string PathInDirectory(const DirectoryHandle& folder, const std::string& name)
{
    if (folder.fd < 0)
        return JoinPath(folder.path, name);
    const std::string through = "/proc/self/fd/" + std::to_string(folder.fd);
    // without /proc the folder's path is all there is
    return access(through.c_str(), X_OK) == 0 ? JoinPath(through, name) : JoinPath(folder.path, name);
}

bool OpenDirectoryHandle(const std::string& path, DirectoryHandle& handle, std::string& error)
{
    handle.path = path;
    handle.fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle.fd >= 0)
        return true;
    error = path + ": " + std::strerror(errno);
    return false;
}

bool EnterDirectory(const DirectoryHandle& handle)
{
    return handle.fd >= 0 && fchdir(static_cast<int>(handle.fd)) == 0;
}

void CloseDirectoryHandle(DirectoryHandle& handle)
{
    if (handle.fd >= 0)
        close(static_cast<int>(handle.fd));
    handle.fd = -1;
}

bool OpenOrMakeDirectoryHere(const std::string& name, DirectoryHandle& handle, bool& link, std::string& error)
{
    handle.path = name;
    link = false;
    if (mkdir(name.c_str(), S_IRWXU | S_IRWXG | S_IRWXO) != 0 && errno != EEXIST)
    {
        error = name + ": " + std::strerror(errno);
        return false;
    }
    handle.fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle.fd >= 0)
    {
        GiveToOwnerOfFolder(static_cast<int>(handle.fd), AT_FDCWD, ".");
        return true;
    }
    const int opening = errno;
    struct stat info
    {
    };
    link = lstat(name.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    error = name + (opening == ELOOP || opening == ENOTDIR ? std::string(" is no directory (a link or a file)")
                                                           : ": " + std::string(std::strerror(opening)));
    return false;
}

bool MakeFolderSeat(const DirectoryHandle& folder, const std::string& name, DirectoryHandle& seat, std::string& error)
{
    const std::string through = "/proc/self/fd/" + std::to_string(folder.fd);
    struct stat held
    {
    }, reached{};
    // without /proc there is no such path: the caller does without a seat
    if (folder.fd < 0 || fstat(static_cast<int>(folder.fd), &held) != 0 || stat(through.c_str(), &reached) != 0 ||
        held.st_dev != reached.st_dev || held.st_ino != reached.st_ino)
        return false;
    std::string base;
    if (!PrivateDirectory(base, error))
        return false;
    std::string path;
    // locked as a scratch directory is, so that another run's clean-up
    // leaves it while it is in use, and removes it after a kill
    if (!MakeUniqueDirectory(JoinPath(base, kFolderSeatPrefix + std::to_string(getpid()) + "-"), path, error) ||
        !OpenDirectoryHandle(path, seat, error) || flock(static_cast<int>(seat.fd), LOCK_EX | LOCK_NB) != 0)
    {
        if (error.empty())
            error = path + ": " + std::strerror(errno);
        CloseDirectoryHandle(seat);
        if (!path.empty())
            rmdir(path.c_str());
        return false;
    }
    if (symlinkat(through.c_str(), static_cast<int>(seat.fd), name.c_str()) == 0)
        return true;
    error = path + ": " + std::strerror(errno);
    CloseDirectoryHandle(seat);
    rmdir(path.c_str());
    return false;
}

void RemoveFolderSeat(DirectoryHandle& seat, const std::string& name)
{
    if (seat.fd >= 0)
        unlinkat(static_cast<int>(seat.fd), name.c_str(), 0);
    CloseDirectoryHandle(seat);
    if (!seat.path.empty())
        rmdir(seat.path.c_str());
}

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

namespace
{

// Why a directory that a run as root passes through is not root's alone:
// another user owns it, or may change it (unless it is sticky, like /tmp,
// where no user can move another's entries). Empty when it is.
std::string ForeignDirectory(const std::string& path, const struct stat& info)
{
    if (info.st_uid != 0)
        return "user " + std::to_string(info.st_uid) + " owns " + path;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
        return "other users may change " + path;
    return {};
}

constexpr int kMaxLinksFollowed = 40;

} // namespace

std::string ForeignLogFolder(const std::string& path, std::string& reached)
{
    reached = IsAbsolutePath(path) ? path : JoinPath(CurrentDirectory(), path);
    if (geteuid() != 0)
        return {};
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return {};
    reached.clear();
    // the way to the folder, one entry at a time as the kernel takes it:
    // every link followed (the first is ULog itself) and every directory
    // passed through must be root's alone, or another user could lead the
    // log elsewhere while the run goes on. A relative target starts in the
    // package directory, which is its owner's.
    std::vector<std::string> pending;
    const auto pushFront = [&pending](const std::string& target) {
        std::vector<std::string> parts;
        for (size_t start = 0; start <= target.size();)
        {
            const size_t slash = std::min(target.find('/', start), target.size());
            parts.push_back(target.substr(start, slash - start));
            start = slash + 1;
        }
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    const std::string absolute = IsAbsolutePath(path) ? path : JoinPath(CurrentDirectory(), path);
    pushFront(absolute.substr(1));
    std::string at; // the directory reached, "" for the root
    if (stat("/", &info) != 0)
        return {};
    std::string why = ForeignDirectory("/", info);
    int links = 0;
    bool inLink = false; // within the way that a link led to
    while (why.empty() && !pending.empty())
    {
        const std::string part = pending.front();
        pending.erase(pending.begin());
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
        {
            at = at.substr(0, at.rfind('/'));
            continue;
        }
        const std::string next = at + "/" + part;
        if (lstat(next.c_str(), &info) != 0)
            return {}; // leads nowhere: the library finds no folder to write in (and none was reached)
        if (S_ISLNK(info.st_mode))
        {
            if (info.st_uid != 0)
                return path + " leads through " + next + ", a symbolic link that user " + std::to_string(info.st_uid) +
                       " owns";
            if (++links > kMaxLinksFollowed)
                return path + " leads through too many symbolic links";
            char target[PATH_MAX];
            const ssize_t length = readlink(next.c_str(), target, sizeof(target) - 1);
            if (length <= 0)
                return {};
            const std::string text(target, static_cast<size_t>(length));
            if (text[0] == '/')
                at.clear();
            pushFront(text[0] == '/' ? text.substr(1) : text);
            inLink = true;
            continue;
        }
        if (!S_ISDIR(info.st_mode))
            return {};
        // the directories that lead to the package are its owner's business;
        // from the first link on, every one counts
        if (inLink)
            why = ForeignDirectory(next, info);
        at = next;
    }
    // the folder itself, however it was reached (a target of "." or "..")
    if (why.empty() && stat(at.empty() ? "/" : at.c_str(), &info) == 0)
        why = ForeignDirectory(at.empty() ? "/" : at, info);
    if (why.empty())
        reached = at.empty() ? "/" : at;
    return why.empty() ? std::string() : path + " leads to a place where " + why;
}

std::string LogOpenedElsewhere(const std::string& folder, const std::string& prefix, const std::string& suffix)
{
    if (geteuid() != 0)
        return {};
    DIR* descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr)
        return {};
    std::string why;
    while (const dirent* entry = readdir(descriptors))
    {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        if (length <= 0)
            continue;
        const std::string file(target, static_cast<size_t>(length));
        const size_t slash = file.rfind('/');
        const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        if (slash == std::string::npos || file.substr(0, slash == 0 ? 1 : slash) != folder)
        {
            why = "the upgrade library opened its log " + file + ", not in " +
                  (folder.empty() ? std::string("the log folder") : folder) +
                  ", where the log folder led when it was checked: it was changed while the run began";
            break;
        }
    }
    closedir(descriptors);
    return why;
}

std::string HeldFolderElsewhere(const DirectoryHandle& folder, const std::string& checked)
{
    if (geteuid() != 0 || folder.fd < 0)
        return {};
    struct stat held;
    struct stat there;
    if (fstat(static_cast<int>(folder.fd), &held) == 0 && stat(checked.c_str(), &there) == 0 &&
        held.st_dev == there.st_dev && held.st_ino == there.st_ino)
        return {};
    return "the log folder opened is not " + checked +
           ", where it led when it was checked: it was changed while the "
           "run began";
}

std::string CurrentDirectory()
{
    char path[PATH_MAX];
    return getcwd(path, sizeof(path)) != nullptr ? path : ".";
}

bool ChangeDirectory(const std::string& path, std::string& error)
{
    if (chdir(path.c_str()) == 0)
        return true;
    error = std::strerror(errno);
    return false;
}

std::string TemporaryDirectory()
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string resolved = RealPath(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp");
    return resolved.empty() ? "/tmp" : resolved;
}

const char* const kPrivateDirectoryPrefix = "quarvel-upgrade-";
const char* const kFolderSeatPrefix = "log-seat-";

namespace
{

// The access list's attribute: with it, the group bits are only a mask and
// a named user may read or write where the mode bits say none can.
constexpr const char* kAccessListAttribute = "system.posix_acl_access";
// The lock file's rights: its owner's, and those of the group and the
// others only where they may write the directory anyway.
constexpr mode_t kLockOwnerMode = S_IRUSR | S_IWUSR;
constexpr mode_t kLockGroupMode = S_IRGRP | S_IWGRP;
constexpr mode_t kLockOthersMode = S_IROTH | S_IWOTH;
// A name swapped under the lock, or a holder gone between the refusal and
// the question who holds it, is met again; a writer who keeps swapping the
// name is refused after this many rounds.
constexpr int kLockRounds = 8;
constexpr const char* kLockTemporaryPrefix = "." QU_LOCK_FILE_NAME ".";

struct flock WholeFile(short type)
{
    struct flock range
    {
    };
    range.l_type = type;
    range.l_whence = SEEK_SET;
    return range;
}

mode_t LockFileMode(const struct stat& package)
{
    return kLockOwnerMode | ((package.st_mode & S_IWGRP) != 0 ? kLockGroupMode : 0) |
           ((package.st_mode & S_IWOTH) != 0 ? kLockOthersMode : 0);
}

// Why the lock file opened as fd can't stand: someone who may not write
// the package could open it, or it is not the one file of its name. Empty
// when it is sound.
std::string UnsoundLockFile(int fd, const struct stat& file, const struct stat& package)
{
    if (!S_ISREG(file.st_mode))
        return "is no regular file";
    if (file.st_nlink != 1)
        return "has other names (a hard link)";
    // exactly: a file that a writer of the package could not open would be
    // replaced under that writer's run
    if ((file.st_mode & ~S_IFMT) != LockFileMode(package))
        return "has the mode " + OctalMode(file.st_mode) + ", not " + OctalMode(LockFileMode(package));
    if (fgetxattr(fd, kAccessListAttribute, nullptr, 0) >= 0)
        return "carries an access list";
    if (geteuid() == 0 && (file.st_uid != package.st_uid || file.st_gid != package.st_gid))
        return "belongs to user " + std::to_string(file.st_uid) + ", not to the package's owner";
    return {};
}

// Gives a lock file that this run made or may change the rights it must
// have: the package owner's, open to no one who may not write the package.
bool MakeLockFileSound(int fd, const struct stat& package)
{
    // its group is the package's, where the user may give it (as a member)
    if (fchown(fd, geteuid() == 0 ? package.st_uid : static_cast<uid_t>(-1), package.st_gid) != 0 && geteuid() == 0)
        return false;
    if (fremovexattr(fd, kAccessListAttribute) != 0 && errno != ENODATA && errno != ENOTSUP)
        return false;
    return fchmod(fd, LockFileMode(package)) == 0;
}

// Puts a sound lock file in place of whatever stands at its name, in one
// rename: a new file is made under a name of its own, given its rights and
// renamed over the old one.
bool ReplaceLockFile(int directory, const struct stat& package, std::string& error)
{
    unsigned char random[6];
    char name[64];
    if (!RandomBytes(random, sizeof(random)))
    {
        error = "the system's random source can't be read";
        return false;
    }
    std::snprintf(name, sizeof(name), "%s%02x%02x%02x%02x%02x%02x", kLockTemporaryPrefix, random[0], random[1],
                  random[2], random[3], random[4], random[5]);
    const int fd = openat(directory, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockOwnerMode);
    if (fd < 0)
    {
        error = std::strerror(errno);
        return false;
    }
    const bool sound = MakeLockFileSound(fd, package);
    const int saved = errno;
    close(fd);
    if (sound && renameat(directory, name, directory, QU_LOCK_FILE_NAME) == 0)
        return true;
    error = std::strerror(sound ? errno : saved);
    unlinkat(directory, name, 0);
    return false;
}

// The process that holds a lock on the file that conflicts with a write
// lock: 0 when it is outside this system's view (another pid namespace),
// kUntold when the lock names none (an open file description's lock),
// kNoHolder when there is no such lock.
constexpr long kUntold = -1;
constexpr long kNoHolder = -2;
long WriteLockHolder(int fd)
{
    struct flock range = WholeFile(F_WRLCK);
    if (fcntl(fd, F_GETLK, &range) != 0 || range.l_type == F_UNLCK)
        return kNoHolder;
    return range.l_pid >= 0 ? static_cast<long>(range.l_pid) : kUntold;
}

} // namespace

LockHandle TakeDirectoryLock(const std::string& directory, bool& busy, long& holder, std::string& error)
{
    busy = false;
    holder = 0;
    const std::string lockFile = JoinPath(directory, QU_LOCK_FILE_NAME);
    const int package = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat packageInfo
    {
    };
    if (package < 0 || fstat(package, &packageInfo) != 0)
    {
        error = "cannot open the package directory " + directory + ": " + std::strerror(errno);
        if (package >= 0)
            close(package);
        return kNoLock;
    }
    int locked = -1;
    for (int round = 0; locked < 0 && error.empty() && !busy && round < kLockRounds; ++round)
    {
        // O_NONBLOCK: a FIFO planted at the name is opened without waiting,
        // then replaced as no regular file
        const int fd = openat(package, QU_LOCK_FILE_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              LockFileMode(packageInfo));
        struct stat file
        {
        };
        // a file that this user may not open, in a directory that they may
        // write, is no run's of theirs: it is replaced as unsound
        const int opening = fd < 0 ? errno : 0;
        const bool denied = opening == EACCES && faccessat(package, ".", W_OK | X_OK, AT_EACCESS) == 0;
        if (fd < 0 && !denied && opening != ELOOP && opening != EISDIR && opening != ENXIO)
        {
            error = "cannot open the lock file " + lockFile + " for writing: " + std::strerror(opening);
            break;
        }
        std::string unsound = denied ? "may not be opened by you" : fd < 0 ? "is no regular file" : std::string();
        if (fd >= 0 && fstat(fd, &file) != 0)
            unsound = std::strerror(errno);
        else if (fd >= 0)
            unsound = UnsoundLockFile(fd, file, packageInfo);
        // a file that someone holds is a writer's run however it was made:
        // it is neither changed nor replaced under them
        if (!unsound.empty() && fd >= 0 && S_ISREG(file.st_mode) && (holder = WriteLockHolder(fd)) != kNoHolder)
        {
            close(fd);
            busy = true;
            break;
        }
        holder = 0;
        // one of this run's user's own, whole and alone, is set right in place
        if (!unsound.empty() && fd >= 0 && S_ISREG(file.st_mode) && file.st_nlink == 1 &&
            (file.st_uid == geteuid() || geteuid() == 0) && MakeLockFileSound(fd, packageInfo) && fstat(fd, &file) == 0)
            unsound = UnsoundLockFile(fd, file, packageInfo);
        if (!unsound.empty())
        {
            if (fd >= 0)
                close(fd);
            std::string why;
            if (!ReplaceLockFile(package, packageInfo, why))
                error = "the lock file " + lockFile + " " + unsound + ", and can't be replaced: " + why +
                        "; remove it, then run again";
            continue;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        struct flock range = WholeFile(F_WRLCK);
        if (fcntl(fd, F_SETLK, &range) != 0)
        {
            const int failure = errno;
            holder = failure == EAGAIN || failure == EACCES ? WriteLockHolder(fd) : kNoHolder;
            close(fd);
            // a holder that let go meanwhile leaves the lock to be taken
            busy = holder != kNoHolder;
            if (!busy && failure != EAGAIN && failure != EACCES)
                error = "cannot lock " + lockFile + ": " + std::strerror(failure);
            holder = busy ? holder : 0;
            continue;
        }
        // the name may have been given to another file meanwhile: then the
        // lock taken keeps no other run out
        struct stat named
        {
        };
        if (fstatat(package, QU_LOCK_FILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == file.st_dev &&
            named.st_ino == file.st_ino)
            locked = fd;
        else
            close(fd);
    }
    close(package);
    if (locked < 0 && error.empty() && !busy)
        error = "cannot lock " + lockFile + ": its name was given to another file " + std::to_string(kLockRounds) +
                " times while it was taken";
    return locked < 0 ? kNoLock : locked;
}

void ReleaseDirectoryLock(LockHandle lock)
{
    if (lock != kNoLock)
        close(static_cast<int>(lock));
}

long DirectoryLockHolder(const std::string& directory)
{
    const int fd = open(JoinPath(directory, QU_LOCK_FILE_NAME).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat info
    {
    };
    const long holder = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? WriteLockHolder(fd) : kNoHolder;
    close(fd);
    return std::max(holder, 0L);
}

namespace
{

// The real user of a process, as /proc/<pid>/status tells it; -1 when it
// can't be read.
long RealUser(long pid)
{
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (status == nullptr)
        return -1;
    long user = -1;
    char line[256];
    while (user < 0 && std::fgets(line, sizeof(line), status) != nullptr)
    {
        // "Uid:\treal\teffective\tsaved\tfile"
        long ids[4];
        if (std::sscanf(line, "Uid: %ld %ld %ld %ld", &ids[0], &ids[1], &ids[2], &ids[3]) == 4)
            user = ids[0];
    }
    std::fclose(status);
    return user;
}

} // namespace

long FileLockHolder(const std::string& path)
{
    // the file's identity from its metadata; its contents are never read
    struct stat file;
    if (lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode))
        return 0;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr)
        return 0;
    long holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof(line), locks) != nullptr)
    {
        // "1: FLOCK ADVISORY WRITE 4242 08:01:131 0 EOF"; a waiter's line
        // ("1: -> FLOCK ...") holds nothing and does not scan
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned deviceMajor = 0, deviceMinor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &deviceMajor,
                        &deviceMinor, &inode) != 7 ||
            pid <= 0 || pid == static_cast<long>(getpid()))
            continue;
        if (deviceMajor == major(file.st_dev) && deviceMinor == minor(file.st_dev) &&
            inode == static_cast<unsigned long long>(file.st_ino))
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}

std::string ProcessName(long pid)
{
    FILE* comm = pid > 0 ? std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re") : nullptr;
    if (comm == nullptr)
        return {};
    char name[64] = {};
    const bool read = std::fgets(name, sizeof(name), comm) != nullptr;
    std::fclose(comm);
    std::string text = read ? name : "";
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

std::string ProcessUserName(long pid)
{
    const long user = pid > 0 ? RealUser(pid) : -1;
    if (user < 0)
        return {};
    // the real user, who started it; its name, or its number without one
    const passwd* entry = getpwuid(static_cast<uid_t>(user));
    return entry != nullptr ? std::string(entry->pw_name) : "uid " + std::to_string(user);
}

namespace
{

// The system's own directory of the tool's settings.
constexpr const char* kSettingsDirectory = "/etc/quarvel-upgrade";
constexpr const char* kTrustedKeysFolder = "trusted-keys";

// Why a run as root may not trust the entry that fd holds (info, its
// status): another user than root or the user who ran sudo owns it, or
// others may write it (its group too, unless that is root's), by its mode
// bits or by its access list, as for a package's entries.
std::string WhyNotTrusted(int fd, const struct stat& info)
{
    uid_t sudoUser = 0;
    const char* sudo = std::getenv("SUDO_UID");
    if (sudo != nullptr && sudo[0] != '\0')
        sudoUser = static_cast<uid_t>(std::strtoul(sudo, nullptr, 10));
    if (info.st_uid != 0 && info.st_uid != sudoUser)
        return "belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    if ((info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0))
        return "may be written by other users (mode " + OctalMode(info.st_mode) + ")";
    const std::string writer = OtherWriterOf(fd, info);
    return writer.empty() ? std::string() : "may be written by " + writer;
}

bool ReadOpenFile(int fd, size_t cap, std::string& bytes, bool& tooLarge)
{
    bytes.clear();
    tooLarge = false;
    std::vector<char> buffer(kCopyChunk);
    for (;;)
    {
        const size_t want = std::min(buffer.size(), cap + 1 - bytes.size());
        const ssize_t got = read(fd, buffer.data(), want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        bytes.append(buffer.data(), static_cast<size_t>(got));
        if (bytes.size() > cap)
        {
            tooLarge = true;
            bytes.clear();
            return true;
        }
    }
}

} // namespace

bool ReadFileAtMost(const std::string& path, size_t cap, std::string& bytes, bool& tooLarge, std::string& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info
    {
    };
    bool read = fd >= 0 && fstat(fd, &info) == 0;
    if (read && !S_ISREG(info.st_mode))
    {
        error = path + " is not a regular file";
        close(fd);
        return false;
    }
    read = read && ReadOpenFile(fd, cap, bytes, tooLarge);
    if (!read)
        error = path + ": " + std::strerror(errno);
    if (fd >= 0)
        close(fd);
    return read;
}

std::string TrustedKeysDirectory()
{
    return JoinPath(kSettingsDirectory, kTrustedKeysFolder);
}

bool ReadTrustedFile(const std::string& path, size_t cap, std::string& bytes, std::string& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info
    {
    };
    if (fd < 0 || fstat(fd, &info) != 0)
    {
        error = path + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    std::string why = S_ISREG(info.st_mode) ? std::string() : "is not a regular file";
    if (why.empty() && geteuid() == 0)
    {
        why = WhyNotTrusted(fd, info);
        const size_t slash = path.find_last_of('/');
        const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const int held = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat above
        {
        };
        // in a sticky directory (/tmp) no other user can replace root's file
        if (why.empty() && held >= 0 && fstat(held, &above) == 0 && (above.st_mode & S_ISVTX) == 0 &&
            !WhyNotTrusted(held, above).empty())
            why = "is in " + directory + ", which " + WhyNotTrusted(held, above);
        if (held >= 0)
            close(held);
        if (!why.empty())
            why += ", and a run as root trusts no key that others may change; make it root's, writable by root "
                   "alone";
    }
    bool tooLarge = false;
    const bool read = why.empty() && ReadOpenFile(fd, cap, bytes, tooLarge);
    if (!why.empty())
        error = path + " " + why;
    else if (!read)
        error = path + ": " + std::strerror(errno);
    else if (tooLarge)
        error = path + " is larger than " + std::to_string(cap) + " bytes, which no key file is";
    close(fd);
    return read && !tooLarge;
}

} // namespace host::platform
