#include "upgrade/package_lock.h"

#include "library/session.h"

namespace host
{

PackageLock::~PackageLock()
{
    platform::ReleaseUserLock(userLock_, userLockFile_);
    platform::ReleaseDirectoryLock(lock_);
}

bool PackageLock::Take(const std::string& directory, bool& busy, std::string& error)
{
    lock_ = platform::TakeDirectoryLock(directory, busy, error);
    if (lock_ == platform::kNoLock)
    {
        if (!busy)
            return false;
        // a holder who may not write the package can't be a run of the tool
        // (its log could not be written): its lock is passed over, and the
        // user's own lock below keeps this run apart from the user's others
        const long holder = platform::DirectoryLockHolder(directory);
        if (platform::LockHolderMayWrite(holder, directory))
        {
            error = Running(directory, holder);
            return false;
        }
        busy = false;
    }
    long holder = 0;
    userLock_ = platform::TakeUserLock(directory, userLockFile_, busy, holder, error);
    if (userLock_ != platform::kNoLock)
        return true;
    if (busy)
    {
        error = Running(directory, holder);
        return false;
    }
    // without a private directory the directory lock alone keeps runs apart
    if (lock_ == platform::kNoLock)
        return false;
    error.clear();
    return true;
}

std::string PackageLock::Running(const std::string& directory, long holder)
{
    std::string process;
    if (holder > 0)
    {
        const std::string user = platform::ProcessUserName(holder);
        process = " (process " + std::to_string(holder) + (user.empty() ? std::string() : ", user " + user) + ")";
    }
    return "an upgrade is running in " + directory + process + "; wait for it to end, then run again";
}

bool LockPackage(PackageLock& lock, Outcome& failed)
{
    bool busy = false;
    std::string error;
    if (!lock.Take(CurrentDirectory(), busy, error))
    {
        failed = Outcome::Failed(busy ? kExitPackageBusy : kExitUsage, error + "; nothing was done");
        return false;
    }
    const std::string foreign = CheckLogFolder();
    if (foreign.empty())
        return true;
    failed = Outcome::Failed(kExitLogUnwritable, "refused to run as root: the log folder " + foreign +
                                                     "; make the link and its directory root's, or remove it; "
                                                     "nothing was done");
    return false;
}

} // namespace host
