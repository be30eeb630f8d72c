/*
 * Builds an upgrade's plan by comparing two flash file tables, prints it, turns it into JSON and
 * holds a later run to it. MakePlan sorts the old files into kept and deleted, and PlanOfRehearsal
 * adds the marker, the count of entries, the area and both tables, which the printed and the JSON
 * maps are drawn from. While a run is under way, the departure checks compare its log lines and
 * its count with the plan; after it, VerifyAgainstPlan compares the table read back. The functions
 * share no state beyond the plan handed to them, so a field that was left unset, such as the area,
 * silently turns off the check that rests on it.
 */
#include "upgrade/upgrade_plan.h"

#include <XnStatus.h>

#include <cstdio>
#include <type_traits>

#include "host_text.h"

namespace host
{

namespace
{

// The flash table holds 16 bits of CRC where an image carries 32, so only the low half can be
// compared: 0x1234ABCD is expected as 0xABCD.
constexpr uint32_t kCrc16Mask = 0xFFFF;
// The widest line of the plan and the maps' legends, so that they fit a
// terminal of 80 columns.
constexpr size_t kTextColumns = 79;
// The indent and the separator both count towards kTextColumns when PrintFlashMap breaks the
// legend into lines.
const std::string kLegendIndent = "      ";
const std::string kLegendSeparator = ";  ";
// Columns of the plan's rows (a longer text takes what it needs).
constexpr size_t kIdColumn = 4;
constexpr size_t kTypeColumn = 18;
constexpr size_t kVersionColumn = 7;
constexpr size_t kOffsetColumn = 8;
constexpr size_t kSectionColumn = 5;
constexpr size_t kImageColumn = 22;

// The space after the padding keeps columns apart even when a text fills or exceeds its width:
// "12" at width 4 takes 5 characters, and a text of 6 takes 7, uncut.
std::string Padded(std::string text, size_t width)
{
    if (text.size() < width)
        text.resize(width, ' ');
    return text + " ";
}

// For rows that end without a mark: the padding of their last column would otherwise stay as
// trailing blanks.
std::string TrimmedEnd(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// The image's name in the path that the log gave: after its last separator,
// '/' or the Windows library's '\\' (an image name holds neither).
std::string FileName(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Both arms have to be Json for the conditional to have one type, hence the explicit null for an
// area that is absent.
Json AreaJson(const std::optional<FlashArea>& area)
{
    return area ? Json{{"first", area->first}, {"end", area->end}} : Json(nullptr);
}

// The read-only flag and the type's name are not compared, so a file that differs in these alone
// still counts as the same one.
bool SameFile(const FlashFileRow& a, const FlashFileRow& b)
{
    return a.id == b.id && a.offset == b.offset && a.type == b.type && a.version == b.version &&
           a.sizeInWords == b.sizeInWords && a.crc == b.crc;
}

// A member of a row that the tool's rehearsal's child wrote; a missing or
// mistyped one reads as the fallback, so that no report can throw.
template <typename T>
T MemberOr(const Json& object, const char* key, T fallback)
{
    const auto member = object.find(key);
    if (member == object.end())
        return fallback;
    // The type is tested before get, which throws on a mismatch. A null falls back as well, which
    // is how the null that RowJson writes for an unknown type becomes kTypeUnknown again.
    if constexpr (std::is_same_v<T, bool>)
        return member->is_boolean() ? member->get<bool>() : fallback;
    else if constexpr (std::is_same_v<T, std::string>)
        return member->is_string() ? member->get<std::string>() : fallback;
    else
        return member->is_number_integer() ? member->get<T>() : fallback;
}

// The result ends in the padding of the offset column: callers either append a mark or a reason to
// it, or trim it.
std::string Row(const FlashFileRow& row)
{
    return "id " + Padded(std::to_string(row.id), kIdColumn) + Padded(row.typeName, kTypeColumn) +
           Padded(VersionText(row.version), kVersionColumn) + "at " + Padded(Hex(row.offset), kOffsetColumn);
}

// A read-only file that the upgrade deletes: on purpose, when an image of
// the plan takes its place.
std::string DeletedMark(const FlashFileRow& row, const UpgradePlan& plan)
{
    if (!row.readOnly)
        return std::string();
    // Only an image that starts at the very offset of the deleted file counts as its replacement;
    // one that merely overlaps it does not.
    for (const PlannedImage& image : plan.written)
        if (image.offset == row.offset)
            return "(read-only, replaced)";
    return "(read-only)";
}

} // namespace

// A word is two bytes and an odd size rounds up: 5 bytes give (5 + 1) / 2 = 3 words. The sum is
// made in 64 bits because 0xFFFFFFFF + 1 would wrap to 0 in 32.
uint32_t WordsOf(uint32_t bytes)
{
    return static_cast<uint32_t>((uint64_t(bytes) + 1) / 2);
}

std::string PlannedImage::FileName() const
{
    // The qualification is needed: inside the struct the member hides the free function of the
    // same name.
    return host::FileName(path);
}

uint64_t UpgradePlan::WrittenBytes() const
{
    // Summed in 64 bits, since several 32-bit sizes together can exceed 32.
    uint64_t bytes = 0;
    for (const PlannedImage& image : written)
        bytes += image.size;
    return bytes;
}

// The pointer leads into written, so it holds only as long as that vector is neither changed nor
// destroyed.
const PlannedImage* UpgradePlan::ImageOf(int32_t entry) const
{
    for (const PlannedImage& image : written)
        if (image.entry == entry)
            return &image;
    return nullptr;
}

void PrintFlashMap(const FlashMap& map, const CommandOutput& output)
{
    output.Line("    " + map.drawn);
    // The scale goes first and is wrapped together with the legend's items, as if it were one of
    // them.
    std::vector<std::string> items = {map.scale};
    items.insert(items.end(), map.legend.begin(), map.legend.end());
    std::string legend;
    for (const std::string& item : items)
    {
        // With the indent of 6 and the separator of 3, a line that holds 50 characters still takes
        // an item of 20 (79 in all), while one of 21 starts the next line. An item too long for
        // any line is printed alone and uncut, because an empty legend never breaks.
        if (!legend.empty() &&
            kLegendIndent.size() + legend.size() + kLegendSeparator.size() + item.size() > kTextColumns)
        {
            output.Line(kLegendIndent + legend);
            legend.clear();
        }
        legend += (legend.empty() ? "" : kLegendSeparator) + item;
    }
    // The loop prints a line only when the next item does not fit, so the last one is still
    // pending here.
    if (!legend.empty())
        output.Line(kLegendIndent + legend);
}

// What is written comes from images alone, not from a comparison of the tables; the tables decide
// only what is kept or deleted, and after also lends each image its type and version.
UpgradePlan MakePlan(const FileTable& before, const FileTable& after, const std::vector<UploadedImage>& images,
                     const std::string& versionAfter)
{
    UpgradePlan plan;
    plan.versionAfter = versionAfter;
    for (const FlashFileRow& row : before.files)
    {
        // Files are matched by offset, so a file whose place another one has taken counts as
        // deleted, just like one whose place is empty.
        const FlashFileRow* still = after.AtOffset(row.offset);
        if (still != nullptr && SameFile(row, *still))
        {
            // The first reason that fits wins: algorithm parameters that are also read-only are
            // reported as algorithm parameters. The last reason is what remains for a file that
            // survived; no area is consulted for it.
            const char* why = row.type == ALGORITHM_PARAMS ? "algorithm parameters"
                              : row.readOnly               ? "read-only"
                                                           : "outside the upgrade area";
            plan.kept.push_back({row, why});
        }
        else
            plan.deleted.push_back(row);
    }
    for (const UploadedImage& image : images)
    {
        PlannedImage planned;
        planned.entry = image.entry;
        planned.path = image.path;
        planned.offset = image.offset;
        planned.size = image.size;
        planned.crc = image.crc;
        // Without a row at the image's offset the type stays kTypeUnknown and its name empty,
        // which PrintPlan shows as "?" and PlanJson writes as a null type.
        if (const FlashFileRow* row = after.AtOffset(image.offset))
        {
            planned.type = row->type;
            planned.typeName = row->typeName;
            planned.version = row->version;
        }
        plan.written.push_back(planned);
    }
    return plan;
}

UpgradePlan PlanOfRehearsal(const FileTable& before, const TwinReport& twin)
{
    UpgradePlan plan = MakePlan(before, twin.tableAfter, twin.images, twin.firmwareAfter);
    // The offset is taken only when the twin reported on the marker and the marker stood;
    // otherwise it stays empty, and MarkerDeparture then has nothing to check.
    if (twin.marker.reported && twin.marker.stands)
        plan.markerOffset = twin.marker.offset;
    plan.entries = twin.entries;
    plan.area = twin.area;
    plan.before = before;
    plan.after = twin.tableAfter;
    return plan;
}

void PrintPlan(const UpgradePlan& plan, const CommandOutput& output)
{
    output.Line("Plan, rehearsed on a simulated twin of the sensor:");
    output.Line("  Delete " + std::to_string(plan.deleted.size()) + " file(s):");
    for (const FlashFileRow& row : plan.deleted)
    {
        const std::string mark = DeletedMark(row, plan);
        // A mark needs the row's padding before it, so only a row without one is trimmed.
        output.Line("    " + (mark.empty() ? TrimmedEnd(Row(row)) : Row(row) + mark));
    }
    output.Line("  Write " + std::to_string(plan.written.size()) + " image(s):");
    for (const PlannedImage& image : plan.written)
        output.Line("    " + Padded("File" + std::to_string(image.entry), kSectionColumn) +
                    Padded(FileName(image.path), kImageColumn) +
                    Padded(image.typeName.empty() ? "?" : image.typeName, kTypeColumn) + "at " +
                    Padded(Hex(image.offset), kOffsetColumn) + std::to_string(image.size) + " bytes");
    output.Line("  Keep " + std::to_string(plan.kept.size()) + " file(s):");
    for (const KeptFile& kept : plan.kept)
        output.Line("    " + Row(kept.file) + kept.why);
    if (plan.markerOffset)
    {
        output.Line("  The upload marker stands at " + Hex(*plan.markerOffset) + " while the images are written,");
        output.Line("  and is removed last.");
    }
    output.Line("  After its reset the sensor reports " + plan.versionAfter + ".");
    // One span over both tables and the area, passed to both drawings, so that the same place in
    // the two maps means the same place in the flash.
    const uint64_t span = FlashMapSpan({&plan.before, &plan.after}, plan.area);
    output.Line("  The flash before (the upgrade area in brackets):");
    PrintFlashMap(DrawFlashMap(plan.before, plan.area, span), output);
    output.Line("  The flash after:");
    PrintFlashMap(DrawFlashMap(plan.after, plan.area, span), output);
}

// The version is written twice: as text for the reader, and as the number that TableFromJson reads
// back.
Json RowJson(const FlashFileRow& row)
{
    return {{"id", row.id},
            {"type", row.type == kTypeUnknown ? Json(nullptr) : Json(row.type)},
            {"type_name", row.typeName},
            {"version", VersionText(row.version)},
            {"version_number", row.version},
            {"offset", row.offset},
            {"size_in_words", row.sizeInWords},
            {"crc", row.crc},
            {"read_only", row.readOnly}};
}

Json TableJson(const FileTable& table)
{
    Json rows = Json::array();
    for (const FlashFileRow& row : table.files)
        rows.push_back(RowJson(row));
    return rows;
}

// Anything but an array gives a default table that is not marked as found, whereas an empty array
// gives a found table without files.
FileTable TableFromJson(const Json& rows)
{
    FileTable table;
    if (!rows.is_array())
        return table;
    table.found = true;
    for (const Json& item : rows)
    {
        // An item that is not an object is dropped, while an object with missing members still
        // becomes a row, filled with the fallbacks.
        if (!item.is_object())
            continue;
        FlashFileRow row;
        row.id = MemberOr(item, "id", uint16_t(0));
        row.type = MemberOr(item, "type", kTypeUnknown);
        row.typeName = MemberOr(item, "type_name", std::string());
        row.version = MemberOr(item, "version_number", uint32_t(0));
        row.offset = MemberOr(item, "offset", uint32_t(0));
        row.sizeInWords = MemberOr(item, "size_in_words", uint32_t(0));
        row.crc = MemberOr(item, "crc", uint16_t(0));
        row.readOnly = MemberOr(item, "read_only", false);
        table.files.push_back(row);
    }
    // Counted from the rows that were read, so the count agrees with them even when items were
    // dropped.
    table.reportedCount = static_cast<uint32_t>(table.files.size());
    return table;
}

Json ImageJson(const UploadedImage& image)
{
    return {{"entry", image.entry},
            {"path", image.path},
            {"offset", image.offset},
            {"size", image.size},
            {"crc", image.crc}};
}

std::string HexOfBytes(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    // Taken as unsigned: a byte from 0x80 up could be negative as a plain char and would index
    // before the digits. The byte 0xE9 gives "e9".
    for (unsigned char byte : bytes)
        hex += {digits[byte >> 4], digits[byte & 0xF]};
    return hex;
}

// Reads only what HexOfBytes writes, lowercase digits in pairs. On failure bytes keeps its old
// value, which ImagesFromJson relies on; an empty text is valid and gives no bytes.
bool BytesOfHex(const std::string& hex, std::string& bytes)
{
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    if (hex.size() % 2 != 0)
        return false;
    std::string decoded;
    for (size_t i = 0; i < hex.size(); i += 2)
    {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        // "e9" gives 14 << 4 | 9 = 233, the byte 0xE9.
        decoded += static_cast<char>(high << 4 | low);
    }
    bytes = std::move(decoded);
    return true;
}

// The hex is added beside the members of ImageJson, and ImagesFromJson prefers it to "path" when
// it decodes.
Json ExactImageJson(const UploadedImage& image)
{
    Json item = ImageJson(image);
    item[kExactPathKey] = HexOfBytes(image.path);
    return item;
}

std::vector<UploadedImage> ImagesFromJson(const Json& images)
{
    std::vector<UploadedImage> result;
    if (!images.is_array())
        return result;
    for (const Json& item : images)
    {
        if (!item.is_object())
            continue;
        UploadedImage image;
        image.entry = MemberOr(item, "entry", int32_t(0));
        image.path = MemberOr(item, "path", std::string());
        // the exact bytes where the report carries them: "path" is the
        // readable form, with bytes that are not UTF-8 replaced
        const auto exact = item.find(kExactPathKey);
        // The result can be ignored: hex that does not decode leaves the path as "path" gave it.
        if (exact != item.end() && exact->is_string())
            BytesOfHex(exact->get<std::string>(), image.path);
        image.offset = MemberOr(item, "offset", uint32_t(0));
        image.size = MemberOr(item, "size", uint32_t(0));
        image.crc = MemberOr(item, "crc", uint32_t(0));
        result.push_back(image);
    }
    return result;
}

Json PlanJson(const UpgradePlan& plan)
{
    Json deleted = Json::array();
    for (const FlashFileRow& row : plan.deleted)
        deleted.push_back(RowJson(row));
    Json written = Json::array();
    for (const PlannedImage& image : plan.written)
        written.push_back({{"entry", image.entry},
                           {"section", "File" + std::to_string(image.entry)},
                           {"path", image.path},
                           {"file", FileName(image.path)},
                           {"type", image.type == kTypeUnknown ? Json(nullptr) : Json(image.type)},
                           {"type_name", image.typeName},
                           {"offset", image.offset},
                           {"size", image.size},
                           {"crc", image.crc}});
    Json kept = Json::array();
    for (const KeptFile& file : plan.kept)
    {
        // A kept file has the members of any other table row, with the reason added.
        Json row = RowJson(file.file);
        row["why"] = file.why;
        kept.push_back(row);
    }
    // The same span as in PrintPlan, so that the maps in the report match the printed ones.
    const uint64_t span = FlashMapSpan({&plan.before, &plan.after}, plan.area);
    return {{"delete", deleted},
            {"write", written},
            {"keep", kept},
            {"version_after", plan.versionAfter},
            {"area", AreaJson(plan.area)},
            {"marker_offset", plan.markerOffset ? Json(*plan.markerOffset) : Json(nullptr)},
            {"map_before", DrawFlashMap(plan.before, plan.area, span).line},
            {"map_after", DrawFlashMap(plan.after, plan.area, span).line}};
}

std::optional<Departure> MarkerDeparture(const UpgradePlan& plan, const std::vector<LogLine>& lines)
{
    if (!plan.markerOffset)
        return std::nullopt;
    const uint32_t planned = *plan.markerOffset;
    const LoggedPreparation prepared = LastPreparation(lines);
    // A marker that is missing or elsewhere ends the check here, with markerGone left false; that
    // flag is only for a marker that was flashed as planned and then deleted.
    if (!prepared.markerFlashed || prepared.markerOffset != planned)
        return Departure{
            "the upload marker was " +
            (prepared.markerFlashed ? "flashed at " + Hex(prepared.markerOffset) : std::string("not flashed")) +
            ", the rehearsal's at " + Hex(planned)};
    if (prepared.Deleted(planned))
        return Departure{"the clearing deleted the upload marker at " + Hex(planned), true};
    return std::nullopt;
}

std::optional<Departure> AreaDeparture(const UpgradePlan& plan, const std::vector<LogLine>& lines)
{
    if (!plan.area)
        return std::nullopt;
    uint32_t first = 0, end = 0;
    // Both bounds have to match exactly, and a log that yields no area counts as a departure too,
    // not as nothing to check.
    if (LoggedUpgradeArea(lines, first, end) && first == plan.area->first && end == plan.area->end)
        return std::nullopt;
    return Departure{"the upgrade area cleared is not the rehearsed one"};
}

std::optional<Departure> CountDeparture(const UpgradePlan& plan, int32_t count)
{
    if (count == plan.entries)
        return std::nullopt;
    return Departure{"the configuration has " + std::to_string(count) + " entries, the rehearsal had " +
                     std::to_string(plan.entries)};
}

// Compares the full 32 bits of the CRC, unlike the check against the flash table. The type and the
// version are left out because the plan has them from the twin's table, not from the uploaded
// image.
bool SameImage(const UploadedImage& done, const PlannedImage& planned)
{
    return done.entry == planned.entry && done.path == planned.path && done.offset == planned.offset &&
           done.size == planned.size && done.crc == planned.crc;
}

std::optional<Departure> EntryDeparture(const UpgradePlan& plan, int32_t entry, bool skipped,
                                        const std::vector<LogLine>& lines)
{
    const PlannedImage* image = plan.ImageOf(entry);
    if (skipped)
    {
        // No planned image means that the rehearsal wrote nothing for this entry either, so the
        // skip follows the plan.
        if (image == nullptr)
            return std::nullopt;
        return Departure{"it was skipped, the rehearsal wrote it"};
    }
    const std::vector<UploadedImage> done = UploadedImages(lines);
    // The last image in the lines is taken as this entry's. An upload that logged no image departs
    // from the plan, and so does one of an entry that the rehearsal did not write.
    if (image != nullptr && !done.empty() && SameImage(done.back(), *image))
        return std::nullopt;
    return Departure{"its image is not the rehearsed one"};
}

std::vector<std::string> ChangedFiles(const UpgradePlan& plan, const std::string& config,
                                      const std::function<bool(const std::string&)>& unchanged)
{
    // The configuration and the marker image are tested even for a plan that writes no image; the
    // result keeps this order.
    std::vector<std::string> paths = {config, QU_MARKER_IMAGE_NAME};
    for (const PlannedImage& image : plan.written)
        paths.push_back(image.path);
    std::vector<std::string> changed;
    for (const std::string& path : paths)
        if (!unchanged(path))
            changed.push_back(path);
    return changed;
}

std::vector<std::string> ReadBackDifferences(const UpgradePlan& plan, uint32_t reset, const std::string& version,
                                             const FileTable& table, Json& status)
{
    std::vector<std::string> differences = VerifyAgainstPlan(plan, version, table);
    // Sets JSON null, which stays when neither the read nor the reset failed.
    status = nullptr;
    if (table.readFailed)
    {
        differences.push_back("reading the table back failed with " + DescribeStatus(table.status));
        status = StatusJson(table.status);
    }
    // Handled last so that its status replaces that of a failed read, yet put at the front of the
    // list, since the differences after it may follow from a sensor that did not restart.
    if (reset != XN_STATUS_OK)
    {
        differences.insert(differences.begin(),
                           "the sensor's reset after the upload failed with " + DescribeStatus(reset));
        status = StatusJson(reset);
    }
    return differences;
}

std::vector<std::string> VerifyAgainstPlan(const UpgradePlan& plan, const std::string& version, const FileTable& table)
{
    std::vector<std::string> differences;
    if (version != plan.versionAfter)
        differences.push_back("the sensor reports " + version + ", not " + plan.versionAfter);
    // Stops here because in a partial table a missing row proves nothing: images that are in the
    // flash would be reported as absent. A difference in the version is still returned.
    if (!table.Complete())
    {
        differences.push_back("the flash file table could not be read back in full");
        return differences;
    }
    for (const PlannedImage& image : plan.written)
    {
        // an image that another run wrote has no entry of this configuration
        const std::string what =
            (image.entry > 0 ? "File" + std::to_string(image.entry) + " (" + image.path + ")" : image.path) + " at " +
            Hex(image.offset);
        const FlashFileRow* row = table.AtOffset(image.offset);
        if (row == nullptr)
        {
            differences.push_back(what + " is not in the flash");
            continue;
        }
        // The table knows words, not bytes, so an image of 5 bytes has to show 3 words, the same
        // as one of 6. The CRC is checked even when the size differs, so one image can add two
        // differences.
        if (row->sizeInWords != WordsOf(image.size))
            differences.push_back(what + " has " + std::to_string(row->sizeInWords) + " words in the flash, not " +
                                  std::to_string(WordsOf(image.size)));
        if (row->crc != (image.crc & kCrc16Mask))
            differences.push_back(what + " has the CRC " + Hex(row->crc) + " in the flash, not " +
                                  Hex(image.crc & kCrc16Mask) + " of the image the library checked");
    }
    // The marker stands for an unfinished upgrade, so one that is left counts as a difference even
    // when every image matches.
    if (table.HasMarker())
        differences.push_back("an upload marker is still in the flash");
    return differences;
}

} // namespace host
