#include "package_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host
{

PackageLock::~PackageLock()
{
    if (fd_ >= 0)
        close(fd_);
}

bool PackageLock::Take(const std::string& directory, bool& busy, std::string& error)
{
    busy = false;
    // the directory itself carries the lock: nothing is written into the package
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        error = "cannot open the package directory " + directory + ": " + std::strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        busy = errno == EWOULDBLOCK;
        error = busy ? "another quarvel-upgrade is running in the package directory " + directory +
                           "; wait for it to end, then run again"
                     : "cannot lock the package directory " + directory + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

} // namespace host
