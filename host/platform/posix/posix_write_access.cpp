#include "platform/write_access.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace host::platform
{

WriteAccess DirectoryWriteAccess(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return WriteAccess::kMissing;
    // creating an entry takes both write and search rights
    if (access(path.c_str(), W_OK | X_OK) == 0)
        return WriteAccess::kWritable;
    return errno == EROFS ? WriteAccess::kReadOnlyFileSystem : WriteAccess::kNotWritable;
}

} // namespace host::platform
