// The configuration tree as the library reads it: the paths of numbered
// configuration files and images (their names and keys are the package's
// format, package_format.h), the number syntax of offsets, and the reads
// that OpenNI's INI reader may be handed.
#pragma once

#include <XnOS.h>
#include <XnPlatform.h>
#include <XnStatusCodes.h>

#include <cstddef>
#include <memory>

#include "log/upgrade_log.h"
#include "package_format.h"
#include "platform/platform.h"

// The integer keys (the version bounds and target, keep_algo_params,
// NumFiles, SensorSpecific) are read with OpenNI's xnOSReadIntFromINI, and
// its value and status are taken as they are. Its conversion is the C
// runtime's atoi, so a number beyond the range of a signed 32-bit integer is
// read as the target's runtime reads it: x86-64 takes it modulo 2^32
// (4294967316 is 20), i386 holds it at 2147483647, and the Windows build
// wraps it as x86-64 does under Wine. -1 is 4294967295
// everywhere.

// "<dir>/./Config.NNN": configuration file number k of a version directory.
void FormatConfigPath(char* text, size_t size, const char* configDir, XnUInt16 k);
// "<dir>/<name>": an image inside the version directory; false when the path
// does not fit.
bool FormatImagePath(char* text, size_t size, const char* configDir, const char* name);

// Decimal, or hexadecimal after "0x"; the empty text and a bare "0x" are 0.
// Refuses anything else, and any number beyond 32 bits: its callers then
// return QU_STATUS_BAD_NUMBER. value is written only on success.
bool ParseConfigNumber(const char* text, XnUInt32& value);

// OpenNI's INI reader copies texts of a configuration file into buffers of
// this many characters; its Linux reader writes the terminating NUL one past
// the buffer when a text fills it.
constexpr XnUInt32 CONFIG_TEXT_LIMIT = 256;

// A read refused because OpenNI's INI reader would copy a text too long for
// its buffer.
constexpr XnStatus STATUS_CONFIG_LINE_TOO_LONG = XN_STATUS_INTERNAL_BUFFER_TOO_SMALL;

// A read refused because the configuration file could not be read whole, or
// its private copy could not be made.
constexpr XnStatus STATUS_CONFIG_NOT_MEASURED = XN_STATUS_OS_FILE_READ_FAILED;

// The configuration file at path as one operation reads it. Its bytes are
// read once, when the operation starts, into a private copy that nobody can
// change (on Windows, the file is held so that nobody may write, rename or
// delete it): OpenNI's reader is handed ReadPath(), so every read of the
// operation meets exactly the bytes measured here, whatever happens to the
// file at path meanwhile, by a rename over it or through a shared mapping.
// The next operation reads the file again. The log names path.
//
// The texts that OpenNI's Linux reader copies, in its one pass from the top
// of the file to where the read ends:
// - the name of every section header it meets: from the '[' that begins a
//   line (after blanks) to the first ']' or line end;
// - inside the section read (its first header whose name is the section, up
//   to the next header that has a ']'), the key text of every other line
//   that is no comment: from its first character that is no blank to the
//   first '=' or line end;
// - the value of the key read: from after its '=' to the line end.
// The read ends at that value, at the end of the section read, or at the end
// of the file. Nothing else is copied: comment lines (';' or '#' first),
// what follows a section's ']', lines outside the section read, the values
// of other keys, and the lines after the read's end may be of any length.
// A line ends at a CR or an LF (a CR LF counts as one line end), and the
// reader sees nothing after the first NUL byte. Windows' profile reader
// writes nothing past its buffers, but cuts a value to fit them: the same
// rule keeps such a value from being read there.
struct SealedBytes;
class ConfigCopy
{
public:
    explicit ConfigCopy(const char* path);
    ~ConfigCopy();
    ConfigCopy(const ConfigCopy&) = delete;
    ConfigCopy& operator=(const ConfigCopy&) = delete;

    // The path to hand OpenNI's reader.
    const char* ReadPath() const;

    // Whether OpenNI's INI reader may be handed the read of key in section:
    // STATUS_CONFIG_LINE_TOO_LONG, with the line (from 1) in line, when it
    // would copy a text of CONFIG_TEXT_LIMIT characters or more;
    // XN_STATUS_OK when it would not, and when the file is missing or is no
    // regular file, which the reader then reports as it always has;
    // STATUS_CONFIG_NOT_MEASURED or XN_STATUS_ALLOC_FAILED when the file
    // could not be read or measured.
    XnStatus CheckRead(const char* section, const char* key, XnUInt32& line) const;

    // Whether the read of key in section is refused: its line is then in the
    // log and status holds the refusal. A read that may be made adds no line.
    bool ReadRefused(const char* section, const char* key, XnStatus& status) const;

private:
    const char* path_;
    QuHeldFile held_ = {};
    XnStatus status_ = XN_STATUS_OK;
    std::shared_ptr<const SealedBytes> sealed_; // none when there is no file to read
};

// ConfigCopy(path).CheckRead(section, key, line): the check of one read,
// from a copy of its own.
XnStatus CheckConfigRead(const char* path, const char* section, const char* key, XnUInt32& line);

#define CONFIG_LINE_REFUSED_FORMAT                                                                 \
    "Configuration file %s has a section name, key or value of %u characters or more on line %u. " \
    "It is not read."
#define CONFIG_NOT_MEASURED_FORMAT "Configuration file %s could not be measured rc : %d %s. It is not read."

// The check before every read of a configuration key: a refused read
// returns its refusal from the enclosing operation.
#define CHECK_CONFIG_READ(copy, section, key)               \
    do                                                      \
    {                                                       \
        XnStatus refused_ = XN_STATUS_OK;                   \
        if ((copy).ReadRefused((section), (key), refused_)) \
            return refused_;                                \
    } while (0)
