/*
 * Turns the upgrade library's text log back into facts: flash listings, uploaded images, step
 * statuses, the preparation of the flash and the outcome of each run. ForEachLogLine reads a file
 * in chunks and hands over split lines with their offsets. The lookup functions work on a vector
 * of such lines, mostly from its end backwards, so that the latest occurrence wins.
 * LoggedRunReader instead takes lines one at a time in file order, keeps its progress between
 * calls, and gives its result once Runs has closed the last run. Matching rests on the texts
 * shared with the library through common/log_texts.h, so wording and parser must change together.
 */
#include "library/upgrade_log_reader.h"

#include <XnStatus.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/log_texts.h"
#include "host_text.h"

namespace host
{

namespace
{

// The texts of the library's log that the reader looks for, as it writes them.
constexpr const char* kConnectListing = QU_LOG_CONNECT_LISTING;
constexpr const char* kShutdownListing = QU_LOG_SHUTDOWN_LISTING;
constexpr const char* kListingError = QU_LOG_LISTING_ERROR;
constexpr const char* kListingHeading = "Id  ";
// Used with sscanf, which has already counted the number when it reaches the text after it: a
// result of 1 proves the head and the number, not the middle part.
constexpr const char* kListingCut = QU_LOG_LISTING_CUT_HEAD "%" SCNu32 QU_LOG_LISTING_CUT_MIDDLE;
constexpr const char* kUploadStart = QU_LOG_UPLOAD_START;
constexpr const char* kUploadDone = QU_LOG_UPLOAD_DONE;
constexpr const char* kUploadAtOffset = QU_LOG_UPLOAD_AT_OFFSET;
constexpr const char* kImagePath = QU_LOG_IMAGE_PATH;
constexpr const char* kReadOnlyMark = QU_LOG_READ_ONLY_MARK;
// The lines after a listing that carry its status.
constexpr const char* kConnectListingStatus = QU_LOG_CONNECT_LISTING_STATUS "%" SCNd32;
// As a sscanf format this must match from the start of a message; the same text without the
// conversion serves as the plain prefix kResetLine further down.
constexpr const char* kResetStatus = QU_LOG_RESET_STATUS "%" SCNd32;
constexpr const char* kUpgradeAreaClearing = QU_LOG_UPGRADE_AREA_CLEARING;
constexpr const char* kAreaClearing = QU_LOG_AREA_CLEARING_HEAD "%" SCNx32 QU_LOG_AREA_CLEARING_AND "%" SCNx32;
// The texts of UploadFile's three kinds of skipped entry, and their names.
struct SkipText
{
    const char* start;
    const char* reason;
};
// SkipReason tests these in order as prefixes and returns the first that fits, so a text that
// begins with another one would have to stand before it.
constexpr SkipText kSkipTexts[] = {
    {QU_LOG_SKIP_FUNCTION_CLAUSE, "function clause"},
    {QU_LOG_SKIP_SENSOR_SPECIFIC, "sensor-specific"},
    {QU_LOG_SKIP_DUMMY, "Dummy"},
};
using flash_file::kUnknownTypeName;

bool StartsWith(const std::string& text, const char* prefix)
{
    // A text shorter than the prefix compares as unequal; position 0 is valid even in an empty
    // string, so nothing is thrown.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool EndsWith(const std::string& text, const char* suffix)
{
    const size_t length = std::strlen(suffix);
    // The length is tested first because the subtraction is unsigned and would wrap for a text
    // shorter than the suffix.
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

uint16_t TypeNumber(const std::string& name)
{
    for (uint16_t type = 0; type < flash_file::kTypeCount; ++type)
        if (name == flash_file::kTypeNames[type])
            return type;
    // A name that is not in the table does not reject the row: the row keeps its printed name and
    // gets this type.
    return kTypeUnknown;
}

// "3   APPLICATION             5.03.002d  0x10000    2048        0x1234     [R]"
bool ParseRow(const std::string& text, FlashFileRow& row)
{
    // For the row shown above, the id is 3 and used is 4, the position of the type name, since the
    // space in the format skips the whole gap.
    unsigned id = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%u %n", &id, &used) != 1 || id > 0xFFFF)
        return false;
    std::string rest = text.substr(static_cast<size_t>(used));
    // The unknown type's text is taken whole before the general case, which ends a name at its
    // first space.
    if (StartsWith(rest, kUnknownTypeName))
    {
        row.typeName = kUnknownTypeName;
        rest = rest.substr(std::strlen(kUnknownTypeName));
    }
    else
    {
        const size_t end = rest.find(' ');
        if (end == std::string::npos)
            return false;
        row.typeName = rest.substr(0, end);
        rest = rest.substr(end);
    }
    unsigned major = 0, minor = 0, build = 0, crc = 0;
    uint32_t offset = 0;
    int32_t words = 0;
    // All six values must be read and fit their fields, otherwise the line is no row. ParseListing
    // relies on this refusal to find the end of a listing.
    if (std::sscanf(rest.c_str(), " %x.%x.%x 0x%" SCNx32 " %" SCNd32 " 0x%x", &major, &minor, &build, &offset, &words,
                    &crc) != 6 ||
        major > 0xFF || minor > 0xFF || build > 0xFFFF || crc > 0xFFFF)
        return false;
    row.id = static_cast<uint16_t>(id);
    row.type = TypeNumber(row.typeName);
    // The version's parts are printed in hexadecimal: 5.03.002d gives 5, 3 and 0x2d, packed as
    // 0x0503002D.
    row.version = (uint32_t(major) << 24) | (uint32_t(minor) << 16) | build;
    row.offset = offset;
    // the log prints the size as a signed number
    row.sizeInWords = static_cast<uint32_t>(words);
    row.crc = static_cast<uint16_t>(crc);
    // The mark is optional and is looked for at the end of the whole line, so a row without it is
    // still valid and merely not read-only.
    row.readOnly = EndsWith(text, kReadOnlyMark);
    return true;
}

// The status that the caller of the listing logged after it.
uint32_t ListingStatus(const std::vector<LogLine>& lines, size_t from, const char* format)
{
    // The search runs on to the end of the lines, since other messages may stand between the
    // listing's error and the status that its caller logs.
    for (size_t i = from; i < lines.size(); ++i)
    {
        int32_t status = 0;
        if (std::sscanf(lines[i].message.c_str(), format, &status) == 1)
            return static_cast<uint32_t>(status);
    }
    // Zero here means that no status was logged, not that the listing succeeded; readFailed in the
    // table tells the failure.
    return 0;
}

// The listing that begins after lines[start].
FileTable ParseListing(const std::vector<LogLine>& lines, size_t start, const char* statusFormat)
{
    FileTable table;
    size_t i = start + 1;
    // An error in place of the heading still counts as a listing found, with readFailed set and no
    // rows, so that a caller can tell a failed read from a listing that is absent.
    if (i < lines.size() && StartsWith(lines[i].message, kListingError))
    {
        table.found = true;
        table.readFailed = true;
        table.error = lines[i].message.substr(std::strlen(kListingError));
        table.status = ListingStatus(lines, i + 1, statusFormat);
        return table;
    }
    if (i >= lines.size() || !StartsWith(lines[i].message, kListingHeading))
        return table;
    table.found = true;
    // The first line that does not parse ends the table. A heading with no rows after it gives a
    // found but empty table.
    for (++i; i < lines.size(); ++i)
    {
        FlashFileRow row;
        if (!ParseRow(lines[i].message, row))
            break;
        table.files.push_back(row);
    }
    table.reportedCount = static_cast<uint32_t>(table.files.size());
    uint32_t reported = 0;
    // The line that stopped the loop may say that the listing was cut. With 20 rows printed and 35
    // reported, files holds 20 rows and reportedCount becomes 35; without such a line both agree.
    if (i < lines.size() && std::sscanf(lines[i].message.c_str(), kListingCut, &reported) == 1)
    {
        table.cut = true;
        table.reportedCount = reported;
    }
    return table;
}

FileTable LastTableAfter(const std::vector<LogLine>& lines, const char* opening, const char* statusFormat)
{
    // Only the last opening line is tried. When no listing follows it, the result is a table not
    // found, rather than an older one that would pass for the present state.
    for (size_t i = lines.size(); i-- > 0;)
        if (lines[i].message == opening)
            return ParseListing(lines, i, statusFormat);
    return FileTable{};
}

} // namespace

namespace
{

// One line of text split into the log's fields.
LogLine SplitLine(std::string& text)
{
    // Lines are cut at the newline alone, so a file with CRLF endings leaves a carriage return
    // that would spoil the exact comparisons of messages.
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    LogLine line;
    // The fields before the message, in the order in which the log writes them. Each must end with
    // a tab; a tab after the fifth one stays part of the message.
    std::string* fields[] = {&line.category, &line.date, &line.time, &line.sourceFile, &line.sourceLine};
    size_t start = 0;
    for (std::string* field : fields)
    {
        const size_t tab = text.find('\t', start);
        if (tab == std::string::npos)
        {
            // not the six fields: the whole text is the message
            for (std::string* other : fields)
                other->clear();
            line.message = text;
            return line;
        }
        *field = text.substr(start, tab - start);
        start = tab + 1;
    }
    line.message = text.substr(start);
    return line;
}

constexpr size_t kReadChunk = 64 * 1024;
// The first message of the library's banner after its star lines.
constexpr const char* kBannerOpening = QU_LOG_BANNER_OPENING;

} // namespace

// The callback gets lines as they are read, even before the banner is found. A caller must
// therefore drop what it gathered when the result is not kRead.
LogRead ForEachLogLine(const std::string& path, int64_t from, bool bannerRequired,
                       const std::function<void(const LogLine&)>& onLine)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return LogRead::kCannotOpen;
    if (from > 0 && !in.seekg(from))
        return LogRead::kCannotOpen;
    std::string text;
    std::vector<char> chunk(kReadChunk);
    // With from at 1000 and a line that starts 250 bytes after it, the line's offset is 1250, a
    // position in the file rather than in the part read.
    uint64_t lineStart = 0; // of the line in text, counted from `from`
    uint64_t consumed = 0;
    bool bannerSeen = !bannerRequired;
    const auto finishLine = [&]() -> bool {
        LogLine line = SplitLine(text);
        line.offset = from + static_cast<int64_t>(lineStart);
        // The banner's opening counts only on a line with a date, one that split into the log's
        // fields. Another line that begins at or beyond kBannerWithinBytes ends the search,
        // counted from the starting position and not from the file's start.
        if (!bannerSeen)
        {
            if (line.message == kBannerOpening && !line.date.empty())
                bannerSeen = true;
            else if (lineStart >= kBannerWithinBytes)
                return false;
        }
        onLine(line);
        text.clear();
        return true;
    };
    while (in)
    {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last chunk is usually short, which sets the stream's fail state, yet its bytes
        // count: they are handled here before the loop's condition is tested again.
        const size_t got = static_cast<size_t>(in.gcount());
        if (got == 0)
            break;
        for (size_t i = 0; i < got; ++i)
        {
            const char c = chunk[i];
            ++consumed;
            if (c != '\n')
            {
                // Bounds the memory for a file without newlines. A line of exactly
                // kMaxLogLineBytes is accepted; one more byte makes the file not a log. The text
                // is kept across chunks, so a line may span several.
                if (text.size() >= kMaxLogLineBytes)
                    return LogRead::kNotALog;
                text.push_back(c);
                continue;
            }
            if (!finishLine())
                return LogRead::kNotALog;
            lineStart = consumed;
        }
        // A line holds at most kMaxLogLineBytes, so the one now being read began at or beyond the
        // banner limit. Reading can stop without waiting for its end.
        if (!bannerSeen && consumed >= kBannerWithinBytes + kMaxLogLineBytes)
            return LogRead::kNotALog;
    }
    // The end of the file also sets the fail state, so only bad() tells a read error. It is tested
    // before the remaining text is handed over as a line.
    if (in.bad())
        return LogRead::kCannotOpen;
    // A last line without its newline is still delivered; a file that ends with a newline yields
    // no extra empty line.
    if (!text.empty() && !finishLine())
        return LogRead::kNotALog;
    // An empty file reaches this point too: it is read with no lines when no banner is required,
    // and is not a log when one is.
    return bannerSeen ? LogRead::kRead : LogRead::kNotALog;
}

bool ReadUpgradeLog(const std::string& path, std::vector<LogLine>& lines, int64_t from)
{
    // Earlier contents are replaced, not added to. After a failure the vector may hold the lines
    // read up to that point.
    lines.clear();
    return ForEachLogLine(path, from, false, [&](const LogLine& line) { lines.push_back(line); }) == LogRead::kRead;
}

const FlashFileRow* FileTable::AtOffset(uint32_t offset) const
{
    // The pointer refers into files, so it is valid only as long as the table lives and its rows
    // are not changed.
    for (const FlashFileRow& row : files)
        if (row.offset == offset)
            return &row;
    return nullptr;
}

bool FileTable::HasMarker() const
{
    for (const FlashFileRow& row : files)
        if (row.type == UPGRADE_IN_PROGRESS)
            return true;
    return false;
}

FileTable LastConnectTable(const std::vector<LogLine>& lines)
{
    return LastTableAfter(lines, kConnectListing, kConnectListingStatus);
}

bool LastResetStatus(const std::vector<LogLine>& lines, uint32_t& status)
{
    // The latest reset decides, whether it went well or not. When none is logged, status keeps the
    // caller's value.
    for (size_t i = lines.size(); i-- > 0;)
    {
        int32_t logged = 0;
        if (std::sscanf(lines[i].message.c_str(), kResetStatus, &logged) == 1)
        {
            status = static_cast<uint32_t>(logged);
            return true;
        }
    }
    return false;
}

std::vector<UploadedImage> UploadedImages(const std::vector<LogLine>& lines)
{
    std::vector<UploadedImage> images;
    for (const LogLine& line : lines)
    {
        const std::string& text = line.message;
        if (!StartsWith(text, kUploadStart) || !EndsWith(text, kUploadDone))
            continue;
        // "Upload file number %d, %s at offset %#X of size %d CRC %d succesfull."
        UploadedImage image;
        int used = 0;
        // sscanf returns 1 as soon as the number is read, even when the comma after it is missing;
        // used is then still 0, which the second test catches.
        if (std::sscanf(text.c_str(), QU_LOG_UPLOAD_START "%" SCNd32 ", %n", &image.entry, &used) != 1 || used == 0)
            continue;
        // Searched from the end, because the path before it may contain the same words.
        const size_t at = text.rfind(kUploadAtOffset);
        // Keeps the length passed to substr below from wrapping when the text was found before the
        // path's beginning.
        if (at == std::string::npos || at < static_cast<size_t>(used))
            continue;
        image.path = text.substr(static_cast<size_t>(used), at - static_cast<size_t>(used));
        int32_t size = 0;
        int32_t crc = 0;
        // The log prints the offset with %#X, so 65536 stands as 0X10000 and zero as a plain 0;
        // the hexadecimal conversion reads both. Size and CRC are printed signed and are cast back
        // below.
        if (std::sscanf(text.c_str() + at + std::strlen(kUploadAtOffset),
                        "%" SCNx32 " of size %" SCNd32 " CRC %" SCNd32, &image.offset, &size, &crc) != 3)
            continue;
        image.size = static_cast<uint32_t>(size);
        image.crc = static_cast<uint32_t>(crc);
        images.push_back(image);
    }
    return images;
}

std::string LastImagePath(const std::vector<LogLine>& lines)
{
    for (size_t i = lines.size(); i-- > 0;)
    {
        const std::string& text = lines[i].message;
        // Going backwards, an entry's start met before any image path means that the latest entry
        // has logged no path yet. A path further up would belong to an earlier entry.
        if (StartsWith(text, kUploadStart) && !EndsWith(text, kUploadDone))
            return {};
        // Only the one point that closes the sentence is removed: "images/app.bin." after the
        // prefix gives "images/app.bin", with the points inside the path kept.
        if (StartsWith(text, kImagePath) && EndsWith(text, "."))
            return text.substr(std::strlen(kImagePath), text.size() - std::strlen(kImagePath) - 1);
    }
    return {};
}

std::string SkipReason(const std::vector<LogLine>& lines)
{
    if (lines.empty())
        return {};
    // Only the last line is examined, so the caller must pass lines that end with the entry in
    // question.
    for (const SkipText& skip : kSkipTexts)
        if (StartsWith(lines.back().message, skip.start))
            return skip.reason;
    return {};
}

bool LoggedUpgradeArea(const std::vector<LogLine>& lines, uint32_t& first, uint32_t& end)
{
    // the marker's removal clears an area of its own: only the one that
    // follows the upgrade area's opening line counts
    for (size_t i = lines.size(); i-- > 0;)
        if (lines[i].message == kUpgradeAreaClearing)
        {
            for (size_t k = i + 1; k < lines.size(); ++k)
                if (std::sscanf(lines[k].message.c_str(), kAreaClearing, &first, &end) == 2)
                    return true;
            // The search does not go on to an older clearing. The outputs count only when the
            // result is true, since a partial match may already have changed first.
            return false;
        }
    return false;
}

namespace
{

// The text that follows a step's status number: " : TEXT" or " TEXT", then
// the end of the line or a point ("rc : 0 OK." and "... rc : %d %s. It is
// not read."), TEXT being the status's own text, as the library wrote it.
bool FollowedByStatusText(const std::string& rest, uint32_t status)
{
    const std::string text = xnGetStatusString(status);
    for (const char* separator : {" : ", " "})
    {
        // The text must be followed by the end or a point, so a longer word that merely begins
        // like the status text is not accepted.
        const std::string expected = separator + text;
        if (rest.compare(0, expected.size(), expected) == 0 &&
            (rest.size() == expected.size() || rest[expected.size()] == '.'))
            return true;
    }
    return false;
}

} // namespace

bool StatusOfLine(const std::string& message, uint32_t& status)
{
    // the library ends a step's line with its status in signed decimal and
    // the status text, after "rc : " or "result : "; a number without its
    // text is a value of the line (a path, a flag, a count)
    for (const char* marker : {"rc : ", "result : "})
    {
        // The last occurrence is taken, since the status ends the line. If no status text follows
        // it, the next marker is still tried; status is written only on success.
        const size_t at = message.rfind(marker);
        if (at == std::string::npos)
            continue;
        const char* number = message.c_str() + at + std::strlen(marker);
        int32_t value = 0;
        int used = 0;
        // %n stands directly after the number, without a space that would skip the separator,
        // because FollowedByStatusText compares the separator as well.
        if (std::sscanf(number, "%" SCNd32 "%n", &value, &used) == 1 &&
            FollowedByStatusText(number + used, static_cast<uint32_t>(value)))
        {
            status = static_cast<uint32_t>(value);
            return true;
        }
    }
    return false;
}

namespace
{

// The library's texts that tell how a run went.
constexpr const char* kCurrentVersion = QU_LOG_CURRENT_VERSION;
constexpr const char* kTargetVersion = QU_LOG_TARGET_VERSION;
constexpr const char* kPreUpload = QU_LOG_PRE_UPLOAD;
// PreUploadFiles ends with the clearing of the upgrade area
constexpr const char* kPreUploadDone = QU_LOG_UPGRADE_AREA_CLEARED;
constexpr const char* kConnected = QU_LOG_CONNECTED;
// Shutdown's last line: its closing line, or the reset's when the reset
// failed (Shutdown returns at once then)
constexpr const char* kShutdownDone = QU_LOG_SHUTDOWN_DONE;
constexpr const char* kShutdownWithErrors = QU_LOG_SHUTDOWN_WITH_ERRORS;
constexpr const char* kResetLine = QU_LOG_RESET_STATUS;
constexpr const char* kPostUploadStart = QU_LOG_POST_UPLOAD_START;
constexpr const char* kPostUploadDone = QU_LOG_POST_UPLOAD_DONE;
// Looked for anywhere in a line, unlike the texts that are compared whole or as a prefix.
constexpr const char* kSkippedEntry = QU_LOG_SKIPPED_ENTRY;
constexpr int32_t kMaxEntry = 0x7FFFFFFF;

// "5.3.45" out of "Check current version result 5.3.45."
std::string VersionAfter(const std::string& text, const char* prefix)
{
    // The caller must have checked the prefix; on a text shorter than it, substr would throw.
    std::string version = text.substr(std::strlen(prefix));
    if (!version.empty() && version.back() == '.')
        version.pop_back();
    return version;
}

// The library's texts of PreUploadFiles after its start: the marker's flash
// (the first flash after the start), and the clearing's lines of each file
// in the area and of one that it deletes.
constexpr const char* kPreparationFlash = QU_LOG_FLASHED "%x rc : %u";
constexpr const char* kAreaFileInfo = QU_LOG_AREA_FILE_INFO "%x CRC %d offset %x";
constexpr const char* kWillBeDeleted = QU_LOG_AREA_FILE_DELETED;

} // namespace

bool LoggedPreparation::Deleted(uint32_t offset) const
{
    return std::find(deletedOffsets.begin(), deletedOffsets.end(), offset) != deletedOffsets.end();
}

LoggedPreparation LastPreparation(const std::vector<LogLine>& lines)
{
    LoggedPreparation prepared;
    size_t start = lines.size();
    // The loop ends once start is set. Without any preparation, start stays at the end of the
    // lines, and the empty result is returned.
    for (size_t i = lines.size(); i-- > 0 && start == lines.size();)
        if (lines[i].message == kPreUpload)
            start = i;
    uint32_t current = 0;
    bool inArea = false;
    for (size_t i = start; i < lines.size(); ++i)
    {
        const std::string& text = lines[i].message;
        unsigned offset = 0, status = 0, attributes = 0;
        int crc = 0;
        // Only the first flash after the start is the marker's; once it is recorded, the test is
        // skipped, and later flashes leave it unchanged.
        if (!prepared.markerFlashed && std::sscanf(text.c_str(), kPreparationFlash, &offset, &status) == 2)
        {
            prepared.markerFlashed = true;
            prepared.markerOffset = offset;
            prepared.markerStatus = status;
        }
        else if (std::sscanf(text.c_str(), kAreaFileInfo, &attributes, &crc, &offset) == 3)
        {
            // The line that announces a deletion carries no offset, so the one from the file's
            // information line is remembered for it.
            current = offset;
            inArea = true;
        }
        else if (inArea && text.size() > std::strlen(kWillBeDeleted) && EndsWith(text, kWillBeDeleted))
        {
            prepared.deletedOffsets.push_back(current);
            // Each information line can account for one deletion only; a second deletion line
            // without new information adds nothing.
            inArea = false;
        }
    }
    return prepared;
}

void LoggedRunReader::Line(const LogLine& line)
{
    const std::string& text = line.message;
    // The run starts two lines before its opening message, at the banner's star lines. With lines
    // at offsets 0, 80 and 160 and the opening at 160, earlier_ holds 0 and 80, and the run's
    // start is 0.
    const int64_t bannerStart = earlier_[0];
    earlier_[0] = earlier_[1];
    earlier_[1] = line.offset;
    if (text == kBannerOpening && !line.date.empty())
    {
        // The run before must be stored first, as the next statements reset its record and
        // progress. A run that was cut off is thus closed by the banner of its successor.
        CloseRun();
        open_ = true;
        run_ = LoggedRun{};
        progress_ = Progress{};
        run_.date = line.date;
        run_.time = line.time;
        run_.start = bannerStart;
    }
    // Lines before the first banner belong to no known run and are passed over.
    if (!open_)
        return;
    Progress& p = progress_;
    if (StartsWith(text, kCurrentVersion))
    {
        // The first version read is the firmware that the run found. Later ones count only after
        // the marker's removal, as the read-back; those in between are ignored.
        if (run_.firmware.empty())
            run_.firmware = VersionAfter(text, kCurrentVersion);
        else if (p.finished)
            run_.readBack = VersionAfter(text, kCurrentVersion);
    }
    else if (run_.target.empty() && StartsWith(text, kTargetVersion))
        run_.target = VersionAfter(text, kTargetVersion);
    else if (text == kPreUpload)
        p.prepared = true;
    else if (p.prepared && text == kPreUploadDone)
        p.preparedDone = true;
    else if (text == kConnected)
        p.sensorOpen = true;
    else if (text == kShutdownDone || text == kShutdownWithErrors)
        p.sensorOpen = false;
    else if (text == kPostUploadStart)
        p.finishing = true;
    else if (text == kPostUploadDone)
        p.finished = true;
    else if (StartsWith(text, kUploadStart) && EndsWith(text, kUploadDone) &&
             text.find(kSkippedEntry) == std::string::npos)
    {
        // Closing the entry leaves its number in p.entry, from which "after entry N" is built
        // later. Lines with the skip text were kept out of this branch, so no entry counts as both
        // uploaded and skipped.
        ++run_.uploaded;
        p.entryOpen = false;
    }
    else if (text.find(kSkippedEntry) != std::string::npos)
    {
        ++run_.skipped;
        p.entryOpen = false;
    }
    else if (StartsWith(text, kUploadStart))
    {
        // This branch sees only starts, as the finished and skipped lines were taken above.
        // strtoll gives 0 without digits and saturates on overflow; the clamp then keeps the
        // number between 0 and kMaxEntry.
        p.entry = std::strtoll(text.c_str() + std::strlen(kUploadStart), nullptr, 10);
        p.entry = std::max<int64_t>(0, std::min<int64_t>(p.entry, kMaxEntry));
        p.entryOpen = true;
    }
    else if (text == kShutdownListing && p.prepared && !p.shutdown)
    {
        // From here on statuses no longer replace the run's own, so an error during the shutdown
        // does not hide the step that failed.
        p.shutdown = true;
        return;
    }
    // the failing step's status: the last one of the lines before the
    // shutdown that is not OK
    uint32_t status = 0;
    // Read even after the shutdown began, because the reset's test below needs it.
    const bool hasStatus = StatusOfLine(text, status);
    // A later OK does not erase a failure, while a later failure replaces it.
    if (!p.shutdown && hasStatus && status != 0)
    {
        run_.hasStatus = true;
        run_.status = status;
    }
    // a reset that fails ends Shutdown there
    if (StartsWith(text, kResetLine) && hasStatus && status != 0)
        p.sensorOpen = false;
}

std::string LoggedRunReader::Stage() const
{
    // Tested from the furthest step back to the first, since the flags of earlier steps stay set
    // as the run goes on. With entry 7 open the answer is "at entry 7"; once it is closed, "after
    // entry 7".
    const Progress& p = progress_;
    if (p.finished)
        return "while reading the sensor back";
    if (p.finishing)
        return "while removing the upload marker";
    if (p.entryOpen)
        return "at entry " + std::to_string(p.entry);
    if (p.entry > 0)
        return "after entry " + std::to_string(p.entry);
    if (p.preparedDone)
        return "before the first entry";
    return "while preparing the flash";
}

void LoggedRunReader::CloseRun()
{
    // Makes a second call harmless: both a new banner and Runs close the run, and it must be
    // stored only once.
    if (!open_)
        return;
    open_ = false;
    const Progress& p = progress_;
    // Set for a run that wrote nothing as well, so interrupted can be true beside the outcome "no
    // write".
    run_.interrupted = p.sensorOpen;
    run_.wrote = p.prepared;
    bool failed = false;
    if (!p.prepared)
        run_.outcome = "no write";
    else if (p.sensorOpen)
    {
        // no Shutdown after the last connection: the run did not end its
        // own way, whatever status its last step logged
        run_.outcome = "stopped";
        run_.stage = Stage();
    }
    else if (p.finished)
        run_.outcome = run_.readBack.empty()          ? "uploaded, not read back"
                       : run_.readBack == run_.target ? "done"
                                                      : "not verified";
    else if (!run_.hasStatus)
    {
        // every step it logged went well, and it ended before the marker's
        // removal: stopped between steps (on request, or by the tool)
        run_.outcome = "stopped";
        run_.stage = Stage();
    }
    else
    {
        // Reached when the flash was prepared, the sensor was closed, the run did not finish and a
        // step logged an error. If entry 12 has started without a closing line, the outcome is
        // "failed at entry 12"; if it was closed, "failed after entry 12".
        failed = true;
        run_.outcome = p.entryOpen       ? "failed at entry " + std::to_string(p.entry)
                       : p.finishing     ? "failed removing the upload marker"
                       : !p.preparedDone ? "failed while preparing the flash"
                       : p.entry == 0    ? "failed reading the number of entries"
                                         : "failed after entry " + std::to_string(p.entry);
    }
    // A status is reported only with a failure. One logged by a step that the run got past would
    // otherwise appear beside an outcome such as "done".
    if (!failed)
    {
        run_.hasStatus = false;
        run_.status = 0;
    }
    runs_.push_back(std::move(run_));
}

std::vector<LoggedRun> LoggedRunReader::Runs()
{
    // The last run has no banner after it to close it. The list is moved out, so this is to be
    // called once, after the last line.
    CloseRun();
    return std::move(runs_);
}

std::vector<LoggedRun> LoggedRuns(const std::vector<LogLine>& lines)
{
    // For lines already in memory; they must be in file order and carry their offsets, from which
    // each run's start is taken.
    LoggedRunReader reader;
    for (const LogLine& line : lines)
        reader.Line(line);
    return reader.Runs();
}

} // namespace host
