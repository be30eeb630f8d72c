// The configuration tree: version directories, numbered configuration files,
// their sections and keys, image paths, and the number syntax of offsets.
#pragma once

#include <XnPlatform.h>

#include <cstddef>

#include "quarvel_platform.h"

#define CONFIG_SECTION_VERSIONS "Versions"
#define CONFIG_KEY_BUILD_MIN "FWBuildMin"
#define CONFIG_KEY_BUILD_MAX "FWBuildMax"
#define CONFIG_KEY_BUILD_TARGET "FWBuildTarget"

#define CONFIG_SECTION_UPGRADE_AREA "UpgArea"
#define CONFIG_KEY_AREA_MIN "Min"
#define CONFIG_KEY_AREA_MAX "Max"
#define CONFIG_KEY_KEEP_ALGO_PARAMS "keep_algo_params"

#define CONFIG_SECTION_FILES "Files"
#define CONFIG_KEY_NUM_FILES "NumFiles"

#define CONFIG_KEY_FUNCTION "Function"
#define CONFIG_KEY_SENSOR_SPECIFIC "SensorSpecific"
#define CONFIG_KEY_NAME "Name"
#define CONFIG_KEY_CRC "CRC"
#define CONFIG_KEY_OFFSET "Offset"

// The "Name" of an entry that stands for no image.
#define CONFIG_DUMMY_NAME "Dummy"

// Configuration files are numbered from 1 by a 16-bit counter.
constexpr XnUInt16 CONFIG_FILE_FIRST = 1;
constexpr XnUInt16 CONFIG_FILE_LAST = 65535;

// "major.minor": the version directory.
void FormatConfigDir(char* text, size_t size, XnUInt8 major, XnUInt8 minor);
// "<dir>/./Config.NNN": configuration file number k of a version directory.
void FormatConfigPath(char* text, size_t size, const char* configDir, XnUInt16 k);
// "FileN": the section of entry n.
void FormatFileSection(char* text, size_t size, XnInt32 n);
// "<dir>/<name>": an image inside the version directory; false when the path
// does not fit.
bool FormatImagePath(char* text, size_t size, const char* configDir, const char* name);
// A name that stays inside the version directory: not empty, not "." or
// "..", no slash or backslash.
bool IsBareFileName(const char* name);

// Decimal, or hexadecimal after "0x"; the empty text and a bare "0x" are 0.
// Refuses anything else, and any number beyond 32 bits. value is written
// only on success.
bool ParseConfigNumber(const char* text, XnUInt32& value);
