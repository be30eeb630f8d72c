#include "config/config_files.h"

#include <XnOS.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{
#define CONFIG_DIR_FORMAT "%d.%d"
#define CONFIG_FILE_STEM "." QU_PATH_SEP "Config."
#define CONFIG_PATH_FORMAT "%s" QU_PATH_SEP "%s%03d"
#define FILE_SECTION_FORMAT "File%d"
#define IMAGE_PATH_FORMAT "%s" QU_PATH_SEP "%s"

constexpr unsigned DECIMAL = 10;
constexpr unsigned HEXADECIMAL = 16;
constexpr uint64_t NUMBER_LIMIT = UINT32_MAX;
// Past the range of a signed 32-bit integer whatever the sign: digits
// beyond it change nothing.
constexpr int64_t INTEGER_MAGNITUDE_CAP = INT64_C(1) << 32;

// A configuration file is measured in pieces of this size, so a line of any
// length costs no more memory.
constexpr size_t CONFIG_READ_CHUNK = 4096;

// Where a character of a configuration line falls, as OpenNI's INI reader
// cuts the line.
enum class LinePart
{
    Leading,      // blanks before the first text, which the reader skips
    SectionName,  // after '[', up to ']'
    AfterSection, // after the ']'
    Comment,      // from ';' or '#' on
    Key,          // up to the first '='
    Value,        // after the first '='
};

// Follows the texts of the lines, a character at a time.
class ConfigLineMeter
{
public:
    // False when c makes a text reach CONFIG_TEXT_LIMIT characters.
    bool Take(char c)
    {
        const char previous = previous_;
        previous_ = c;
        if (c == '\r' || c == '\n')
        {
            if (c == '\r' || previous != '\r')
                ++line_;
            part_ = LinePart::Leading;
            length_ = 0;
            return true;
        }
        switch (part_)
        {
        case LinePart::Leading:
            if (c == ' ' || c == '\t')
                return true;
            if (c == '[')
                return Begin(LinePart::SectionName, 0);
            if (c == ';' || c == '#')
                return Begin(LinePart::Comment, 1);
            if (c == '=')
                return Begin(LinePart::Value, 0);
            return Begin(LinePart::Key, 1);
        case LinePart::SectionName:
            if (c == ']')
                return Begin(LinePart::AfterSection, 0);
            break;
        case LinePart::Key:
            if (c == '=')
                return Begin(LinePart::Value, 0);
            break;
        case LinePart::AfterSection:
        case LinePart::Comment:
        case LinePart::Value:
            break;
        }
        return ++length_ < CONFIG_TEXT_LIMIT;
    }

    XnUInt32 Line() const { return line_; }

private:
    bool Begin(LinePart part, XnUInt32 length)
    {
        part_ = part;
        length_ = length;
        return length_ < CONFIG_TEXT_LIMIT;
    }

    LinePart part_ = LinePart::Leading;
    XnUInt32 length_ = 0;
    XnUInt32 line_ = 1;
    char previous_ = '\0';
};

// Digit value of c in base, or -1.
int DigitValue(char c, unsigned base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == HEXADECIMAL && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == HEXADECIMAL && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

void FormatConfigDir(char* text, size_t size, XnUInt8 major, XnUInt8 minor)
{
    snprintf(text, size, CONFIG_DIR_FORMAT, major, minor);
}

void FormatConfigPath(char* text, size_t size, const char* configDir, XnUInt16 k)
{
    snprintf(text, size, CONFIG_PATH_FORMAT, configDir, CONFIG_FILE_STEM, k);
}

void FormatFileSection(char* text, size_t size, XnInt32 n)
{
    snprintf(text, size, FILE_SECTION_FORMAT, n);
}

bool FormatImagePath(char* text, size_t size, const char* configDir, const char* name)
{
    const int length = snprintf(text, size, IMAGE_PATH_FORMAT, configDir, name);
    return length >= 0 && static_cast<size_t>(length) < size;
}

bool IsBareFileName(const char* name)
{
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strpbrk(name, "/\\") == nullptr;
}

XnUInt32 ConfigIntegerValue(const char* text)
{
    const char* c = text;
    while (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\v' || *c == '\f' || *c == '\r')
        ++c;
    const bool negative = *c == '-';
    if (*c == '-' || *c == '+')
        ++c;
    int64_t magnitude = 0;
    for (; *c >= '0' && *c <= '9'; ++c)
        magnitude = std::min(magnitude * DECIMAL + (*c - '0'), INTEGER_MAGNITUDE_CAP);
    const int64_t number = std::clamp(negative ? -magnitude : magnitude, int64_t{INT32_MIN}, int64_t{INT32_MAX});
    return static_cast<XnUInt32>(static_cast<int32_t>(number));
}

XnStatus ReadConfigInteger(const char* path, const char* section, const char* key, XnUInt32& value)
{
    // every text of a file that CheckConfigLines let through fits
    char text[CONFIG_TEXT_LIMIT] = {};
    const XnStatus status = xnOSReadStringFromINI(path, section, key, text, sizeof(text));
    if (status == XN_STATUS_OK)
        value = ConfigIntegerValue(text);
    return status;
}

bool ParseConfigNumber(const char* text, XnUInt32& value)
{
    unsigned base = DECIMAL;
    const char* digits = text;
    if (text[0] == '0' && text[1] == 'x')
    {
        base = HEXADECIMAL;
        digits = text + 2;
    }

    uint64_t number = 0;
    for (const char* c = digits; *c != '\0'; ++c)
    {
        const int digit = DigitValue(*c, base);
        if (digit < 0)
            return false;
        number = number * base + static_cast<unsigned>(digit);
        // a wrapped offset would name a place that the configuration never named
        if (number > NUMBER_LIMIT)
            return false;
    }
    value = static_cast<XnUInt32>(number);
    return true;
}

XnStatus CheckConfigLines(const char* path, XnUInt32& line)
{
    FILE* file = QuOpenFileToRead(path);
    if (file == nullptr)
        return XN_STATUS_OK;

    ConfigLineMeter meter;
    char chunk[CONFIG_READ_CHUNK];
    bool overlong = false;
    size_t count = 0;
    while (!overlong && (count = fread(chunk, 1, sizeof(chunk), file)) > 0)
        for (size_t i = 0; i < count && !overlong; ++i)
            overlong = !meter.Take(chunk[i]);
    fclose(file);
    if (!overlong)
        return XN_STATUS_OK;
    line = meter.Line();
    return STATUS_CONFIG_LINE_TOO_LONG;
}
