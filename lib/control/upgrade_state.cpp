// Load and unload of the library. The statics of this file are constructed
// in the order they are defined and destroyed in reverse: the log's closing
// is registered first and the device is constructed after it, so at unload
// the device is destroyed first and the log closed last. Nothing else runs
// at load. An engine whose device wrote past the storage reserved for it is
// told in the log as the device goes.
#include "control/upgrade_state.h"

#include "log/upgrade_log.h"

namespace
{
constexpr int SENSOR_DEVICE_ARGUMENT = 0;
}

UpgradeState State = {
    /* Connected */ 0,
    /* FirmwareVersion */ {},
    /* VersionFound */ 0,
    /* ConfigDir */ {},
    /* ConfigPath */ {},
    /* UpgradeTarget */ {},
    /* ConfigLocated */ 0,
    /* Supported */ 0,
    /* UpToDate: a host that asks before any search is told "up to date" */ 1,
    /* NumFiles */ 0,
    /* LastFileSkipped */ 0,
    /* MarkerOffset */ 0,
    /* MarkerOffsetSet */ false,
};

namespace
{
struct LogCloseAtUnload
{
    ~LogCloseAtUnload() { CloseUpgradeLog(); }
} logCloseAtUnload;
} // namespace

EngineDevice SensorDevice(SENSOR_DEVICE_ARGUMENT);

namespace
{
// Defined after the device, so ended before it: the device's end is here,
// where the log can still tell it.
struct SensorDeviceEndAtUnload
{
    ~SensorDeviceEndAtUnload()
    {
        if (!SensorDevice.Destroy())
            LOG_MSG(ENGINE_STORAGE_OVERRUN_FORMAT, "device", ENGINE_DEVICE_STORAGE_SIZE);
    }
} sensorDeviceEndAtUnload;
} // namespace
