// One upgrade of a package at a time: the tool holds the package's lock for
// its whole run, rehearsal and verification included (see
// platform::TakeDirectoryLock). Only a user who may write the package can
// take it, and the system drops it when the process ends, however it ends.
#pragma once

#include <string>

#include "command_context.h"
#include "platform/host_platform.h"

namespace host
{

class PackageLock
{
public:
    PackageLock() = default;
    ~PackageLock();
    PackageLock(const PackageLock&) = delete;
    PackageLock& operator=(const PackageLock&) = delete;

    // Takes the lock on directory without waiting. False, with busy set when
    // another process holds it (error then names it), or error set when the
    // lock can't be taken.
    bool Take(const std::string& directory, bool& busy, std::string& error);

private:
    // The refusal's text, naming the holder's process and its user.
    static std::string Running(const std::string& directory, long holder);

    platform::LockHandle lock_ = platform::kNoLock;
};

// The package lock of the current directory, which every command that opens
// the sensor holds for its whole run: a check beside an upgrade would share
// its log file and its sensor. Then, for a run as root, the log folder: one
// that another user could lead elsewhere is refused. False, with the outcome
// set (exit 16 when another run holds the lock, 14 for the log folder), when
// the run must not go on; nothing was done then.
bool LockPackage(PackageLock& lock, Outcome& failed);

} // namespace host
