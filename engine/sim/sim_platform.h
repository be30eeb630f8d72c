// Everything of the simulated engine that differs between POSIX and Windows,
// declared once: the flags of its file opens, directories, flushing, the
// lock of the sensor hold and the process id. platform/posix/ and
// platform/windows/ each implement it, with their system's open flags, path
// separators and folder (sim_system.h); the build compiles one of them. The
// rest of the engine is written in these terms and in the descriptor calls
// (read, write, close, fstat) that both platforms' C runtimes have.
#pragma once

#include <XnStatus.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include "sim_system.h"

namespace sim::detail::platform
{

// An image to read, by the path the library gives.
int OpenImage(const char* path, int flags);
// True when path is relative to the current directory.
bool IsRelativePath(const std::string& path);
bool CurrentDirectory(char* path, size_t size);
void SetEnvironment(const char* name, const std::string& value);
int SyncFile(int fd);
// Makes a file that the engine created readable by every user (0644),
// where the system has such modes.
int KeepFileReadable(int fd);
long ThisProcess();
// An engine's exception, as an engine of the system's compiler throws one.
// Only a test's fault raises it.
[[noreturn]] void RaiseEngineException();

// Takes the lock of the sensor hold on fd, shared or exclusive, without
// waiting: XN_STATUS_OK when taken, heldStatus when another holder is in
// the way, XN_STATUS_OS_FILE_OPEN_FAILED when it can't be taken at all.
XnStatus LockWithoutWaiting(intptr_t fd, bool exclusive, XnStatus heldStatus);
// Lets go of the lock before fd is closed.
void Unlock(intptr_t fd);

// The key under which this process keeps its hold of the file name in
// folder, before it is opened, and of the file opened as fd, given the key
// found before.
std::string FileKey(const Folder& folder, const std::string& name);
std::string OpenedFileKey(intptr_t fd, const std::string& key);

// The journal at path, opened to append to (made when missing): never
// through a link that stands at path, whoever planted it, and only a
// regular file of one name (a FIFO would hold every call, another file's
// second name would be written in its place). -1 otherwise.
inline int OpenJournal(const char* path)
{
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | kOpenFlags | kNoFollow, 0644);
    struct stat info;
    if (fd >= 0 && (::fstat(fd, &info) != 0 || (info.st_mode & S_IFMT) != S_IFREG || info.st_nlink > 1))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace sim::detail::platform
