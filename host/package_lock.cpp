#include "package_lock.h"

namespace host
{

PackageLock::~PackageLock()
{
    platform::ReleaseDirectoryLock(lock_);
}

bool PackageLock::Take(const std::string& directory, bool& busy, std::string& error)
{
    lock_ = platform::TakeDirectoryLock(directory, busy, error);
    if (lock_ != platform::kNoLock)
        return true;
    if (busy)
        error = "another quarvel-upgrade is running in the package directory " + directory +
                "; wait for it to end, then run again";
    return false;
}

} // namespace host
