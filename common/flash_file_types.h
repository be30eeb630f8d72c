// The types of the sensor's flash files, numbered as its file table numbers
// them and named as the upgrade log names them, and the attribute bit of a
// read-only file. The library writes the names into the log, the tool reads
// them back, and the simulated sensor and the packages made for it use the
// numbers, so each side takes them from here.
#pragma once

#include <cstdint>

namespace flash_file
{

// The same numbers as the engine's FlashFileType (the library checks that
// they agree).
enum Type : uint16_t
{
    FILE_TABLE = 0,
    SCRATCH_FILE = 1,
    BOOT_SECTOR = 2,
    BOOT_MANAGER = 3,
    CODE_DOWNLOADER = 4,
    MONITOR = 5,
    APPLICATION = 6,
    FIXED_PARAMS = 7,
    DESCRIPTORS = 8,
    DEFAULT_PARAMS = 9,
    IMAGE_CMOS = 10,
    DEPTH_CMOS = 11,
    ALGORITHM_PARAMS = 12,
    QVGA_REFERENCE = 13,
    VGA_REFERENCE = 14,
    MAINTENANCE = 15,
    DEBUG_PARAMS = 16,
    KORVE_PROCESSOR = 17,
    GAIN_CONTROL = 18,
    REG_PARAMS = 19,
    ID_PARAMS = 20,
    TEC_PARAMS = 21,
    APC_PARAMS = 22,
    PROJECTOR_FAULT_PARAMS = 23,
    PRODUCTION_FILE = 24,
    UPGRADE_IN_PROGRESS = 25,
    WAVELENGTH_CORRECTION = 26,
    GMC_REF_OFFSET = 27,
};
constexpr uint16_t kTypeCount = 28;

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
