// The plan made of a real sensor's table and the table after a real run,
// and the check of a sensor read back against it.
#include <cstdio>
#include <functional>

#include "logged_upgrade.h"
#include "test_platform.h"
#include "upgrade/upgrade_plan.h"

namespace
{

// The tables before and after the standard package's upgrade, its images and
// its target, as the library logged them.
struct LoggedTables
{
    // This is read only from the lines logged ahead of the preparation, so it shows the flash as
    // the upgrade found it.
    host::FileTable before;
    // This is read from the whole log, which by default also holds the lines of the reconnect that
    // Run makes after the reset.
    host::FileTable after;
    std::vector<host::UploadedImage> images;
};

LoggedTables TablesOf(const std::vector<LogLine>& lines)
{
    // The log is split at the first "Pre upload files .." line, matched as a whole message. If the
    // run never prepared, the loop ends at lines.size() and both tables are read from the same
    // lines.
    size_t prepared = 0;
    while (prepared < lines.size() && lines[prepared].message != "Pre upload files ..")
        ++prepared;
    // The range stops before the line at prepared, so that line and all after it stay out of the
    // first table.
    return {host::LastConnectTable({lines.begin(), lines.begin() + prepared}), host::LastConnectTable(lines),
            host::UploadedImages(lines)};
}

// "0x1F", as the differences write a number.
std::string Hex(uint32_t value)
{
    // "0x", up to eight digits and the terminator take 11 characters at most. Leading zeros are
    // not written: 0x0100 becomes "0x100".
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

// The pointer goes into the table's own vector, so a caller can change the row in place, but an
// erase or push_back on that vector may invalidate it. The first row at the offset wins.
host::FlashFileRow* RowAt(host::FileTable& table, uint32_t offset)
{
    for (host::FlashFileRow& row : table.files)
        if (row.offset == offset)
            return &row;
    // The cases below use the result without a check, so they may only ask for an offset that the
    // table holds.
    return nullptr;
}

} // namespace

TEST_F(LoggedUpgrade, PlanDeletesTheAreaKeepsTheRestAndWritesTheImages)
{
    const LoggedTables logged = TablesOf(Run({}));
    // A plan made from a partial table would make every later expectation meaningless, so the test
    // stops here.
    ASSERT_TRUE(logged.before.Complete());
    ASSERT_TRUE(logged.after.Complete());
    const host::UpgradePlan plan = host::MakePlan(logged.before, logged.after, logged.images, "5.3.45");

    std::vector<uint16_t> deleted;
    for (const host::FlashFileRow& row : plan.deleted)
        deleted.push_back(row.id);
    // the area's files, the read-only ones among them, but not its algorithm parameters
    EXPECT_EQ(deleted, (std::vector<uint16_t>{2, 4, 5}));
    // The pairs are compared element by element, so the order of the kept files counts as well as
    // the reason given for each.
    std::vector<std::pair<uint16_t, std::string>> kept;
    for (const host::KeptFile& file : plan.kept)
        kept.emplace_back(file.file.id, file.why);
    EXPECT_EQ(kept, (std::vector<std::pair<uint16_t, std::string>>{
                        {1, "read-only"}, {3, "algorithm parameters"}, {6, "outside the upgrade area"}}));

    // The loop below uses the same index for plan.written, images and package_.images, so a wrong
    // count must end the test first.
    ASSERT_EQ(plan.written.size(), 3u);
    const struct
    {
        // Entry numbers have gaps because entries that write no image are numbered too, as entry 2
        // is.
        int32_t entry;
        uint16_t type;
        const char* typeName;
        const char* fileName;
    } images[] = {
        {1, APPLICATION, "APPLICATION", "app.bin"},
        {4, DEPTH_CMOS, "DEPTH_CMOS", "depth.bin"},
        {6, FIXED_PARAMS, "FIXED_PARAMS", "fixed.bin"},
    };
    uint64_t bytes = 0;
    for (size_t i = 0; i < plan.written.size(); ++i)
    {
        const host::PlannedImage& image = plan.written[i];
        SCOPED_TRACE(image.path);
        EXPECT_EQ(image.entry, images[i].entry);
        EXPECT_EQ(image.type, images[i].type);
        EXPECT_EQ(image.typeName, images[i].typeName);
        EXPECT_EQ(image.FileName(), images[i].fileName);
        EXPECT_EQ(image.offset, package_.images[i].offset);
        // Addresses are compared here: ImageOf has to return the element inside plan.written
        // itself, not an equal copy.
        EXPECT_EQ(plan.ImageOf(image.entry), &image);
        bytes += package_.images[i].bytes.size();
    }
    EXPECT_EQ(plan.WrittenBytes(), bytes);
    EXPECT_EQ(plan.ImageOf(2), nullptr) << "entry 2 is a function clause, no image";
    EXPECT_EQ(plan.versionAfter, "5.3.45");

    // an image where the table after has no file: its type is not known
    host::FileTable empty;
    // The table counts as found but lists no file, unlike a default FileTable, which stands for no
    // table at all.
    empty.found = true;
    const host::UpgradePlan blind = host::MakePlan(logged.before, empty, logged.images, "5.3.45");
    ASSERT_EQ(blind.written.size(), 3u);
    EXPECT_EQ(blind.written[0].type, host::kTypeUnknown);
    EXPECT_TRUE(blind.written[0].typeName.empty());
    // A file counts as kept only if the table after still has it. With that table empty, even the
    // read-only file and the algorithm parameters land among the deleted.
    EXPECT_EQ(blind.deleted.size(), logged.before.files.size());
}

TEST_F(LoggedUpgrade, ReadBackIsCheckedAgainstThePlan)
{
    const LoggedTables logged = TablesOf(Run({}));
    const host::UpgradePlan plan = host::MakePlan(logged.before, logged.after, logged.images, "5.3.45");
    const host::FlashFileRow* depth = logged.after.AtOffset(0x28000);
    // The row is dereferenced for the expected texts, and the cases that alter an image look up
    // this same offset in copies of the table.
    ASSERT_NE(depth, nullptr);
    const std::string what = "File4 (" + Native("5.3/depth.bin") + ") at 0x28000";
    const std::string words = std::to_string(depth->sizeInWords);
    const struct
    {
        const char* name;
        std::string version;
        std::function<void(host::FileTable&)> change;
        // An empty list means that the sensor matches the plan.
        std::vector<std::string> differences;
    } cases[] = {
        {"as planned", "5.3.45", [](host::FileTable&) {}, {}},
        {"another version", "5.3.20", [](host::FileTable&) {}, {"the sensor reports 5.3.20, not 5.3.45"}},
        {"an image missing",
         "5.3.45",
         [](host::FileTable& t) { t.files.erase(t.files.begin() + (RowAt(t, 0x28000) - t.files.data())); },
         {what + " is not in the flash"}},
        {"an image of another size",
         "5.3.45",
         [](host::FileTable& t) { RowAt(t, 0x28000)->sizeInWords += 1; },
         {what + " has " + std::to_string(depth->sizeInWords + 1) + " words in the flash, not " + words}},
        {"an image of another CRC",
         "5.3.45",
         [](host::FileTable& t) { RowAt(t, 0x28000)->crc ^= 0x0100; },
         {what + " has the CRC " + Hex(depth->crc ^ 0x0100) + " in the flash, not " + Hex(depth->crc) +
          " of the image the library checked"}},
        {"the marker still there",
         "5.3.45",
         [](host::FileTable& t) {
             // The marker gets a row of its own and the images' rows stay as they were, so the
             // marker is the one difference to report.
             host::FlashFileRow marker;
             marker.id = 9;
             marker.type = UPGRADE_IN_PROGRESS;
             marker.offset = 0x3C7C0;
             t.files.push_back(marker);
         },
         {"an upload marker is still in the flash"}},
        // a table not read in full proves nothing about the images
        {"a cut table",
         "5.3.20",
         [](host::FileTable& t) { t.cut = true; },
         {"the sensor reports 5.3.20, not 5.3.45", "the flash file table could not be read back in full"}},
        {"a table that could not be read",
         "5.3.45",
         [](host::FileTable& t) { t.readFailed = true; },
         {"the flash file table could not be read back in full"}},
        {"no table",
         "5.3.45",
         [](host::FileTable& t) { t = host::FileTable{}; },
         {"the flash file table could not be read back in full"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy, so no change carries over into the next one.
        host::FileTable table = logged.after;
        c.change(table);
        // The full list is compared, so an extra difference fails as much as a missing one, and
        // the version's difference must come ahead of the table's.
        EXPECT_EQ(host::VerifyAgainstPlan(plan, c.version, table), c.differences);
    }
}

TEST(PlanSizes, AnImageTakesItsBytesRoundedUpToWords)
{
    // A word is two bytes, so 3 bytes take 2 words. The last case guards the rounding against
    // overflow: adding 1 to 0xFFFFFFFF in 32 bits would wrap to 0 and give 0 words instead of
    // 0x80000000.
    const struct
    {
        uint32_t bytes;
        uint32_t words;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {0xFFFFFFFF, 0x80000000}};
    for (const auto& c : cases)
        EXPECT_EQ(host::WordsOf(c.bytes), c.words) << c.bytes;
}
