#include "platform/write_access.h"

#include <windows.h>

namespace host::platform
{

namespace
{

// The narrow path (the system's code page, as the command line gives it) as
// the wide calls take it.
std::wstring WidePath(const std::string& text)
{
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

} // namespace

WriteAccess DirectoryWriteAccess(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return WriteAccess::kMissing;
    // a directory opened for the rights to add files and folders: the
    // system checks its access list against the user, and nothing is written
    const HANDLE directory = CreateFileW(WidePath(path).c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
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
