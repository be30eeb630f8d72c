// The records exchanged with the device engine through the properties of the
// module "Device", byte for byte: little-endian, packed, pointers of the
// target's width (so FlashFileList is 6 bytes and FlashFileRequest 10 on
// i386). Sizes handed over are sizeof the record.
#pragma once

#include <XnPlatform.h>

#define XN_EE_MODULE_DEVICE "Device"

#define XN_EE_PROPERTY_VERSION "Version"
#define XN_EE_PROPERTY_FILE_LIST "FileList"
#define XN_EE_PROPERTY_FILE_ATTRIBUTES "FileAttributes"
#define XN_EE_PROPERTY_DELETE_FILE "DeleteFile"
#define XN_EE_PROPERTY_FLASH_FILE "FlashFile"
#define XN_EE_PROPERTY_RESET "Reset"
#define XN_EE_PROPERTY_RESET_SENSOR_ON_STARTUP "ResetSensorOnStartup"

// Flash file types as the sensor's file table reports them.
enum FlashFileType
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
    FLASH_FILE_TYPE_COUNT = 28,
};

#pragma pack(push, 1)

// Value of "Version": the firmware version, and further version data of the
// engine's that the library holds with the block and never reads.
struct FirmwareVersion
{
    XnUInt8 Major;
    XnUInt8 Minor;
    XnUInt16 Build;
    XnUInt8 Rest[29];
};

// One row of the flash file table.
struct FlashFileEntry
{
    XnUInt16 Id;
    XnUInt16 Type;
    XnUInt32 Version; // bits 24-31 major, 16-23 minor, 0-15 build
    XnUInt32 Offset;
    XnUInt32 SizeInWords;
    XnUInt16 Crc;
    XnUInt16 Attributes;
    XnUInt16 Reserved;
};

// Value of "FileList": the caller's array and, in, its capacity; out, the
// number of entries written to its front. A Count above the capacity on the
// way out tells of a table larger than the array, of which only the capacity
// was written.
struct FlashFileList
{
    FlashFileEntry* Entries;
    XnUInt16 Count;
};

// Value of "FileAttributes".
struct FileAttributesRequest
{
    XnUInt16 Id;
    XnUInt16 Attributes;
};

// Value of "FlashFile": the engine reads the image at ImagePath and writes it
// at FlashOffset.
struct FlashFileRequest
{
    XnUInt32 FlashOffset;
    const XnChar* ImagePath;
    XnUInt16 Attributes;
};

#pragma pack(pop)

static_assert(sizeof(FirmwareVersion) == 33, "FirmwareVersion is a 33-byte block");
static_assert(sizeof(FlashFileEntry) == 22, "FlashFileEntry is 22 bytes");
static_assert(sizeof(FileAttributesRequest) == 4, "FileAttributesRequest is 4 bytes");
static_assert(sizeof(FlashFileList) == sizeof(void*) + 2, "FlashFileList is a pointer and a count");
static_assert(sizeof(FlashFileRequest) == 4 + sizeof(void*) + 2, "FlashFileRequest has no padding");
#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(FlashFileList) == 6, "FlashFileList is 6 bytes on i386");
static_assert(sizeof(FlashFileRequest) == 10, "FlashFileRequest is 10 bytes on i386");
#endif
