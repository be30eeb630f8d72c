#include "config/config_files.h"

#include <XnOS.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace
{
#define CONFIG_PATH_FORMAT "%s" QU_PATH_SEP "." QU_PATH_SEP "%s"
#define IMAGE_PATH_FORMAT "%s" QU_PATH_SEP "%s"

constexpr unsigned DECIMAL = 10;
constexpr unsigned HEXADECIMAL = 16;
constexpr uint64_t NUMBER_LIMIT = UINT32_MAX;

// A configuration file is read in pieces of this size to be measured.
constexpr size_t CONFIG_READ_CHUNK = 4096;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}
bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

// A key of a section and where its value stands.
struct KeyLine
{
    size_t valueLength = 0;
    XnUInt32 line = 0;
};

// What a read of one section meets, from its header to the header that ends
// it. Lines are numbered from 1; 0 stands for none.
struct SectionTexts
{
    // the first line of each key, up to longKeyLine
    std::unordered_map<std::string, KeyLine> keys;
    // the first line of the section with a key text too long
    XnUInt32 longKeyLine = 0;
    // the header that ends the section, when its name is too long
    XnUInt32 longEndLine = 0;
};

} // namespace

// The texts of one configuration file as OpenNI's Linux INI reader copies
// them (see ConfigCopy), gathered in one pass so that any read can be judged
// without another.
class ConfigTexts
{
public:
    explicit ConfigTexts(const std::string& text)
    {
        // the reader sees the file up to its first NUL
        const size_t n = std::min(text.find('\0'), text.size());
        size_t i = 0;
        XnUInt32 line = 1;
        // the first section of its name that the header before opened; none
        // after a header of a name met before, whose lines no read reaches
        SectionTexts* current = nullptr;
        while (true)
        {
            while (i < n && IsBlank(text[i]))
                ++i;
            if (i == n)
                return;
            const XnUInt32 at = line;
            if (text[i] == '[')
            {
                const size_t name = ++i;
                while (i < n && text[i] != ']' && !IsLineEnd(text[i]))
                    ++i;
                if (i - name >= CONFIG_TEXT_LIMIT)
                {
                    // every read that gets this far copies it: nothing after it counts
                    longHeaderLine_ = at;
                    if (current != nullptr)
                        current->longEndLine = at;
                    return;
                }
                // a header without its ']' neither ends a section nor opens one
                if (i < n && text[i] == ']')
                {
                    const auto opened = sections_.try_emplace(text.substr(name, i - name));
                    current = opened.second ? &opened.first->second : nullptr;
                }
            }
            else if (text[i] != ';' && text[i] != '#' && current != nullptr && current->longKeyLine == 0)
            {
                const size_t key = i;
                while (i < n && text[i] != '=' && !IsLineEnd(text[i]))
                    ++i;
                if (i - key >= CONFIG_TEXT_LIMIT)
                    current->longKeyLine = at;
                else if (i < n && text[i] == '=')
                {
                    const size_t keyLength = i - key;
                    const size_t value = ++i;
                    while (i < n && !IsLineEnd(text[i]))
                        ++i;
                    current->keys.try_emplace(text.substr(key, keyLength), KeyLine{i - value, at});
                }
            }
            // the rest of the line, and the line ends after it
            while (i < n && !IsLineEnd(text[i]))
                ++i;
            for (; i < n && IsLineEnd(text[i]); ++i)
                if (text[i] == '\r' || i == 0 || text[i - 1] != '\r')
                    ++line;
        }
    }

    // The line of the first text too long that the read of key in section
    // copies; 0 when there is none.
    XnUInt32 LongTextLine(const char* section, const char* key) const
    {
        const auto found = sections_.find(section);
        if (found == sections_.end())
            return longHeaderLine_; // the read passes every header of the file
        const SectionTexts& texts = found->second;
        const auto value = texts.keys.find(key);
        if (value != texts.keys.end())
            return value->second.valueLength >= CONFIG_TEXT_LIMIT ? value->second.line : 0;
        if (texts.longKeyLine != 0)
            return texts.longKeyLine;
        return texts.longEndLine;
    }

private:
    // the first header of each name, up to the first header too long
    std::unordered_map<std::string, SectionTexts> sections_;
    XnUInt32 longHeaderLine_ = 0;
};

