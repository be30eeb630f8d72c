#include "host_text.h"

#include <cstdio>

#include "common/upgrade_names.h"
#include "platform/host_platform.h"

namespace host
{

std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string VersionText(uint32_t version)
{
    return std::to_string(version >> 24) + "." + std::to_string((version >> 16) & 0xFF) + "." +
           std::to_string(version & 0xFFFF);
}

std::string Joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : separator) + parts[i];
    return text;
}

std::string LogCannotBeWritten()
{
    return "the upgrade log cannot be written in " + platform::JoinPath(platform::CurrentDirectory(), QU_LOG_DIRECTORY);
}

} // namespace host
