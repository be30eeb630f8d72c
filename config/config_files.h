// The configuration tree: version directories, numbered configuration files,
// their sections and keys, image paths, and the number syntax of offsets.
#pragma once

#include <XnPlatform.h>
#include <XnStatusCodes.h>

#include <cstddef>

#include "log/upgrade_log.h"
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
// Refuses anything else, and any number beyond 32 bits: its callers then
// return QU_STATUS_BAD_NUMBER. value is written only on success.
bool ParseConfigNumber(const char* text, XnUInt32& value);

// Reads an integer key of the configuration file at path with OpenNI's INI
// reader, as the text that its integer reader converts, and converts it the
// same way on every target: blanks, an optional sign, then decimal digits up
// to the first other character (none give 0), the number held within the
// range of a signed 32-bit integer and then taken unsigned (so -1 is
// 4294967295). That is what OpenNI's integer reader gives where its C
// runtime's long has 32 bits, as on the Windows target and i386; on x86-64
// it would wrap a number beyond that range instead, and one package would
// have two readings. value is written only on success; the statuses are
// the reader's.
XnStatus ReadConfigInteger(const char* path, const char* section, const char* key, XnUInt32& value);
// The 32-bit reading of an integer text, as ReadConfigInteger takes it.
XnUInt32 ConfigIntegerValue(const char* text);

// OpenNI's INI reader copies each section name, key and value of a line into
// a buffer of this many characters and writes the terminating NUL one past
// the buffer when a text fills it; on Windows, where it is the system's
// profile reader, it cuts such a value to fit, and the text read is not the
// one written. No text that long is handed to it.
constexpr XnUInt32 CONFIG_TEXT_LIMIT = 256;

// A configuration file with a text on one line too long for OpenNI's INI
// reader, refused before the reader is handed it.
constexpr XnStatus STATUS_CONFIG_LINE_TOO_LONG = XN_STATUS_INTERNAL_BUFFER_TOO_SMALL;

// Whether the configuration file at path may be handed to OpenNI's INI
// reader: STATUS_CONFIG_LINE_TOO_LONG, with the line's number (from 1) in
// line, for the first line that holds a text of CONFIG_TEXT_LIMIT characters
// or more; XN_STATUS_OK when none does, and when the file is missing, can't
// be read or is no regular file, which the reader then reports as it always
// has.
//
// A line is cut into texts as the reader cuts it: the blanks that begin it
// are skipped; a section header gives the name inside its brackets, a
// comment (';' or '#') is one text, and any other line gives a key before
// its first '=' and a value after it. The reader copies only names, keys and
// values, but comments and what follows a ']' are held to the same limit. A
// CR ends a line as an LF does, since the reader ends every text at either:
// it counts in no text, and a CR LF is one line end. A NUL byte, where the
// reader stops, counts as a character. Windows' profile reader cuts a line
// the same way, then trims the blanks around a key and a value and the
// quotes around a value: none of its texts is longer than the one measured.
// The file is read in binary, so a CR reaches the count on every system.
XnStatus CheckConfigLines(const char* path, XnUInt32& line);

#define CONFIG_LINE_REFUSED_FORMAT                                                                           \
    "Configuration file %s has a section name, key, value or comment of %u characters or more on line %u. " \
    "It is not read."

// The first step of every operation that reads a configuration file: a file
// that CheckConfigLines refuses gets its line in the log, and the refusal is
// returned from the enclosing operation. A file that passes adds no line.
#define CHECK_CONFIG_LINES(path)                                                                      \
    do                                                                                                \
    {                                                                                                 \
        XnUInt32 overlongLine_ = 0;                                                                   \
        const XnStatus lines_ = CheckConfigLines((path), overlongLine_);                              \
        if (lines_ != XN_STATUS_OK)                                                                   \
        {                                                                                             \
            LOG_MSG(CONFIG_LINE_REFUSED_FORMAT, (path), static_cast<unsigned>(CONFIG_TEXT_LIMIT),     \
                    static_cast<unsigned>(overlongLine_));                                            \
            return lines_;                                                                            \
        }                                                                                             \
    } while (0)
