// The texts that the Linux system calls put into their errors, shared by
// the files of platform/posix/ and private to them.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace host::platform
{

inline std::string OctalMode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%03o", static_cast<unsigned>(mode & 0777));
    return text;
}

} // namespace host::platform
