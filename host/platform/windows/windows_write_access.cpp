#include "platform/write_access.h"

#include <windows.h>

#include "platform/windows/windows_text.h"

namespace host::platform
{

WriteAccess DirectoryWriteAccess(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return WriteAccess::kMissing;
    // a directory opened for the rights to add files and folders: the
    // system checks its access list against the user, and nothing is written
    const HANDLE directory = CreateFileW(Wide(path).c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory != INVALID_HANDLE_VALUE)
    {
        CloseHandle(directory);
        return WriteAccess::kWritable;
    }
    return GetLastError() == ERROR_WRITE_PROTECT ? WriteAccess::kReadOnlyFileSystem : WriteAccess::kNotWritable;
}

} // namespace host::platform
