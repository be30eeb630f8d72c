// The format of an upgrade package, written once for the library that reads
// it, the tool that checks and copies it, and the kit that makes packages:
// the version directory and its numbered configuration files, their sections
// and keys, the names an entry may give its image, and the names of the
// signed list at the package's root. It reads no file and depends on
// nothing, so the library links it without growing its exports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

// The sections and keys of a configuration file, as string literals: the
// library hands them to OpenNI's INI reader, the kit writes them.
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

// The keys of an entry's section, "FileN" for entry n (from 1).
#define CONFIG_KEY_FUNCTION "Function"
#define CONFIG_KEY_SENSOR_SPECIFIC "SensorSpecific"
#define CONFIG_KEY_NAME "Name"
#define CONFIG_KEY_CRC "CRC"
#define CONFIG_KEY_OFFSET "Offset"

// The "Name" of an entry that stands for no image.
#define CONFIG_DUMMY_NAME "Dummy"

namespace package
{

// Configuration files are numbered from 1 by a 16-bit counter; a search
// goes up to the first number that has no file.
constexpr uint16_t kFirstConfigFile = 1;
constexpr uint16_t kLastConfigFile = 65535;
// The firmware's major and minor version, which name the version
// directory, are bytes.
constexpr unsigned kMaxVersionPart = 255;

// "5.3": the version directory of firmware major.minor, into text.
void FormatVersionDir(char* text, size_t size, unsigned major, unsigned minor);
// "Config.001": the name of configuration file k in a version directory.
void FormatConfigFileName(char* text, size_t size, unsigned k);
// "File7": the section of entry n.
void FormatFileSection(char* text, size_t size, int n);

std::string VersionDirName(unsigned major, unsigned minor);
std::string ConfigFileName(unsigned k);
std::string FileSection(int n);

// Whether name is one that VersionDirName makes: decimal parts of at most
// kMaxVersionPart, without leading zeros.
bool IsVersionDirName(std::string_view name);

// An image's name that stays inside the version directory: not empty, not
// "." or "..", no slash or backslash.
bool IsBareFileName(std::string_view name);

// Every value of a key "Name" (in any case) in a configuration file, in each
// form that an INI reader of Linux or Windows may give it: raw after the
// '=', with its blanks trimmed, and without the quotes around it; appended
// to names. Read a line at a time, in bounded memory: a line longer than any
// reader takes gives nothing.
void ImageNamesIn(std::istream& in, std::vector<std::string>& names);

// The signed list at the package's root, and its signature.
constexpr const char* kSumsFile = "SHA256SUMS";
constexpr const char* kSignatureFile = "SHA256SUMS.minisig";

} // namespace package
