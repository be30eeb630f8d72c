#include "library/package_directory.h"

#include <package_kit.h>

#include <vector>

#include "common/upgrade_names.h"
#include "library/session.h"
#include "platform/host_platform.h"
#include "platform/package_trust.h"
#include "platform/write_access.h"

namespace host
{

namespace
{

// The library's search for a configuration begins at file 1 of the version
// directory and ends at the first missing number: a version directory
// without it is no package.
constexpr unsigned kFirstConfigFile = 1;
// The firmware's major and minor version are bytes.
constexpr unsigned kMaxVersionPart = 255;

// A name that the library forms as a version directory: "5.3", decimal,
// no leading zeros.
bool IsVersionDirName(const std::string& name)
{
    const size_t point = name.find('.');
    if (point == std::string::npos || point == 0 || point + 1 >= name.size() || point > 3 ||
        name.size() - point - 1 > 3)
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (i != point && (name[i] < '0' || name[i] > '9'))
            return false;
    const unsigned major = static_cast<unsigned>(std::stoul(name.substr(0, point)));
    const unsigned minor = static_cast<unsigned>(std::stoul(name.substr(point + 1)));
    return major <= kMaxVersionPart && minor <= kMaxVersionPart && kit::VersionDirName(major, minor) == name;
}

} // namespace

std::string NoPackageIn(const std::string& shown)
{
    std::vector<std::string> names;
    std::string error;
    if (!platform::ListDirectory(".", names, error))
        return "no package in " + shown + ": its entries can't be listed (" + error + ")";
    for (const std::string& name : names)
        if (IsVersionDirName(name) && platform::IsDirectory(name) &&
            platform::EntryExists(platform::JoinPath(name, kit::ConfigFileName(kFirstConfigFile))))
            return {};
    return "no package in " + shown + ": no version directory with a Config.NNN; give the package's directory with -C";
}

std::string UnwritablePackage(const std::string& shown)
{
    const std::string logFolder = platform::JoinPath(shown, QU_LOG_DIRECTORY);
    const platform::WriteAccess folder = platform::DirectoryWriteAccess(QU_LOG_DIRECTORY);
    // without ULog the library creates it in the package directory, and the
    // simulated sensor's hold is made beside its file there (a ULog that is
    // no directory is the run's to refuse, once it has the sensor's facts)
    const bool inPackage = folder == platform::WriteAccess::kMissing;
    const platform::WriteAccess access = inPackage ? platform::DirectoryWriteAccess(".") : folder;
    const std::string where = inPackage ? shown : logFolder;
    const std::string what = inPackage ? "the upgrade log and the sensor's hold are" : "the upgrade log is";
    switch (access)
    {
    case platform::WriteAccess::kNotWritable:
        return where + " is not writable by you; " + what + " written there; run as its owner or as root";
    case platform::WriteAccess::kReadOnlyFileSystem:
        return where + " is on a file system mounted read-only; " + what +
               " written there; copy the package to a writable place";
    case platform::WriteAccess::kWritable:
    case platform::WriteAccess::kMissing:
        break;
    }
    return {};
}

std::string UntrustedPackage(const std::string& shown)
{
    // the list's place is fixed: a run as root trusts no one to move it
    return platform::UntrustedPackage(shown, QU_SYSTEM_CONFIG_DIRECTORY "/" QU_TRUSTED_PACKAGES_FILE);
}

} // namespace host
