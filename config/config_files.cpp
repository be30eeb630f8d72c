#include "config/config_files.h"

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
