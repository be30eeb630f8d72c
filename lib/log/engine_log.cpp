// Switching OpenNI's own log on and closing it; every step is recorded in
// the upgrade log, and no failure stops the steps after it.
#include <XnLog.h>

#include "log/upgrade_log.h"
#include "quarvel_upgrade.h"

namespace
{
constexpr XnBool ENGINE_LOG_CONSOLE_OUTPUT = FALSE;
constexpr XnBool ENGINE_LOG_FILE_OUTPUT = TRUE;
constexpr XnBool ENGINE_LOG_MASK_ENABLED = TRUE;
// the lowest threshold: messages of every severity pass
constexpr XnLogSeverity ENGINE_LOG_SEVERITY = XN_LOG_VERBOSE;
} // namespace

extern "C" QU_EXPORT void QU_CALL InitXnLogger(void)
{
    LOG_MSG("Initializing XN Logger..");
    bool failed = false;
    MARK_STEP(failed, xnLogInitSystem(), "xnLogInitSystem : status: %d : %s");
    MARK_STEP(failed, xnLogSetConsoleOutput(ENGINE_LOG_CONSOLE_OUTPUT), "xnLogSetConsoleOutput(%d): status: %d : %s",
              static_cast<int>(ENGINE_LOG_CONSOLE_OUTPUT));
    MARK_STEP(failed, xnLogSetFileOutput(ENGINE_LOG_FILE_OUTPUT), "xnLogSetFileOutput(%d): status: %d : %s",
              static_cast<int>(ENGINE_LOG_FILE_OUTPUT));
    MARK_STEP(failed, xnLogSetMaskState(XN_LOG_MASK_ALL, ENGINE_LOG_MASK_ENABLED),
              "Enabling mask : %s : status: %d : %s", XN_LOG_MASK_ALL);
    MARK_STEP(failed, xnLogSetSeverityFilter(ENGINE_LOG_SEVERITY), "setting severity : %d : status: %d : %s",
              static_cast<int>(ENGINE_LOG_SEVERITY));

    if (!failed)
        LOG_MSG("Succesfully finished initializing XN Logger.");
    else
        LOG_MSG("Initializing XN Logger completed with some errors.");
}

extern "C" QU_EXPORT void QU_CALL ShutdownLogger(void)
{
    LOG_MSG("Closing XN log..");
    const XnStatus status = xnLogClose();
    LOG_MSG("XN Log close result: %d", static_cast<int>(status));
}
