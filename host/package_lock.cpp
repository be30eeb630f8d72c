/*
 * Ties the platform's directory lock to an object's lifetime: Take keeps the handle, the
 * destructor releases it.
 */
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
    // Otherwise error stays as TakeDirectoryLock left it.
    if (busy)
    {
        // 0 when the holder can't be told; the message then names no process.
        const long holder = platform::DirectoryLockHolder(directory);
        error = "an upgrade is running in " + directory +
                (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
                "; wait for it to end, then run again";
    }
    return false;
}

} // namespace host
