#include "library/package_directory.h"

#include <vector>

#include "common/upgrade_names.h"
#include "library/session.h"
#include "package_format.h"
#include "platform/host_platform.h"
#include "platform/package_trust.h"
#include "platform/write_access.h"

namespace host
{

std::string NoPackageIn(const std::string& shown)
{
    std::vector<std::string> names;
    std::string error;
    if (!platform::ListDirectory(".", names, error))
        return "no package in " + shown + ": its entries can't be listed (" + error + ")";
    for (const std::string& name : names)
        // the library's search begins at the first configuration file and
        // ends at the first missing number: a version directory without it
        // is no package
        if (package::IsVersionDirName(name) && platform::IsDirectory(name) &&
            platform::EntryExists(platform::JoinPath(name, package::ConfigFileName(package::kFirstConfigFile))))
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
