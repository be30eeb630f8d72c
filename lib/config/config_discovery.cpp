// The search of the version directory for the first configuration file
// whose version keys cover the sensor's firmware build.
#include <XnOS.h>

#include <cstring>

#include "config/config_files.h"
#include "control/upgrade_state.h"
#include "log/upgrade_log.h"
#include "quarvel_upgrade.h"

namespace
{
// Walks the numbered configuration files of the sensor's version directory and records the outcome
// in the shared State, which the query exports report later. For each file that exists, the build
// range and target are read through one ConfigCopy and compared with the sensor's build. A match
// ends in Located and a search that runs out of files in NotLocated; both return XN_STATUS_OK, so
// callers must look at ConfigLocated to tell them apart. The firmware version must already be in
// State.
struct BuildRange
{
    XnUInt32 Min = 0;
    XnUInt32 Max = 0;
    XnUInt32 Target = 0;
};

// The three version keys of the file at ConfigPath, each read from its copy
// and logged.
XnStatus ReadBuildRange(const ConfigCopy& config, BuildRange& range)
{
    // The check is made per key because its answer depends on which section and key the reader is
    // about to look for.
    CHECK_CONFIG_READ(config, CONFIG_SECTION_VERSIONS, CONFIG_KEY_BUILD_MIN);
    CHECK_STEP(xnOSReadIntFromINI(config.ReadPath(), CONFIG_SECTION_VERSIONS, CONFIG_KEY_BUILD_MIN, &range.Min),
               "Reading from config file FWBuildMin result : %d : %s");
    CHECK_CONFIG_READ(config, CONFIG_SECTION_VERSIONS, CONFIG_KEY_BUILD_MAX);
    CHECK_STEP(xnOSReadIntFromINI(config.ReadPath(), CONFIG_SECTION_VERSIONS, CONFIG_KEY_BUILD_MAX, &range.Max),
               "Reading from config file FWBuildMax result : %d : %s");
    CHECK_CONFIG_READ(config, CONFIG_SECTION_VERSIONS, CONFIG_KEY_BUILD_TARGET);
    CHECK_STEP(xnOSReadIntFromINI(config.ReadPath(), CONFIG_SECTION_VERSIONS, CONFIG_KEY_BUILD_TARGET, &range.Target),
               "Reading from config file FWBuildTarget result : %d : %s");
    return XN_STATUS_OK;
}

void SetUpgradeTarget(XnUInt32 targetBuild)
{
    // Major and minor come from the sensor and only the build from the file: a 5.3 sensor with
    // target 42 gives "5.3.42".
    snprintf(State.UpgradeTarget, sizeof(State.UpgradeTarget), VERSION_TEXT_FORMAT, State.FirmwareVersion.Major,
             State.FirmwareVersion.Minor, static_cast<int>(targetBuild));
}

XnStatus Located(XnUInt32 targetBuild, bool upToDate)
{
    SetUpgradeTarget(targetBuild);
    if (upToDate)
        LOG_MSG("Target and current version is %s", State.UpgradeTarget);
    else
        LOG_MSG("Target version is %s", State.UpgradeTarget);
    State.UpToDate = upToDate ? 1 : 0;
    State.ConfigLocated = 1;
    State.Supported = 1;
    LOG_MSG("Locating the upgrade configuration file succeded.");
    return XN_STATUS_OK;
}

// UpgradeTarget needs no clearing here, since the search empties it before its first file.
XnStatus NotLocated()
{
    State.Supported = 0;
    memset(State.ConfigPath, 0, sizeof(State.ConfigPath));
    State.UpToDate = 0;
    State.ConfigLocated = 0;
    LOG_MSG("Config file was not located. Upgrade for this firmware version is not supported.");
    return XN_STATUS_OK;
}
} // namespace

extern "C" QU_EXPORT QuStatus QU_CALL FindSuitableUpdateConfig(void)
{
    LOG_MSG("Locating the upgrade configuration file..");
    memset(State.UpgradeTarget, 0, sizeof(State.UpgradeTarget));
    // Supported and UpToDate are not reset here, so a search that fails midway leaves their
    // earlier values.
    State.ConfigLocated = 0;
    package::FormatVersionDir(State.ConfigDir, sizeof(State.ConfigDir), State.FirmwareVersion.Major,
                              State.FirmwareVersion.Minor);
    const XnUInt32 build = State.FirmwareVersion.Build;

    // A gap in the numbering ends the search: with files 1, 2 and 4, number 4 is not reached.
    for (XnUInt16 k = package::kFirstConfigFile;; ++k)
    {
        FormatConfigPath(State.ConfigPath, sizeof(State.ConfigPath), State.ConfigDir, k);

        XnBool exists = FALSE;
        CHECK_STEP(xnOSDoesFileExist(State.ConfigPath, &exists), "Checking if file %s exists %d : status: %d : %s",
                   State.ConfigPath, static_cast<int>(exists));
        if (!exists)
            return NotLocated();

        BuildRange range;
        // Must outlive the reads below, because ReadPath points into what this object holds.
        const ConfigCopy config(State.ConfigPath);
        const XnStatus status = ReadBuildRange(config, range);
        // Leaves without NotLocated, so ConfigPath still names the file whose read failed.
        if (status != XN_STATUS_OK)
            return status;

        // the range decides first: a build inside it is an upgrade even at the target
        if (range.Min <= build && build <= range.Max)
        {
            LOG_MSG("This file configures upgrade to this firmware version.");
            return Located(range.Target, false);
        }
        // Reached only outside the range. With 10..20 and target 25, build 15 upgrades, 25 is up
        // to date and 22 goes on to the next file.
        if (build == range.Target)
        {
            LOG_MSG("This file configures upgrade to this firmware version, but firmware version is already "
                    "up-to-date.");
            return Located(range.Target, true);
        }
        LOG_MSG("This file does not configure upgrade to this firmware version. Go to next file ..");
        // the counter is 16 bits: after the last number the search ends instead of starting over
        if (k == package::kLastConfigFile)
            return NotLocated();
    }
}
