// Connecting to the sensor, reading its firmware version, and shutting the
// sensor and the engine down.
#include <XnOS.h>

#include "common/log_texts.h"
#include "control/flash_file_table.h"
#include "control/upgrade_state.h"
#include "device_records.h"
#include "log/upgrade_log.h"
#include "quarvel_upgrade.h"

namespace
{
// The engine's start-up texts: its initialisation string, the directory it
// works in (the host's current one) and the sensor to open.
#define ENGINE_INIT_STRING "quarvel"
#define ENGINE_DIRECTORY "." QU_PATH_SEP
#define SENSOR_CONNECTION "*:0"
constexpr XnUInt64 RESET_SENSOR_ON_STARTUP = 0;
constexpr XnUInt64 RESET_VALUE = 0;

// Exists while the sensor server runs.
#define SERVER_RUNNING_EVENT "XnSensorServerRunningEvent"
} // namespace

extern "C" QU_EXPORT int32_t QU_CALL IsServerBusy(void)
{
    LOG_MSG("Checking if server running ...");
    XN_EVENT_HANDLE event = nullptr;
    const XnStatus status = xnOSOpenNamedEvent(&event, SERVER_RUNNING_EVENT);
    LOG_MSG("xnOSOpenNamedEvent XnSensorServerRunningEvent result: %d", static_cast<int>(status));
    const int32_t running = status == XN_STATUS_OK ? 1 : 0;
    // only a test of existence: the handle is not kept
    if (status == XN_STATUS_OK)
        xnOSCloseEvent(&event);
    LOG_MSG("Checking if server running result %d", running);
    return running;
}

extern "C" QU_EXPORT QuStatus QU_CALL ConnectToDevice(void)
{
    LOG_MSG("Connecting to Device ..");
    State.Connected = 0;

    CHECK_STEP(EngineDevice::EngineInit(ENGINE_INIT_STRING, ENGINE_DIRECTORY), "engine init result : %d : %s");

    XnStatus created = XN_STATUS_OK;
    {
        EnginePropertySet startup;
        startup.AddModule(XN_EE_MODULE_DEVICE);
        startup.AddProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_RESET_SENSOR_ON_STARTUP, RESET_SENSOR_ON_STARTUP);
        created = SensorDevice.CreateSensor(SENSOR_CONNECTION, &startup, XN_DEVICE_EXCLUSIVE);
        // the set is not needed once the sensor was created
        if (!startup.Destroy())
            LOG_MSG(ENGINE_STORAGE_OVERRUN_FORMAT, "property set", ENGINE_PROPERTY_SET_STORAGE_SIZE);
    }
    CHECK_STEP(created, "Creating sensor result : %d : %s");

    State.Connected = 1;
    LOG_MSG("Connected Succesfully!");
    LOG_MSG(QU_LOG_CONNECT_LISTING);
    // the listing only informs the log; the connection stands either way
    LOG_STATUS(LogFileList(), QU_LOG_CONNECT_LISTING_STATUS "%d : %s");
    return XN_STATUS_OK;
}

extern "C" QU_EXPORT QuStatus QU_CALL CheckFirmwareVersion(void)
{
    LOG_MSG("Checking firmware version .. ");
    State.VersionFound = 0;

    const XnGeneralBuffer version = XnGeneralBufferPack(&State.FirmwareVersion, sizeof(State.FirmwareVersion));
    const XnStatus status = SensorDevice.GetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_VERSION, version);
    if (status != XN_STATUS_OK)
    {
        LOG_STATUS(status, "Checking firmware version failed rc : %d %s.");
        return status;
    }
    LOG_MSG("Checking firmware version succeded.");
    State.VersionFound = 1;
    return XN_STATUS_OK;
}

extern "C" QU_EXPORT void QU_CALL Shutdown(void)
{
    LOG_MSG(QU_LOG_SHUTDOWN_LISTING);
    bool failed = false;
    MARK_STEP(failed, LogFileList(), "LogFileList rc : %d %s.");

    const XnStatus reset = SensorDevice.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_RESET, RESET_VALUE);
    LOG_STATUS(reset, QU_LOG_RESET_STATUS "%d %s.");
    // a sensor that refused its reset is left open and the engine running
    if (reset != XN_STATUS_OK)
        return;

    MARK_STEP(failed, SensorDevice.Close(), "Closed sensor. rc : %d %s.");
    MARK_STEP(failed, EngineDevice::EngineShutdown(), "Server shutdown. rc : %d %s.");

    if (!failed)
        LOG_MSG("Shutdown Succesfull.");
    else
        LOG_MSG("Shutdown with errors.");
}