namespace
{

// The rest of file, from where it stands; false when it can't be read.
bool ReadRest(FILE* file, std::string& text)
{
    char chunk[CONFIG_READ_CHUNK];
    size_t count = 0;
    while ((count = fread(chunk, 1, sizeof(chunk), file)) > 0)
        text.append(chunk, count);
    return ferror(file) == 0;
}

// The bytes that the last operation read, their measure and their sealed
// copy. Where the copy outlives the file's hold, an operation that reads the
// same bytes again hands OpenNI the same copy: those bytes can't change, so
// nothing is taken from an earlier read but the work of copying and
// measuring them. Every operation still reads the whole file and compares it.
std::shared_ptr<const SealedBytes> Last;
} // namespace

struct SealedBytes
{
    std::string text;
    std::unique_ptr<ConfigTexts> texts;
    QuHeldFile held = {};
    SealedBytes() = default;
    SealedBytes(const SealedBytes&) = delete;
    SealedBytes& operator=(const SealedBytes&) = delete;
    ~SealedBytes() { QuReleaseHeldFile(&held); }
};

namespace
{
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

void FormatConfigPath(char* text, size_t size, const char* configDir, XnUInt16 k)
{
    char name[16];
    package::FormatConfigFileName(name, sizeof(name), k);
    snprintf(text, size, CONFIG_PATH_FORMAT, configDir, name);
}

bool FormatImagePath(char* text, size_t size, const char* configDir, const char* name)
{
    const int length = snprintf(text, size, IMAGE_PATH_FORMAT, configDir, name);
    return length >= 0 && static_cast<size_t>(length) < size;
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

ConfigCopy::ConfigCopy(const char* path) : path_(path)
{
    const int held = QuHoldFile(path, &held_);
    if (held == 0)
        return; // the reader reports the missing file, as it always has
    if (held < 0)
    {
        status_ = STATUS_CONFIG_NOT_MEASURED;
        return;
    }
    // nothing that is thrown leaves the library: bytes that can't be read or
    // measured refuse every read of the operation
    try
    {
        std::string text;
        if (!ReadRest(held_.source, text))
        {
            status_ = STATUS_CONFIG_NOT_MEASURED;
            return;
        }
        if (QU_SEALED_COPY_OUTLIVES_HOLD && Last != nullptr && Last->text == text)
        {
            sealed_ = Last;
            QuReleaseHeldFile(&held_);
            return;
        }
        auto bytes = std::make_shared<SealedBytes>();
        bytes->held = held_;
        held_.source = nullptr;
        held_.copy = -1;
        if (!QuSealHeldFile(&bytes->held, text.data(), text.size()))
        {
            status_ = STATUS_CONFIG_NOT_MEASURED;
            return;
        }
        bytes->texts = std::make_unique<ConfigTexts>(text);
        bytes->text.swap(text);
        sealed_ = bytes;
        Last = QU_SEALED_COPY_OUTLIVES_HOLD ? sealed_ : nullptr;
    }
    catch (...)
    {
        Last.reset();
        sealed_.reset();
        status_ = XN_STATUS_ALLOC_FAILED;
    }
}

ConfigCopy::~ConfigCopy()
{
    QuReleaseHeldFile(&held_);
}

const char* ConfigCopy::ReadPath() const
{
    return sealed_ != nullptr ? sealed_->held.readPath : held_.readPath;
}

XnStatus ConfigCopy::CheckRead(const char* section, const char* key, XnUInt32& line) const
{
    line = 0;
    if (status_ != XN_STATUS_OK)
        return status_;
    if (sealed_ == nullptr)
        return XN_STATUS_OK;
    line = sealed_->texts->LongTextLine(section, key);
    return line == 0 ? XN_STATUS_OK : STATUS_CONFIG_LINE_TOO_LONG;
}

bool ConfigCopy::ReadRefused(const char* section, const char* key, XnStatus& status) const
{
    XnUInt32 line = 0;
    status = CheckRead(section, key, line);
    if (status == STATUS_CONFIG_LINE_TOO_LONG)
        LOG_MSG(CONFIG_LINE_REFUSED_FORMAT, path_, static_cast<unsigned>(CONFIG_TEXT_LIMIT),
                static_cast<unsigned>(line));
    else if (status != XN_STATUS_OK)
        LOG_STATUS(status, CONFIG_NOT_MEASURED_FORMAT, path_);
    return status != XN_STATUS_OK;
}

XnStatus CheckConfigRead(const char* path, const char* section, const char* key, XnUInt32& line)
{
    const ConfigCopy copy(path);
    return copy.CheckRead(section, key, line);
}
