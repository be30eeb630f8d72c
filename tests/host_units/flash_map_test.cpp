// The map of the flash: where each file's span falls among the columns, how
// read-only files, the marker and the upgrade area show, and maps that share
// a span lining up.
#include <gtest/gtest.h>

#include <string>

#include "library/flash_map.h"

namespace
{

host::FlashFileRow Row(uint16_t id, uint16_t type, const char* typeName, uint32_t offset, uint32_t words,
                       bool readOnly = false)
{
    host::FlashFileRow row;
    row.id = id;
    row.type = type;
    row.typeName = typeName;
    row.offset = offset;
    row.sizeInWords = words;
    row.readOnly = readOnly;
    return row;
}

host::FileTable Table(std::vector<host::FlashFileRow> files)
{
    host::FileTable table;
    table.found = true;
    table.files = std::move(files);
    return table;
}

// The columns between the map's two bars.
std::string Cells(const host::FlashMap& map)
{
    const size_t open = map.line.find('|');
    const size_t close = map.line.find('|', open + 1);
    return map.line.substr(open + 1, close - open - 1);
}

} // namespace

TEST(FlashMap, FilesMarkerAndAreaInTheirColumns)
{
    // 0x1000 bytes: one column of 0x40 bytes
    const host::FileTable table = Table({
        Row(1, 2, "BOOT_SECTOR", 0x0, 0x20, true),                    // column 0
        Row(2, 6, "APPLICATION", 0x400, 0x80),                        // columns 16-19
        Row(3, 7, "FIXED_PARAMS", 0x800, 0x80, true),                 // columns 32-35, read-only
        Row(4, UPGRADE_IN_PROGRESS, "UPGRADE_IN_PROGRESS", 0xC00, 1), // column 48
        Row(61, 1, "SCRATCH_FILE", 0xFC0, 0x20),                      // the last column; no symbol of its own
    });
    const host::FlashMap map = host::DrawFlashMap(table, host::FlashArea{0x400, 0x900}, 0x1000);
    EXPECT_EQ(Cells(map), "1..............."  // 0-15
                          "[2222............" // 16-31
                          "3===]............" // 32-47
                          "M..............*");
    EXPECT_EQ(map.line.rfind("0x0 |", 0), 0u) << map.line;
    EXPECT_NE(map.line.find("| 0x1000 (one column: 0x40 bytes)"), std::string::npos) << map.line;
    // the text output's two parts, each of which fits a terminal of 80 columns
    EXPECT_EQ(map.drawn, "|" + Cells(map) + "|");
    EXPECT_EQ(map.scale, "0x0 to 0x1000, one column: 0x40 bytes");
    EXPECT_EQ(map.legend, (std::vector<std::string>{
                              "1 id 1 BOOT_SECTOR (read-only)", "2 id 2 APPLICATION", "3 id 3 FIXED_PARAMS (read-only)",
                              "M id 4 UPGRADE_IN_PROGRESS (upload marker)", "* id 61 SCRATCH_FILE"}));
}

TEST(FlashMap, SpanAndEdges)
{
    const struct
    {
        const char* name;
        host::FileTable table;
        std::optional<host::FlashArea> area;
        uint64_t span; // of FlashMapSpan
        std::string cells;
    } cases[] = {
        {"an empty table: the narrowest map", Table({}), std::nullopt, host::kFlashMapWidth,
         std::string(host::kFlashMapWidth, '.')},
        // a file of no words still takes its column
        {"a file of no words", Table({Row(1, 1, "SCRATCH_FILE", 0x20, 0)}), std::nullopt, host::kFlashMapWidth,
         std::string(0x20, '.') + "1" + std::string(host::kFlashMapWidth - 0x21, '.')},
        {"the area beyond the files", Table({Row(1, 1, "SCRATCH_FILE", 0, 0x10)}), host::FlashArea{0x40, 0x80}, 0x80,
         std::string(16, '1') + std::string(16, '.') + "[" + std::string(32, '.') + "]"},
        // 0x10000 words end at 0x30000
        {"a file past the area", Table({Row(2, 6, "APPLICATION", 0x10000, 0x10000)}), host::FlashArea{0, 0x100},
         0x30000, "[.]" + std::string(20, '.') + std::string(43, '2')},
        // two small files in one column of 0x40 bytes, as the boot sector
        // and the boot manager are at 0x0 and 0x1000 in a sensor's flash:
        // the first keeps it, the second stands in the next free one; listed
        // in another order, the same
        {"two files in one column",
         Table({Row(1, 2, "BOOT_SECTOR", 0x0, 0x10, true), Row(2, 3, "BOOT_MANAGER", 0x20, 0x10, true),
                Row(3, 1, "SCRATCH_FILE", 0xFC0, 0x20)}),
         std::nullopt, 0x1000, "12" + std::string(61, '.') + "3"},
        {"two files in one column, listed backwards",
         Table({Row(3, 1, "SCRATCH_FILE", 0xFC0, 0x20), Row(2, 3, "BOOT_MANAGER", 0x20, 0x10, true),
                Row(1, 2, "BOOT_SECTOR", 0x0, 0x10, true)}),
         std::nullopt, 0x1000, "12" + std::string(61, '.') + "3"},
        {"a file that begins in another's column and goes on",
         Table({Row(1, 2, "BOOT_SECTOR", 0x0, 0x10, true), Row(2, 6, "APPLICATION", 0x20, 0x40),
                Row(3, 1, "SCRATCH_FILE", 0xFC0, 0x20)}),
         std::nullopt, 0x1000, "122" + std::string(60, '.') + "3"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::FlashMapSpan({&c.table}, c.area), c.span);
        const host::FlashMap map = host::DrawFlashMap(c.table, c.area);
        EXPECT_EQ(Cells(map), c.cells) << map.line;
    }
}

TEST(FlashMap, MapsOfOneSpanLineUp)
{
    const host::FileTable before =
        Table({Row(1, 6, "APPLICATION", 0x1000, 0x800), Row(2, 1, "SCRATCH_FILE", 0x7000, 0x800)});
    const host::FileTable after = Table({Row(3, 6, "APPLICATION", 0x1000, 0x400)});
    const std::optional<host::FlashArea> area = host::FlashArea{0x1000, 0x4000};
    const uint64_t span = host::FlashMapSpan({&before, &after}, area);
    EXPECT_EQ(span, 0x8000u);
    const host::FlashMap first = host::DrawFlashMap(before, area, span);
    const host::FlashMap second = host::DrawFlashMap(after, area, span);
    EXPECT_EQ(first.line.size(), second.line.size());
    EXPECT_EQ(first.line.find('['), second.line.find('['));
    EXPECT_EQ(first.line.find(']'), second.line.find(']'));
    EXPECT_EQ(first.line.find('1'), second.line.find('3')) << first.line << "\n" << second.line;
    // drawn alone, the table after would spread over the whole line
    EXPECT_NE(host::DrawFlashMap(after, area).line, second.line);
}
