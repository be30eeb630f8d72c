/*
 * Turns numbers, paths, help text and log times into the strings that messages are built from. The
 * functions keep no state of their own and hand back new strings. Help text is split at its
 * newlines, and each piece is wrapped on its own with an indent measured from that piece. A log
 * time goes through the C library's time zone rules, and its UTC offset is found by counting the
 * seconds of two broken-down times and subtracting.
 */
#include "host_text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/upgrade_names.h"
#include "platform/host_platform.h"

namespace host
{

namespace
{

// Two-digit years as the C library's %y reads them: 69 to 99 are 1969 to
// 1999, 00 to 68 are 2000 to 2068.
constexpr int kFirstCenturyYear = 69;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year.
    year -= month <= 2;
    // Division truncates toward zero, so a negative year is first moved down by 399 to land in the
    // right 400-year era.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    // March is month 0 here. The fraction gives the days before a month: 0 for March, 31 for
    // April, 61 for May.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days; 719468 is the count from 0000-03-01 to 1970-01-01.
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// Counts the fields as they stand, with no time zone applied, so the difference of two results is
// the difference of two clock readings.
int64_t SecondsOf(const std::tm& time)
{
    return DaysFromCivil(time.tm_year + 1900, static_cast<unsigned>(time.tm_mon + 1),
                         static_cast<unsigned>(time.tm_mday)) *
               86400 +
           time.tm_hour * 3600 + time.tm_min * 60 + time.tm_sec;
}

} // namespace

std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string Crc16Text(uint32_t crc)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04X", crc & 0xFFFFu);
    return text;
}

std::string ShownPath(const std::string& path)
{
    const std::string here = std::string(1, platform::kPathSeparator) + "." + platform::kPathSeparator;
    std::string shown = path;
    // The erase leaves the closing separator, and the search resumes on it, so "a/././b" shrinks
    // to "a/./b" and then to "a/b".
    for (size_t at = shown.find(here); at != std::string::npos; at = shown.find(here, at))
        shown.erase(at, here.size() - 1);
    return shown;
}

namespace
{

// A continuation line keeps at least this many columns for its words; a
// hanging indent that leaves fewer is replaced by a short one.
constexpr size_t kLeastWrappedText = 20;
constexpr size_t kShortHangingIndent = 4;

// Where the line's text begins: after the first gap of two blanks that
// follows its first word ("  -C,--directory DIR   work in ..."), or after
// its leading blanks.
size_t HangingIndent(const std::string& line)
{
    const size_t lead = line.find_first_not_of(' ');
    if (lead == std::string::npos)
        return 0;
    const size_t gap = line.find("  ", lead);
    if (gap != std::string::npos)
    {
        const size_t text = line.find_first_not_of(' ', gap);
        if (text != std::string::npos)
            return text;
    }
    return lead;
}

std::string WrapLine(const std::string& line, size_t columns)
{
    if (line.size() <= columns)
        return line;
    size_t indent = HangingIndent(line);
    std::string current = line.substr(0, indent);
    // Only continuation lines get the new indent; the first line's prefix is already in current.
    // With 40 columns, text at 30 and two leading blanks, the indent becomes min(2 + 4, 20) = 6.
    if (indent + kLeastWrappedText > columns)
        indent = std::min(line.find_first_not_of(' ') + kShortHangingIndent, columns / 2);
    std::string wrapped;
    bool hasWords = false;
    size_t at = current.size();
    while (at < line.size())
    {
        size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        const std::string word = line.substr(at, end - at);
        at = end + 1;
        if (word.empty())
            continue;
        const std::string gap = hasWords ? " " : "";
        // The first word never moves to a new line, and a word wider than the columns is kept
        // whole.
        if (hasWords && current.size() + gap.size() + word.size() > columns)
        {
            wrapped += current + "\n";
            current = std::string(indent, ' ') + word;
        }
        else
            current += gap + word;
        hasWords = true;
    }
    return wrapped + current;
}

} // namespace

std::string WrapHelp(const std::string& text, size_t columns)
{
    std::string wrapped;
    size_t start = 0;
    // Start may equal the size: text ending in a newline gets one last empty piece, which adds
    // nothing.
    while (start <= text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        wrapped += WrapLine(text.substr(start, end - start), columns);
        if (end < text.size())
            wrapped += '\n';
        start = end + 1;
    }
    return wrapped;
}

std::string VersionText(uint32_t version)
{
    // 0x0503002D gives "5.3.45".
    return std::to_string(version >> 24) + "." + std::to_string((version >> 16) & 0xFF) + "." +
           std::to_string(version & 0xFFFF);
}

std::string Joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : separator) + parts[i];
    return text;
}

std::string LogCannotBeWritten()
{
    return "the upgrade log cannot be written in " + platform::JoinPath(platform::CurrentDirectory(), QU_LOG_DIRECTORY);
}

std::string IsoTimeOfLog(const std::string& date, const std::string& time)
{
    unsigned month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char end = 0;
    // The trailing %c must find nothing: "1/2/2026" also has eight characters, but its leftover
    // "2" makes a fourth conversion and is refused.
    if (date.size() != 8 || time.size() != 8 ||
        std::sscanf(date.c_str(), "%2u/%2u/%2u%c", &month, &day, &year, &end) != 3 ||
        std::sscanf(time.c_str(), "%2u:%2u:%2u%c", &hour, &minute, &second, &end) != 3 || month < 1 || month > 12 ||
        day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return "";
    std::tm local{};
    local.tm_year = static_cast<int>(year) + (static_cast<int>(year) >= kFirstCenturyYear ? 1900 : 2000) - 1900;
    local.tm_mon = static_cast<int>(month) - 1;
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = static_cast<int>(hour);
    local.tm_min = static_cast<int>(minute);
    local.tm_sec = static_cast<int>(second);
    local.tm_isdst = -1; // the zone's rule at that date says whether summer time was on
    // mktime rewrites its argument, so it gets a copy, and the fields printed stay as logged.
    std::tm normal = local;
    const std::time_t instant = std::mktime(&normal);
    const std::tm* utc = instant == static_cast<std::time_t>(-1) ? nullptr : std::gmtime(&instant);
    if (utc == nullptr)
        return "";
    // the offset is what the wall clock showed less the UTC time of the same instant
    const int64_t offset = SecondsOf(normal) - SecondsOf(*utc);
    // The sign is printed separately, so the split works on the magnitude: -12600 seconds is 210
    // minutes, shown as "-03:30".
    const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    char text[40];
    std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02u:%02u:%02u%c%02d:%02d", local.tm_year + 1900, month, day,
                  hour, minute, second, offset < 0 ? '-' : '+', static_cast<int>(minutes / 60),
                  static_cast<int>(minutes % 60));
    return text;
}

} // namespace host
