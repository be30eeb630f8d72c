// The hold of this process on a sensor file: a lock on the lock file beside
// it, which the system drops when the process dies, so a killed host never
// leaves the sensor held, and which a forked child never carries. The
// platform's part is in sim_platform.h and the functions at the top;
// SensorHold itself is written in their terms.
//
// The lock belongs to the process, not to a descriptor: two holds of one
// process would not keep each other out, and closing any descriptor of the
// file would end both. So the process keeps one descriptor for each lock
// file, shared by its holds, and keeps its own holds apart itself.
#include "sim_engine.h"
#include "sim_platform.h"

#include <map>
#include <mutex>
#include <vector>

namespace sim::detail
{

namespace
{

// A lock file that this process holds: its descriptor, how many holds
// share it, whether one of them holds it exclusively, and the process that
// took it (a forked child's copy of this table is its parent's, not its own).
struct HeldFile
{
    intptr_t handle = -1;
    int holds = 0;
    bool exclusive = false;
    long owner = 0;
    // descriptors of the same file opened while it was held, closed with it
    std::vector<intptr_t> spare;
};

std::mutex heldMutex;

std::map<std::string, HeldFile>& HeldFiles()
{
    static std::map<std::string, HeldFile> files;
    return files;
}

long ThisProcess()
{
    return platform::ThisProcess();
}

// The lock file opened for reading and writing, and created when it is
// missing, as the package's lock file is: for the folder's owner, open to
// no one who may not write the folder (a reader's lock on a file that they
// could open would keep every writer's run out). Non-blocking, so that
// something other than a file at its place is never waited on; never
// through a link, which would have root create the file where it leads.
XnStatus OpenLockFile(const platform::Folder& folder, const std::string& name, intptr_t& handle)
{
    const int fd =
        folder.OpenFile(name, O_RDWR | O_CREAT | platform::kOpenFlags | platform::kNoFollow, folder.PrivateFileMode());
    if (fd < 0)
        return XN_STATUS_OS_FILE_OPEN_FAILED;
    folder.SettleMadeFile(fd);
    handle = fd;
    return XN_STATUS_OK;
}

XnStatus LockWithoutWaiting(intptr_t handle, bool exclusive)
{
    return platform::LockWithoutWaiting(handle, exclusive, kStatusSensorHeld);
}

void CloseLockFile(intptr_t handle)
{
    platform::Unlock(handle);
    ::close(static_cast<int>(handle));
}

// The table as a forked child inherited it names its parent's holds, which
// this process does not have: their descriptors close (the parent's locks
// stay) and the table starts empty.
void ForgetInheritedHolds()
{
    auto& files = HeldFiles();
    for (auto it = files.begin(); it != files.end();)
    {
        if (it->second.owner == ThisProcess())
        {
            ++it;
            continue;
        }
        ::close(static_cast<int>(it->second.handle));
        for (intptr_t spare : it->second.spare)
            ::close(static_cast<int>(spare));
        it = files.erase(it);
    }
}

} // namespace

XnStatus SensorHold::Take(const platform::Folder& folder, const std::string& name, bool exclusive)
{
    const std::lock_guard<std::mutex> guard(heldMutex);
    ForgetInheritedHolds();
    // A hold inherited through a fork is the parent's, not this process's.
    if (Held() && owner_ != ThisProcess())
        handle_ = kNoHandle;
    auto& files = HeldFiles();
    std::string key = platform::FileKey(folder, name);
    auto held = key.empty() ? files.end() : files.find(key);
    if (Held() && key == key_ && held != files.end())
    {
        // This hold's own file: only the mode changes, when no other hold of
        // this process and no other process stands in the way.
        if (exclusive == exclusive_)
            return XN_STATUS_OK;
        if (exclusive && held->second.holds > 1)
            return kStatusSensorHeld;
        XnStatus status = LockWithoutWaiting(handle_, exclusive);
        if (status == XN_STATUS_OK)
            exclusive_ = held->second.exclusive = exclusive;
        // A refused change may have let go of the old mode (Windows converts
        // by unlocking first): take that back, or hold nothing rather than pretend.
        else if (LockWithoutWaiting(handle_, exclusive_) != XN_STATUS_OK)
            ReleaseLocked();
        return status;
    }
    if (held == files.end())
    {
        intptr_t handle = kNoHandle;
        XnStatus status = OpenLockFile(folder, name, handle);
        if (status != XN_STATUS_OK)
            return status;
        key = platform::OpenedFileKey(handle, key);
        held = files.find(key);
        if (held != files.end())
            // A file of this process's holds came to the name in between:
            // closing this descriptor now would end their lock.
            held->second.spare.push_back(handle);
        else
        {
            status = LockWithoutWaiting(handle, exclusive);
            if (status != XN_STATUS_OK)
            {
                // this process holds nothing of that file: the close ends no lock
                CloseLockFile(handle);
                return status;
            }
            ReleaseLocked();
            HeldFile file;
            file.handle = handle;
            file.holds = 1;
            file.exclusive = exclusive;
            file.owner = ThisProcess();
            files.emplace(key, std::move(file));
            handle_ = handle;
            key_ = key;
            exclusive_ = exclusive;
            owner_ = ThisProcess();
            return XN_STATUS_OK;
        }
    }
    // Another hold of this process has the file: two shared holds stand
    // together, an exclusive one stands alone.
    if (exclusive || held->second.exclusive)
        return kStatusSensorHeld;
    const intptr_t handle = held->second.handle;
    if (!(Held() && key == key_))
    {
        ReleaseLocked();
        ++held->second.holds;
    }
    handle_ = handle;
    key_ = key;
    exclusive_ = false;
    owner_ = ThisProcess();
    return XN_STATUS_OK;
}

SensorHold::SensorHold(SensorHold&& other) noexcept
    : handle_(other.handle_), key_(std::move(other.key_)), exclusive_(other.exclusive_), owner_(other.owner_)
{
    other.handle_ = kNoHandle;
}

SensorHold& SensorHold::operator=(SensorHold&& other) noexcept
{
    if (this != &other)
    {
        Release();
        handle_ = other.handle_;
        key_ = std::move(other.key_);
        exclusive_ = other.exclusive_;
        owner_ = other.owner_;
        other.handle_ = kNoHandle;
    }
    return *this;
}

void SensorHold::Release()
{
    const std::lock_guard<std::mutex> guard(heldMutex);
    ReleaseLocked();
}

void SensorHold::ReleaseLocked()
{
    if (!Held())
        return;
    handle_ = kNoHandle;
    // a hold inherited through a fork has nothing of this process to let go
    ForgetInheritedHolds();
    auto& files = HeldFiles();
    const auto held = files.find(key_);
    if (owner_ != ThisProcess() || held == files.end())
        return;
    if (exclusive_)
        held->second.exclusive = false;
    if (--held->second.holds > 0)
        return;
    CloseLockFile(held->second.handle);
    for (intptr_t spare : held->second.spare)
        ::close(static_cast<int>(spare));
    files.erase(held);
}

} // namespace sim::detail
