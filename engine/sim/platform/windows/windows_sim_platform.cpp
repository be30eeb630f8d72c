// The simulated engine's platform calls on Windows (sim_platform.h).
#include "sim_platform.h"

#include <XnOS.h>

#include <cstring>
#include <process.h>

namespace sim::detail::platform
{

namespace
{

// An engine's exception as an engine built with Visual C++ throws one: the
// structured exception of Visual C++'s code (the bytes "msc" after 0xE0).
// Only a test's fault raises it.
constexpr DWORD kVisualCppExceptionCode = 0xE06D7363;

HANDLE OsHandle(intptr_t fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(static_cast<int>(fd)));
}

} // namespace

// An image to read, by the path the library gives.
int OpenImage(const char* path, int flags)
{
    return ::_open(path, flags);
}
// Neither a drive's ("C:\\") nor a share's ("\\\\server").
bool IsRelativePath(const std::string& path)
{
    const bool drive = path.size() >= 3 && path[1] == ':' && std::strchr(kPathSeparators, path[2]) != nullptr;
    const bool share = path.size() >= 2 && std::strchr(kPathSeparators, path[0]) != nullptr &&
                       std::strchr(kPathSeparators, path[1]) != nullptr;
    return !drive && !share;
}
bool CurrentDirectory(char* path, size_t size)
{
    return ::_getcwd(path, static_cast<int>(size)) != nullptr;
}
void SetEnvironment(const char* name, const std::string& value)
{
    ::_putenv_s(name, value.c_str());
}
int SyncFile(int fd)
{
    return ::_commit(fd);
}
// The file keeps the attributes it was created with.
int KeepFileReadable(int)
{
    return 0;
}
long ThisProcess()
{
    return static_cast<long>(::GetCurrentProcessId());
}
[[noreturn]] void RaiseEngineException()
{
    ::RaiseException(kVisualCppExceptionCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    std::abort(); // a non-continuable exception never returns
}

// The lock covers the file's first byte, the same range for every taker.
// Locks of other handles are in the way of an exclusive lock, and
// exclusive ones of a shared lock; a lock of this handle in the other mode
// is converted by letting go of it first, as flock does.
XnStatus LockWithoutWaiting(intptr_t fd, bool exclusive, XnStatus heldStatus)
{
    const HANDLE file = OsHandle(fd);
    OVERLAPPED range = {};
    ::UnlockFileEx(file, 0, 1, 0, &range);
    range = {};
    const DWORD mode = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (::LockFileEx(file, mode, 0, 1, 0, &range))
        return XN_STATUS_OK;
    if (::GetLastError() == ERROR_LOCK_VIOLATION)
        return heldStatus;
    return XN_STATUS_OS_FILE_OPEN_FAILED;
}

// Lets go of the lock before its handle is closed: the system drops a lock
// left at close only after a delay of its own.
void Unlock(intptr_t fd)
{
    OVERLAPPED range = {};
    ::UnlockFileEx(OsHandle(fd), 0, 1, 0, &range);
}

// The key under which this process keeps its hold of the file name in
// folder, before it is opened and once it is: a Windows folder in use can't
// be renamed, so its path names the file.
std::string FileKey(const Folder& folder, const std::string& name)
{
    return folder.Path(name);
}
std::string OpenedFileKey(intptr_t, const std::string& key)
{
    return key;
}

} // namespace sim::detail::platform
