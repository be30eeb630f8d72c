// The hold of this process on a sensor file: a lock on the lock file beside
// it, which the system drops when the process dies, so a killed host never
// leaves the sensor held. The platform's part is in sim_platform.h and the
// functions at the top; SensorHold itself is written in their terms.
#include "sim_engine.h"
#include "sim_platform.h"

namespace sim::detail
{

namespace
{

// The lock file opened, and created when it is missing; read-only where it
// can't be created or written, as a lock needs neither. Non-blocking, so
// that something other than a file at its place is never waited on; never
// through a link, which would have root create the file where it leads.
XnStatus OpenLockFile(const platform::Folder& folder, const std::string& name, intptr_t& handle)
{
    int fd = folder.OpenFile(name, O_RDWR | O_CREAT | platform::kOpenFlags | platform::kNoFollow, 0644);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = folder.OpenFile(name, O_RDONLY | platform::kOpenFlags | platform::kNoFollow);
    if (fd < 0)
        return XN_STATUS_OS_FILE_OPEN_FAILED;
    handle = fd;
    return XN_STATUS_OK;
}

XnStatus LockWithoutWaiting(intptr_t handle, bool exclusive)
{
    return platform::LockWithoutWaiting(handle, exclusive, kStatusSensorHeld);
}

// Lets go of the lock and closes the file (see platform::Unlock): a
// descriptor that a forked process inherited closes without touching the
// lock of the process it came from.
void CloseLockFile(intptr_t handle)
{
    platform::Unlock(handle);
    ::close(static_cast<int>(handle));
}

long ThisProcess()
{
    return platform::ThisProcess();
}

} // namespace

XnStatus SensorHold::Take(const platform::Folder& folder, const std::string& name, bool exclusive)
{
    // A hold inherited through a fork is the parent's, not this process's.
    if (Held() && owner_ != ThisProcess())
        Release();
    intptr_t handle = kNoHandle;
    XnStatus status = OpenLockFile(folder, name, handle);
    if (status != XN_STATUS_OK)
        return status;
    if (Held() && platform::SameFile(handle, handle_))
    {
        // A second lock of this process on another description of the same
        // file would stand in the way of the first: the held one changes mode.
        CloseLockFile(handle);
        if (exclusive == exclusive_)
            return XN_STATUS_OK;
        status = LockWithoutWaiting(handle_, exclusive);
        if (status == XN_STATUS_OK)
            exclusive_ = exclusive;
        // A refused change may have let go of the old mode (flock converts by
        // unlocking first): take that back, or hold nothing rather than pretend.
        else if (LockWithoutWaiting(handle_, exclusive_) != XN_STATUS_OK)
            Release();
        return status;
    }
    status = LockWithoutWaiting(handle, exclusive);
    if (status != XN_STATUS_OK)
    {
        CloseLockFile(handle);
        return status;
    }
    Release();
    handle_ = handle;
    exclusive_ = exclusive;
    owner_ = ThisProcess();
    return XN_STATUS_OK;
}

SensorHold::SensorHold(SensorHold&& other) noexcept
    : handle_(other.handle_), exclusive_(other.exclusive_), owner_(other.owner_)
{
    other.handle_ = kNoHandle;
}

SensorHold& SensorHold::operator=(SensorHold&& other) noexcept
{
    if (this != &other)
    {
        Release();
        handle_ = other.handle_;
        exclusive_ = other.exclusive_;
        owner_ = other.owner_;
        other.handle_ = kNoHandle;
    }
    return *this;
}

void SensorHold::Release()
{
    if (!Held())
        return;
    CloseLockFile(handle_);
    handle_ = kNoHandle;
}

} // namespace sim::detail
