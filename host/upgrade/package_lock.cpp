#include "upgrade/package_lock.h"

#include "library/session.h"
#include "platform/write_access.h"

namespace host
{

PackageLock::~PackageLock()
{
    platform::ReleaseDirectoryLock(lock_);
}

bool PackageLock::Take(const std::string& directory, bool& busy, std::string& error)
{
    long holder = 0;
    lock_ = platform::TakeDirectoryLock(directory, busy, holder, error);
    if (lock_ != platform::kNoLock)
        return true;
    if (busy)
        error = Running(directory, holder);
    return false;
}

std::string PackageLock::Running(const std::string& directory, long holder)
{
    std::string process;
    if (holder > 0)
    {
        const std::string user = platform::ProcessUserName(holder);
        process = " (process " + std::to_string(holder) + (user.empty() ? std::string() : ", user " + user) + ")";
    }
    else if (holder == 0)
    {
        // the lock is a process's own and goes with it: one that this
        // system's process list does not show runs in another container
        process = " (by a process that can't be seen from here, in another container or pid namespace)";
    }
    return "an upgrade is running in " + directory + process + "; wait for it to end, then run again";
}

bool LockPackage(PackageLock& lock, Outcome& failed)
{
    bool busy = false;
    std::string error;
    const std::string directory = CurrentDirectory();
    if (!lock.Take(directory, busy, error))
    {
        // the lock file is made in the package: a user who may not write it
        // can't run there (even where its ULog lets them write the log)
        if (!busy && platform::DirectoryWriteAccess(".") == platform::WriteAccess::kNotWritable)
        {
            failed =
                Outcome::Failed(kExitLogUnwritable,
                                directory + " is not writable by you; the package's lock file " + QU_LOCK_FILE_NAME +
                                    " is made there; run as its owner or as root; nothing was done");
            return false;
        }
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
