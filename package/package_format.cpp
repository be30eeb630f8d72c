/*
 * Spells the names that make up a package's layout, tests whether a given name has the right
 * shape, and gathers image names from configuration text. The std::string forms call the
 * char-buffer forms, so both spell a name alike from one format string. ImageNamesIn cuts the
 * stream into lines and hands each to TakeName, which appends the forms of a value to the caller's
 * vector. Nothing is kept between calls.
 */
#include "package_format.h"

#include <cstdio>

namespace package
{

namespace
{

#define VERSION_DIR_FORMAT "%u.%u"
// The width of 3 is a minimum, not a limit: 7 gives "Config.007" and 1000 gives "Config.1000".
#define CONFIG_FILE_NAME_FORMAT "Config.%03u"
#define FILE_SECTION_FORMAT "File%d"

// Longer lines of a configuration file give no name: the library refuses
// far shorter texts unread.
constexpr size_t kMaxConfigLine = 1 << 16;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string Trimmed(const std::string& text)
{
    // Text of blanks alone gives an empty string: first runs up to last, and the second loop then
    // has nothing to do.
    size_t first = 0, last = text.size();
    while (first < last && IsBlank(text[first]))
        ++first;
    while (last > first && IsBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

bool SameLetters(const std::string& text, std::string_view key)
{
    if (text.size() != key.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char a = text[i], b = key[i];
        // Only ASCII letters are folded, so the match doesn't depend on the process's locale.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a) != lower(b))
            return false;
    }
    return true;
}

// The value of a "Name" line in each form that a reader may give it.
void TakeName(const std::string& line, std::vector<std::string>& names)
{
    // The first '=' ends the key; later ones belong to the value.
    const size_t equals = line.find('=');
    if (equals == std::string::npos || !SameLetters(Trimmed(line.substr(0, equals)), CONFIG_KEY_NAME))
        return;
    std::string raw = line.substr(equals + 1);
    if (!raw.empty() && raw.back() == '\r')
        raw.pop_back();
    const std::string trimmed = Trimmed(raw);
    // Both forms go in even when they are equal or empty, so names may hold duplicates.
    names.insert(names.end(), {raw, trimmed});
    // The length test keeps a lone quote from being taken as its own closing one.
    if (trimmed.size() >= 2 && (trimmed.front() == '"' || trimmed.front() == '\'') && trimmed.back() == trimmed.front())
        names.push_back(Trimmed(trimmed.substr(1, trimmed.size() - 2)));
}

// The decimal number of 1 to 3 digits in text, without a leading zero
// unless it is 0; false for anything else.
bool ParseVersionPart(std::string_view text, unsigned& value)
{
    // Three digits at most keep value under 1000, so it can't overflow; the caller checks the
    // limit of 255.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0'))
        return false;
    value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

} // namespace

void FormatVersionDir(char* text, size_t size, unsigned major, unsigned minor)
{
    std::snprintf(text, size, VERSION_DIR_FORMAT, major, minor);
}

void FormatConfigFileName(char* text, size_t size, unsigned k)
{
    std::snprintf(text, size, CONFIG_FILE_NAME_FORMAT, k);
}

void FormatFileSection(char* text, size_t size, int n)
{
    std::snprintf(text, size, FILE_SECTION_FORMAT, n);
}

std::string VersionDirName(unsigned major, unsigned minor)
{
    char text[32];
    FormatVersionDir(text, sizeof(text), major, minor);
    return text;
}

std::string ConfigFileName(unsigned k)
{
    char text[32];
    FormatConfigFileName(text, sizeof(text), k);
    return text;
}

std::string FileSection(int n)
{
    char text[32];
    FormatFileSection(text, sizeof(text), n);
    return text;
}

bool IsVersionDirName(std::string_view name)
{
    // A second point ends up in the minor part, where it is no digit: "5.3.1" is refused.
    const size_t point = name.find('.');
    unsigned major = 0, minor = 0;
    return point != std::string_view::npos && ParseVersionPart(name.substr(0, point), major) &&
           ParseVersionPart(name.substr(point + 1), minor) && major <= kMaxVersionPart && minor <= kMaxVersionPart;
}

bool IsBareFileName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

void ImageNamesIn(std::istream& in, std::vector<std::string>& names)
{
    std::string line;
    bool overlong = false;
    char c = 0;
    while (in.get(c))
    {
        if (c != '\n')
        {
            // The rest of an overlong line is read and dropped, so the next line still starts in
            // the right place.
            if (line.size() < kMaxConfigLine)
                line += c;
            else
                overlong = true;
            continue;
        }
        if (!overlong)
            TakeName(line, names);
        line.clear();
        overlong = false;
    }
    // The last line may lack its newline; after a final newline, line is empty and gives no name.
    if (!overlong)
        TakeName(line, names);
}

} // namespace package
