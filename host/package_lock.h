// One upgrade of a package at a time: the tool holds a lock on the package
// directory for its whole run, rehearsal and verification included. The
// system drops it when the process ends, however it ends.
#pragma once

#include <string>

#include "host_platform.h"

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
    // another process holds it, or error set when the directory can't be
    // opened.
    bool Take(const std::string& directory, bool& busy, std::string& error);

private:
    platform::LockHandle lock_ = platform::kNoLock;
};

} // namespace host
