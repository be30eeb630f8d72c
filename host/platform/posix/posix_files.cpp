// The tool's system calls on Linux for files, directories and the package
// lock (see host_platform.h).
#include "platform/host_platform.h"
#include "platform/posix/posix_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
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

bool CopyFileBytes(int from, int to)
{
    // in the kernel where it can, else through a buffer
    for (;;)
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
    struct open_how how{};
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
            std::string& error)
{
    const int source = OpenInPackage(shown);
    struct stat info{};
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
        const int target = openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
        identities.emplace_back(shown, IdentityOf(info));
        copied = target >= 0 && CopyFileBytes(source, target);
        if (!copied)
            error = shown + ": " + std::strerror(errno);
        if (target >= 0 && close(target) != 0 && copied)
        {
            copied = false;
            error = shown + ": " + std::strerror(errno);
        }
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
                copied = CopyAt(target, names[i], shown + "/" + names[i], depth + 1, identities, error);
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

bool PrivateDirectory(std::string& path, std::string& error)
{
    path = JoinPath(TemporaryDirectory(), kPrivateDirectoryPrefix + std::to_string(geteuid()));
    if (mkdir(path.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST)
    {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // checked on the entry itself: another user may have made it first
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info{};
    if (fd < 0 || fstat(fd, &info) != 0)
    {
        error = path + (errno == ELOOP || errno == ENOTDIR ? " is not a directory of its own (a link or a file)"
                                                             : std::string(": ") + std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    if (info.st_uid != geteuid())
        error = path + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    else if ((info.st_mode & kOthersModeBits) != 0)
        error = path + " may be written or read by other users (mode " + OctalMode(info.st_mode) + ")";
    else
        return true;
    return false;
}

bool CopyIntoDirectory(const std::string& name, const std::string& directory, FileIdentities& identities,
                       std::string& error)
{
    const int to = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (to < 0)
    {
        error = directory + ": " + std::strerror(errno);
        return false;
    }
    const bool copied = CopyAt(to, name, name, 0, identities, error);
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

bool RemoveUnlockedScratch(const std::string& directory, long)
{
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
    struct stat info{};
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

LockHandle TakeDirectoryLock(const std::string& directory, bool& busy, std::string& error)
{
    busy = false;
    // the directory itself carries the lock: nothing is written into the package
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        error = "cannot open the package directory " + directory + ": " + std::strerror(errno);
        return kNoLock;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        busy = errno == EWOULDBLOCK;
        if (!busy)
            error = "cannot lock the package directory " + directory + ": " + std::strerror(errno);
        close(fd);
        return kNoLock;
    }
    return fd;
}

void ReleaseDirectoryLock(LockHandle lock)
{
    if (lock != kNoLock)
        close(static_cast<int>(lock));
}

long DirectoryLockHolder(const std::string& directory)
{
    // the kernel lists every flock with its owner and the file's device
    // (major and minor in hex) and inode: "1: FLOCK ADVISORY WRITE 4242 08:01:131 0 EOF";
    // a waiter's line starts with "->" and is not the holder
    struct stat info;
    if (stat(directory.c_str(), &info) != 0)
        return 0;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr)
        return 0;
    long holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof(line), locks) != nullptr)
    {
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned deviceMajor = 0, deviceMinor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &deviceMajor,
                        &deviceMinor, &inode) == 7 &&
            std::strcmp(kind, "FLOCK") == 0 && deviceMajor == major(info.st_dev) && deviceMinor == minor(info.st_dev) &&
            inode == static_cast<unsigned long long>(info.st_ino) && pid > 0)
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}

namespace
{

// The access list's attribute: with it, the group bits are only a mask and
// a named user may write where the mode bits say none can.
constexpr const char* kAccessListAttribute = "system.posix_acl_access";
// Creating an entry in a directory takes both write and search rights.
constexpr mode_t kOwnerCreates = S_IWUSR | S_IXUSR;
constexpr mode_t kGroupCreates = S_IWGRP | S_IXGRP;
constexpr mode_t kOthersCreate = S_IWOTH | S_IXOTH;
constexpr const char* kUserLockPrefix = "package-";
constexpr const char* kUserLockSuffix = ".lock";

// The real ids of a process, as /proc/<pid>/status tells them.
struct ProcessRights
{
    long realUser = -1;
    long realGroup = -1;
    std::vector<long> groups;
};

bool ReadProcessRights(long pid, ProcessRights& rights)
{
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (status == nullptr)
        return false;
    // a line of any length: Groups may list many
    char* line = nullptr;
    size_t room = 0;
    while (getline(&line, &room, status) >= 0)
    {
        // "Uid:\treal\teffective\tsaved\tfile", the same for Gid
        long ids[4];
        if (std::sscanf(line, "Uid: %ld %ld %ld %ld", &ids[0], &ids[1], &ids[2], &ids[3]) == 4)
            rights.realUser = ids[0];
        else if (std::sscanf(line, "Gid: %ld %ld %ld %ld", &ids[0], &ids[1], &ids[2], &ids[3]) == 4)
            rights.realGroup = ids[0];
        else if (std::strncmp(line, "Groups:", 7) == 0)
        {
            char* next = line + 7;
            char* end = nullptr;
            for (long group = std::strtol(next, &end, 10); end != next; group = std::strtol(next, &end, 10))
            {
                rights.groups.push_back(group);
                next = end;
            }
        }
    }
    std::free(line);
    std::fclose(status);
    return rights.realUser >= 0 && rights.realGroup >= 0;
}

// Whether the process's real user and groups may create entries in the
// directory. The real ids, not the effective ones: the tool is no setuid
// program, so a run of it has the real ids of its user, while a process
// that took the lock and then started a setuid program waiting for input
// has an effective user it did not choose.
bool ProcessMayWrite(long pid, const struct stat& info, bool listed)
{
    ProcessRights rights;
    if (!ReadProcessRights(pid, rights))
        return true;
    if (rights.realUser == 0 || listed)
        return true;
    // the first class that fits decides, as the kernel checks it
    if (static_cast<uid_t>(rights.realUser) == info.st_uid)
        return (info.st_mode & kOwnerCreates) == kOwnerCreates;
    const bool member =
        static_cast<gid_t>(rights.realGroup) == info.st_gid ||
        std::find(rights.groups.begin(), rights.groups.end(), static_cast<long>(info.st_gid)) != rights.groups.end();
    if (member)
        return (info.st_mode & kGroupCreates) == kGroupCreates;
    return (info.st_mode & kOthersCreate) == kOthersCreate;
}

// The processes that hold a flock on the file with that identity, from
// what each of their descriptors tells (/proc/<pid>/fdinfo/<fd>, "lock:"
// lines): /proc/locks names the process that took the lock, which may have
// ended while another that shares the descriptor holds it on. Only the
// processes that this one may look into are seen.
std::vector<long> FlockHolders(const struct stat& info)
{
    std::vector<long> holders;
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return holders;
    while (const dirent* process = readdir(processes))
    {
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string fdinfo = "/proc/" + std::string(process->d_name) + "/fdinfo";
        DIR* descriptors = opendir(fdinfo.c_str());
        if (descriptors == nullptr)
            continue;
        bool holds = false;
        while (!holds && (process = readdir(descriptors)) != nullptr)
        {
            FILE* file = std::fopen((fdinfo + "/" + process->d_name).c_str(), "re");
            if (file == nullptr)
                continue;
            char line[256];
            while (!holds && std::fgets(line, sizeof(line), file) != nullptr)
            {
                char kind[16], mode[16], access[16];
                long taker = 0;
                unsigned deviceMajor = 0, deviceMinor = 0;
                unsigned long long inode = 0;
                holds = std::sscanf(line, "lock: %*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &taker,
                                    &deviceMajor, &deviceMinor, &inode) == 7 &&
                        std::strcmp(kind, "FLOCK") == 0 && deviceMajor == major(info.st_dev) &&
                        deviceMinor == minor(info.st_dev) && inode == static_cast<unsigned long long>(info.st_ino);
            }
            std::fclose(file);
        }
        closedir(descriptors);
        if (holds)
            holders.push_back(pid);
    }
    closedir(processes);
    return holders;
}

} // namespace

bool LockHolderMayWrite(long pid, const std::string& directory)
{
    struct stat info{};
    if (pid <= 0 || stat(directory.c_str(), &info) != 0)
        return true;
    // no list (ENODATA), or none possible on this file system (ENOTSUP)
    const bool listed =
        getxattr(directory.c_str(), kAccessListAttribute, nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP);
    std::vector<long> holders = FlockHolders(info);
    if (holders.empty())
        holders.push_back(pid);
    for (const long holder : holders)
        if (ProcessMayWrite(holder, info, listed))
            return true;
    return false;
}

std::string ProcessUserName(long pid)
{
    ProcessRights rights;
    if (pid <= 0 || !ReadProcessRights(pid, rights))
        return {};
    // the real user, who started it; its name, or its number without one
    const passwd* user = getpwuid(static_cast<uid_t>(rights.realUser));
    return user != nullptr ? std::string(user->pw_name) : "uid " + std::to_string(rights.realUser);
}

LockHandle TakeUserLock(const std::string& directory, std::string& lockFile, bool& busy, long& holder,
                        std::string& error)
{
    busy = false;
    holder = 0;
    struct stat package{};
    if (stat(directory.c_str(), &package) != 0)
    {
        error = "cannot open the package directory " + directory + ": " + std::strerror(errno);
        return kNoLock;
    }
    std::string base;
    if (!PrivateDirectory(base, error))
        return kNoLock;
    char name[64];
    std::snprintf(name, sizeof(name), "%s%llx-%llu%s", kUserLockPrefix, static_cast<unsigned long long>(package.st_dev),
                  static_cast<unsigned long long>(package.st_ino), kUserLockSuffix);
    lockFile = JoinPath(base, name);
    // the holder removes the file before it lets go: a lock taken on a file
    // that is no longer at its name is taken again on the new one
    for (;;)
    {
        const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
        if (fd < 0)
        {
            error = "cannot create " + lockFile + ": " + std::strerror(errno);
            return kNoLock;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            busy = errno == EWOULDBLOCK;
            if (busy)
                holder = DirectoryLockHolder(lockFile);
            else
                error = "cannot lock " + lockFile + ": " + std::strerror(errno);
            close(fd);
            return kNoLock;
        }
        struct stat held{}, named{};
        if (fstat(fd, &held) == 0 && lstat(lockFile.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        close(fd);
    }
}

void ReleaseUserLock(LockHandle lock, const std::string& lockFile)
{
    if (lock == kNoLock)
        return;
    unlink(lockFile.c_str());
    close(static_cast<int>(lock));
}

} // namespace host::platform
