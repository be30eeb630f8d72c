// Load and unload of the library. The statics of this file are constructed
// in the order they are defined and destroyed in reverse: the log's closing
// is registered first and the device is constructed after it, so at unload
// the device is destroyed first and the log closed last. Nothing else runs
// at load.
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

XnVDevice SensorDevice(SENSOR_DEVICE_ARGUMENT);
