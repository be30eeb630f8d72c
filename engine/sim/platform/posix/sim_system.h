// What the simulated engine's code is built with on POSIX (sim_platform.h):
// the flags of its file opens, its path separators and its folder.
#pragma once

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace sim::detail::platform
{

// Never inherited across exec; non-blocking, so that a FIFO opens at once
// rather than waiting for a writer (a regular file reads the same either way).
constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK;
// A file that the engine creates or writes beside the sensor (its lock, its
// flash folder) is never reached through a link: whoever may change the
// package would choose where a run as root writes.
constexpr int kNoFollow = O_NOFOLLOW;
constexpr const char* kPathSeparators = "/";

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

} // namespace sim::detail::platform
