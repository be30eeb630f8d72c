// The queries that report a field of the upgrade state, each with one log
// line.
#include <cstring>

#include "common/log_texts.h"
#include "control/upgrade_state.h"
#include "log/upgrade_log.h"
#include "quarvel_upgrade.h"

namespace
{
// Stays valid until the next GetCurrRDVersion.
char CurrentVersionText[TEXT_SIZE];
} // namespace

// ConnectToDevice clears this flag on entry and sets it after its sensor creation step. The query
// only reads the flag and does not ask the engine.
extern "C" QU_EXPORT int32_t QU_CALL IsConnected(void)
{
    LOG_MSG("Checking if connected result : %d", State.Connected);
    return State.Connected;
}

// CheckFirmwareVersion resets this flag before each read of the version, so 1 means that its
// latest read succeeded.
extern "C" QU_EXPORT int32_t QU_CALL IsFirmwareVersionFound(void)
{
    LOG_MSG("Checking if firmware version found result : %d", State.VersionFound);
    return State.VersionFound;
}

extern "C" QU_EXPORT int32_t QU_CALL IsSuitableConfigLocated(void)
{
    LOG_MSG("Checking if config located result : %d", State.ConfigLocated);
    return State.ConfigLocated;
}

extern "C" QU_EXPORT int32_t QU_CALL IsSupported(void)
{
    LOG_MSG("Checking if supported result : %d", State.Supported);
    return State.Supported;
}

extern "C" QU_EXPORT int32_t QU_CALL IsUpToDate(void)
{
    LOG_MSG("Checking if up-to-date result : %d", State.UpToDate);
    return State.UpToDate;
}

// The host gets a pointer into the state, not a copy: it must not free the text, which changes
// when the state is rewritten.
extern "C" QU_EXPORT const char* QU_CALL GetConfigPath(void)
{
    LOG_MSG("Getting path to config file result : %s", State.ConfigPath);
    return State.ConfigPath;
}

extern "C" QU_EXPORT const char* QU_CALL GetUpgradeTarget(void)
{
    LOG_MSG(QU_LOG_TARGET_VERSION "%s.", State.UpgradeTarget);
    return State.UpgradeTarget;
}

// Fields are decimal, unlike the hexadecimal versions of the file listing: 5, 8 and 22 give
// "5.8.22". Until CheckFirmwareVersion has filled the state, the zeroed fields give "0.0.0".
extern "C" QU_EXPORT const char* QU_CALL GetCurrRDVersion(void)
{
    memset(CurrentVersionText, 0, sizeof(CurrentVersionText));
    // each field is unsigned and promotes to a non-negative int
    snprintf(CurrentVersionText, sizeof(CurrentVersionText), VERSION_TEXT_FORMAT, State.FirmwareVersion.Major,
             State.FirmwareVersion.Minor, State.FirmwareVersion.Build);
    LOG_MSG(QU_LOG_CURRENT_VERSION "%s.", CurrentVersionText);
    return CurrentVersionText;
}
