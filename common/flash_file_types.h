// The names of the sensor's flash file types as the upgrade log names them,
// and the attribute bit of a read-only file. The library writes the names
// into the log and the tool reads them back, so each side takes them from
// here; the types themselves are the engine's.
#pragma once

#include <cstdint>

#include "device_records.h"

namespace flash_file
{

// The types are the engine's FlashFileType (device_records.h), by the
// numbers its file table reports.
using Type = ::FlashFileType;
constexpr uint16_t kTypeCount = FLASH_FILE_TYPE_COUNT;

// The log's name of each type, by number.
constexpr const char* const kTypeNames[kTypeCount] = {
    "FILE_TABLE",       "SCRATCH_FILE",        "BOOT_SECTOR",
    "BOOT_MANAGER",     "CODE_DOWNLOADER",     "MONITOR",
    "APPLICATION",      "FIXED_PARAMS",        "DESCRIPTORS",
    "DEFAULT_PARAMS",   "IMAGE_CMOS",          "DEPTH_CMOS",
    "ALGORITHM_PARAMS", "QVGA_REFERENCE",      "VGA_REFERENCE",
    "MAINTENANCE",      "DEBUG_PARAMS",        "KORVE_PROCESSOR",
    "GAIN_CONTROL",     "REG_PARAMS",          "ID_PARAMS",
    "TEC_PARAMS",       "APC_PARAMS",          "PROJECTOR_FAULT_PARAMS",
    "PRODUCTION_FILE",  "UPGRADE_IN_PROGRESS", "WAVELENGTH_CORRECTION",
    "GMC_REF_OFFSET",
};
// The log's name of a type beyond the known ones.
constexpr const char* kUnknownTypeName = "Unknown Type";

constexpr const char* TypeName(uint16_t type)
{
    return type < kTypeCount ? kTypeNames[type] : kUnknownTypeName;
}

// Attribute bit of a read-only file.
constexpr uint16_t kReadOnly = 0x8000;

} // namespace flash_file
