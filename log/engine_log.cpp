// Switching OpenNI's own log on and closing it; every step is recorded in
// the upgrade log, and no failure stops the steps after it.
#include <XnLog.h>

#include "log/upgrade_log.h"
#include "quarvel_upgrade.h"

namespace
{
constexpr XnBool XN_LOG_CONSOLE_OUTPUT = FALSE;
constexpr XnBool XN_LOG_FILE_OUTPUT = TRUE;
#define XN_LOG_MASK_ALL "ALL"
constexpr XnBool XN_LOG_MASK_ENABLED = TRUE;
// XN_LOG_VERBOSE is OpenNI's lowest severity, so a filter set to it holds back no message for
// being too minor.
constexpr XnLogSeverity XN_LOG_LOWEST_SEVERITY = XN_LOG_VERBOSE;
} // namespace

extern "C" QU_EXPORT void QU_CALL InitXnLogger(void)
{
    LOG_MSG("Initializing XN Logger..");
    // Sticky mark: each step ORs its outcome in, so a later success cannot clear an earlier
    // failure, and one failed call is enough to choose the closing line with errors.
    bool failed = false;

    XnStatus status = xnLogInitSystem();
    // The one status variable is reused by the following calls, so its outcome must go into the
    // mark before the next call overwrites it.
    failed |= status != XN_STATUS_OK;
    // LOG_STATUS adds the status number and its OpenNI text after the listed values, which is why
    // the format ends in %d and %s with no arguments for them here.
    LOG_STATUS(status, "xnLogInitSystem : status: %d : %s");

    status = xnLogSetConsoleOutput(XN_LOG_CONSOLE_OUTPUT);
    failed |= status != XN_STATUS_OK;
    LOG_STATUS(status, "xnLogSetConsoleOutput(%d): status: %d : %s", static_cast<int>(XN_LOG_CONSOLE_OUTPUT));

    status = xnLogSetFileOutput(XN_LOG_FILE_OUTPUT);
    failed |= status != XN_STATUS_OK;
    LOG_STATUS(status, "xnLogSetFileOutput(%d): status: %d : %s", static_cast<int>(XN_LOG_FILE_OUTPUT));

    status = xnLogSetMaskState(XN_LOG_MASK_ALL, XN_LOG_MASK_ENABLED);
    failed |= status != XN_STATUS_OK;
    LOG_STATUS(status, "Enabling mask : %s : status: %d : %s", XN_LOG_MASK_ALL);

    status = xnLogSetSeverityFilter(XN_LOG_LOWEST_SEVERITY);
    failed |= status != XN_STATUS_OK;
    LOG_STATUS(status, "setting severity : %d : status: %d : %s", static_cast<int>(XN_LOG_LOWEST_SEVERITY));

    if (!failed)
        LOG_MSG("Succesfully finished initializing XN Logger.");
    else
        LOG_MSG("Initializing XN Logger completed with some errors.");
}

// Closes OpenNI's log only. The upgrade log stays open, so the result can still be written to it,
// and that line is the one place where a failed close shows, as nothing is returned.
extern "C" QU_EXPORT void QU_CALL ShutdownLogger(void)
{
    LOG_MSG("Closing XN log..");
    const XnStatus status = xnLogClose();
    LOG_MSG("XN Log close result: %d", static_cast<int>(status));
}
