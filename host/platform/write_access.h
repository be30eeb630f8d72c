// Whether this process's user may create entries in a directory, asked of
// the system without writing there: so that a run refuses a package it can't
// write before it opens the sensor, naming the directory.
#pragma once

#include <string>

namespace host::platform
{

enum class WriteAccess
{
    kWritable,
    kNotWritable,        // the directory's rights give this user none
    kReadOnlyFileSystem, // nobody writes there, root neither
    kMissing,            // no directory at path
};

// POSIX: write and search rights for the real user (access(2)). Windows: the
// right to add files and folders, asked by opening the directory for it.
WriteAccess DirectoryWriteAccess(const std::string& path);

} // namespace host::platform
