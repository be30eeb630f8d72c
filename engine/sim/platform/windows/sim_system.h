// What the simulated engine's code is built with on Windows
// (sim_platform.h): the flags of its file opens, its path separators and its
// folder.
#pragma once

#include <cstdlib>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <sys/stat.h>
#include <windows.h>

namespace sim::detail::platform
{

// Binary, never inherited by a child process. Windows has no FIFOs that a
// plain open could wait on, so nothing needs the non-blocking flag.
constexpr int kOpenFlags = _O_BINARY | _O_NOINHERIT;
// The sensor files of Windows packages are copies, never links.
constexpr int kNoFollow = 0;
// Either separator ends a directory in a Windows path.
constexpr const char* kPathSeparators = "\\/";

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

// A folder whose files the engine reaches by name. A Windows directory in
// use can't be renamed or swapped, so its path is what is kept.
class Folder
{
public:
    bool Open(const std::string& path)
    {
        path_ = ResolvedPath(path);
        return true;
    }
    bool OpenIn(const Folder& parent, const std::string& name)
    {
        path_ = parent.Path(name);
        return true;
    }
    bool IsOpen() const { return !path_.empty(); }
    void Close() { path_.clear(); }
    std::string Path(const std::string& name) const { return path_ + "\\" + name; }
    int OpenFile(const std::string& name, int flags, int mode = 0) const
    {
        return ::_open(Path(name).c_str(), flags, mode);
    }
    int Stat(const std::string& name, struct stat& info) const { return ::stat(Path(name).c_str(), &info); }
    int MakeDirectory(const std::string& name) const { return ::_mkdir(Path(name).c_str()); }
    int Replace(const std::string& from, const std::string& to) const
    {
        return ::MoveFileExA(Path(from).c_str(), Path(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : -1;
    }
    int Remove(const std::string& name) const { return ::_unlink(Path(name).c_str()); }
    // NTFS makes a rename durable with the file's own flush.
    void Sync() const {}
    // The sensor files of Windows packages are copies, never links.
    bool FollowLinks(std::string&) { return true; }
    // A Windows file's rights come from its folder: what the engine makes
    // is read and written by its maker, and nothing is handed over.
    int PrivateFileMode() const { return _S_IREAD | _S_IWRITE; }
    void SettleMadeFile(int) const {}
    bool GiveToOwnerOf(const Folder&) const { return true; }

private:
    std::string path_;
};

} // namespace sim::detail::platform
