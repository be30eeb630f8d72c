#include "platform/package_trust.h"

namespace host::platform
{

// A Windows run gets no superuser's powers over other users' files from
// the tool: the folder's own access rights decide what it may do.
std::string UntrustedPackage(const std::string&, const std::string&)
{
    return {};
}

std::string UntrustedLibrary(const std::string&)
{
    return {};
}

std::string UntrustedSensorFolder(const std::string&)
{
    return {};
}

std::string UntrustedProgram(const std::string&)
{
    return {};
}

std::string UntrustedDemoDirectory(const std::string& asked, std::string& place)
{
    place = asked;
    return {};
}

std::string UntrustedEngineLog(const std::string&)
{
    return {};
}

} // namespace host::platform
