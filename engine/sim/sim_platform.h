// Everything of the simulated engine that differs between POSIX and Windows:
// the flags of its file opens, directories, flushing, replacing a file, the
// lock of the sensor hold and the process id. The rest of the engine is
// written in these terms and in the descriptor calls (read, write, close,
// fstat) that both platforms' C runtimes have.
#pragma once

#include <XnStatus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#if defined(_WIN32)
#  include <direct.h>
#  include <io.h>
#  include <process.h>
#  include <windows.h>
#else
#  include <sys/file.h>
#  include <unistd.h>
#endif

namespace sim::detail::platform
{

#if defined(_WIN32)

// Binary, never inherited by a child process. Windows has no FIFOs that a
// plain open could wait on, so nothing needs the non-blocking flag.
constexpr int kOpenFlags = _O_BINARY | _O_NOINHERIT;
// Either separator ends a directory in a Windows path.
constexpr const char* kPathSeparators = "\\/";

inline int MakeDirectory(const char* path) { return ::_mkdir(path); }
inline bool CurrentDirectory(char* path, size_t size) { return ::_getcwd(path, static_cast<int>(size)) != nullptr; }
inline void SetEnvironment(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }
inline int SyncFile(int fd) { return ::_commit(fd); }
// NTFS makes a rename durable with the file's own flush: there is no
// directory to flush.
inline void SyncDirectory(const std::string&) {}
// The C runtime's rename refuses to replace a file that exists.
inline int ReplaceFile(const char* from, const char* to)
{
    return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}
// The file keeps the attributes it was created with.
inline int KeepFileReadable(int) { return 0; }
inline long ThisProcess() { return static_cast<long>(::GetCurrentProcessId()); }
// An engine's exception as an engine built with Visual C++ throws one: the
// structured exception of Visual C++'s code (the bytes "msc" after 0xE0).
// Only a test's fault raises it.
constexpr DWORD kVisualCppExceptionCode = 0xE06D7363;
[[noreturn]] inline void RaiseEngineException()
{
    ::RaiseException(kVisualCppExceptionCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    std::abort(); // a non-continuable exception never returns
}

// The absolute form of path. The sensor files of Windows packages are
// copies, never links (a link needs a right that a user seldom has).
inline std::string ResolvedPath(const std::string& path)
{
    char* full = ::_fullpath(nullptr, path.c_str(), 0);
    if (full == nullptr)
        return path;
    const std::string resolved = full;
    std::free(full);
    return resolved;
}

inline HANDLE OsHandle(intptr_t fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(static_cast<int>(fd))); }

// The lock covers the file's first byte, the same range for every taker.
// Locks of other handles are in the way of an exclusive lock, and
// exclusive ones of a shared lock; a lock of this handle in the other mode
// is converted by letting go of it first, as flock does.
inline XnStatus LockWithoutWaiting(intptr_t fd, bool exclusive, XnStatus heldStatus)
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
inline void Unlock(intptr_t fd)
{
    OVERLAPPED range = {};
    ::UnlockFileEx(OsHandle(fd), 0, 1, 0, &range);
}

inline bool SameFile(intptr_t a, intptr_t b)
{
    BY_HANDLE_FILE_INFORMATION first, second;
    return ::GetFileInformationByHandle(OsHandle(a), &first) && ::GetFileInformationByHandle(OsHandle(b), &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

#else

// Never inherited across exec; non-blocking, so that a FIFO opens at once
// rather than waiting for a writer (a regular file reads the same either way).
constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK;
constexpr const char* kPathSeparators = "/";

inline int MakeDirectory(const char* path) { return ::mkdir(path, 0755); }
inline bool CurrentDirectory(char* path, size_t size) { return ::getcwd(path, size) != nullptr; }
inline void SetEnvironment(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
// The file that path leads to, every link followed; path itself when it
// leads nowhere.
inline std::string ResolvedPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    const std::string file = resolved;
    std::free(resolved);
    return file;
}
inline int SyncFile(int fd) { return ::fsync(fd); }
// The rename itself is durable only once the directory is flushed.
inline void SyncDirectory(const std::string& directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}
inline int ReplaceFile(const char* from, const char* to) { return ::rename(from, to); }
// mkstemp creates its file for the owner alone.
inline int KeepFileReadable(int fd) { return ::fchmod(fd, 0644); }
inline long ThisProcess() { return static_cast<long>(::getpid()); }
// An engine's exception, as a GCC-built engine throws one. Only a test's
// fault raises it.
[[noreturn]] inline void RaiseEngineException()
{
    throw std::runtime_error("simulated engine exception");
}

// Locks held through other descriptions of the file (other processes) are
// in the way of an exclusive lock, and exclusive ones of a shared lock.
// A lock of this description in the other mode is converted.
inline XnStatus LockWithoutWaiting(intptr_t fd, bool exclusive, XnStatus heldStatus)
{
    int result;
    do
        result = ::flock(static_cast<int>(fd), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return XN_STATUS_OK;
    if (errno == EWOULDBLOCK)
        return heldStatus;
    return XN_STATUS_OS_FILE_OPEN_FAILED;
}

// Closing the last descriptor of the description lets go of its lock at
// once; an explicit unlock would also end the lock of the process that a
// forked copy inherited the descriptor from.
inline void Unlock(intptr_t) {}

inline bool SameFile(intptr_t a, intptr_t b)
{
    struct stat first, second;
    return ::fstat(static_cast<int>(a), &first) == 0 && ::fstat(static_cast<int>(b), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

#endif

} // namespace sim::detail::platform
