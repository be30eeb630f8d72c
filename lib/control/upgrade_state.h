// The one module-level record through which the operations hand results to
// one another, and the sensor device object. The upgrade log's slot is the
// log layer's own (log/upgrade_log.h), below this one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device_records.h"
#include "engine_objects.h"

// Texts from the configuration and texts held in the state: at most 255
// characters and the NUL.
constexpr size_t TEXT_SIZE = 256;
// major.minor.build, as the host is shown a version.
#define VERSION_TEXT_FORMAT "%d.%d.%d"
// The log's line when an engine object wrote into the guard tail after its
// reserved storage: the object ("device", "property set") and the storage's
// size in bytes.
#define ENGINE_STORAGE_OVERRUN_FORMAT "Engine %s overran its reserved storage of %d bytes."

struct UpgradeState
{
    int32_t Connected;
    struct FirmwareVersion FirmwareVersion; // as the engine filled it
    int32_t VersionFound;
    char ConfigDir[TEXT_SIZE];
    char ConfigPath[TEXT_SIZE];
    char UpgradeTarget[TEXT_SIZE];
    int32_t ConfigLocated;
    int32_t Supported;
    int32_t UpToDate;
    int32_t NumFiles;
    int32_t LastFileSkipped;
    uint32_t MarkerOffset;
    bool MarkerOffsetSet; // a PreUploadFiles since load has chosen MarkerOffset
};

extern UpgradeState State;
// The sensor as the engine presents it, in storage reserved for it (a
// guard tail after it shows whether the engine wrote past that storage).
extern EngineDevice SensorDevice;
