// The plan made of a real sensor's table and the table after a real run,
// the check of a sensor read back against it, and a repair's end state
// held against the plan that an unfinished run recorded.
#include <cstdio>
#include <functional>

#include "logged_upgrade.h"
#include "test_platform.h"
#include "upgrade/run_record.h"
#include "upgrade/upgrade_plan.h"

namespace
{

// The tables before and after the standard package's upgrade, its images and
// its target, as the library logged them.
struct LoggedTables
{
    // The last listing logged ahead of the "Pre upload files .." line, so the marker and the
    // deletions of the upgrade do not show in it.
    host::FileTable before;
    // The last listing of the whole log. It shows the finished flash only if the run reconnected
    // after its reset, as a default Script does.
    host::FileTable after;
    std::vector<host::UploadedImage> images;
};

// Splits one log into the two tables by cutting it at the line that announces the flash's
// preparation: the last listing in the part ahead of the cut is the table before, the last one in
// the whole log the table after. It needs the log of a run that called PreUploadFiles. Without
// that line the cut falls at the end, and both tables are the same listing.
LoggedTables TablesOf(const std::vector<LogLine>& lines)
{
    size_t prepared = 0;
    while (prepared < lines.size() && lines[prepared].message != "Pre upload files ..")
        ++prepared;
    // The range stops short of the "Pre upload files .." line itself, as prepared is that line's
    // index and the end of a range is exclusive.
    return {host::LastConnectTable({lines.begin(), lines.begin() + prepared}), host::LastConnectTable(lines),
            host::UploadedImages(lines)};
}

// "0x1F", as the differences write a number.
std::string Hex(uint32_t value)
{
    // The longest text is "0xFFFFFFFF", ten characters and the terminator, so 16 bytes hold any
    // 32-bit value.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

// The row is returned by a pointer into table.files so that a case can change it in place. The
// pointer holds only until that vector grows or shrinks, and it is null when no file starts at
// exactly this offset; the cases below use it unchecked, on an offset that the test has found in
// the table beforehand.
host::FlashFileRow* RowAt(host::FileTable& table, uint32_t offset)
{
    for (host::FlashFileRow& row : table.files)
        if (row.offset == offset)
            return &row;
    return nullptr;
}

} // namespace

TEST_F(LoggedUpgrade, PlanDeletesTheAreaKeepsTheRestAndWritesTheImages)
{
    // An empty Script is a full run: every entry, the marker's removal and the reconnection.
    // Without the last, the log would hold no listing from after the reset.
    const LoggedTables logged = TablesOf(Run({}));
    ASSERT_TRUE(logged.before.Complete());
    ASSERT_TRUE(logged.after.Complete());
    const host::UpgradePlan plan = host::MakePlan(logged.before, logged.after, logged.images, "5.3.45");

    // Only the ids are compared, and in the plan's own order, so a plan that lists the same files
    // in another order fails here too.
    std::vector<uint16_t> deleted;
    for (const host::FlashFileRow& row : plan.deleted)
        deleted.push_back(row.id);
    // the area's files, the read-only ones among them, but not its algorithm parameters
    EXPECT_EQ(deleted, (std::vector<uint16_t>{2, 4, 5}));
    // The reason is compared with the id, since a file kept for the wrong reason would otherwise
    // pass.
    std::vector<std::pair<uint16_t, std::string>> kept;
    for (const host::KeptFile& file : plan.kept)
        kept.emplace_back(file.file.id, file.why);
    EXPECT_EQ(kept, (std::vector<std::pair<uint16_t, std::string>>{
                        {1, "read-only"}, {3, "algorithm parameters"}, {6, "outside the upgrade area"}}));

    ASSERT_EQ(plan.written.size(), 3u);
    // The entry numbers have gaps because entries 2, 3 and 5 of the package flash no image. An
    // image's place in plan.written therefore differs from its entry: index 1 is entry 4.
    const struct
    {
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
        // This has to be a reference: ImageOf is compared by address below, and the address of a
        // copy would never match.
        const host::PlannedImage& image = plan.written[i];
        SCOPED_TRACE(image.path);
        EXPECT_EQ(image.entry, images[i].entry);
        EXPECT_EQ(image.type, images[i].type);
        EXPECT_EQ(image.typeName, images[i].typeName);
        EXPECT_EQ(image.FileName(), images[i].fileName);
        EXPECT_EQ(image.offset, package_.images[i].offset);
        EXPECT_EQ(plan.ImageOf(image.entry), &image);
        bytes += package_.images[i].bytes.size();
    }
    // The sum is of the images' bytes, not of the words that the flash table counts in.
    EXPECT_EQ(plan.WrittenBytes(), bytes);
    EXPECT_EQ(plan.ImageOf(2), nullptr) << "entry 2 is a function clause, no image";
    EXPECT_EQ(plan.versionAfter, "5.3.45");

    // an image where the table after has no file: its type is not known
    host::FileTable empty;
    // A listing that was found but holds no files, which differs from no listing at all. MakePlan
    // then has no row to take an image's type from.
    empty.found = true;
    const host::UpgradePlan blind = host::MakePlan(logged.before, empty, logged.images, "5.3.45");
    // The images come from the log's upload lines, so all three remain planned although the table
    // after shows none of them.
    ASSERT_EQ(blind.written.size(), 3u);
    EXPECT_EQ(blind.written[0].type, host::kTypeUnknown);
    EXPECT_TRUE(blind.written[0].typeName.empty());
    // With nothing in the table after, each file of the table before counts as deleted, even those
    // that the real plan keeps: MakePlan is given no upgrade area, and tells a deletion from the
    // two tables.
    EXPECT_EQ(blind.deleted.size(), logged.before.files.size());
}

TEST_F(LoggedUpgrade, ReadBackIsCheckedAgainstThePlan)
{
    const LoggedTables logged = TablesOf(Run({}));
    const host::UpgradePlan plan = host::MakePlan(logged.before, logged.after, logged.images, "5.3.45");
    // The pointer is into logged.after, which stays untouched, as each case changes a copy. It can
    // thus serve for the expected texts throughout the test.
    const host::FlashFileRow* depth = logged.after.AtOffset(0x28000);
    ASSERT_NE(depth, nullptr);
    const std::string what = "File4 (" + Native("5.3/depth.bin") + ") at 0x28000";
    const std::string words = std::to_string(depth->sizeInWords);
    // Each case changes one copy of the good table and lists the exact texts expected, in order.
    // To erase a row, the pointer from RowAt is turned into an index by subtracting the start of
    // the vector's data. The CRC case flips a single bit with 0x0100, so the changed value is sure
    // to differ from the planned one.
    const struct
    {
        const char* name;
        std::string version;
        std::function<void(host::FileTable&)> change;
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
             // The marker is added as a further row and no image's row is touched, so its own
             // difference is the only one expected.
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
        // A fresh copy for each case, so that one case's damage does not reach the next.
        host::FileTable table = logged.after;
        c.change(table);
        // The version's difference comes before the table's, as the cut table's case shows with
        // both. The vectors are compared whole, so an extra difference fails as a missing one
        // does.
        EXPECT_EQ(host::VerifyAgainstPlan(plan, c.version, table), c.differences);
    }
}

// A word is two bytes and an odd byte takes a whole word: 3 bytes take 2 words. The largest size
// guards the arithmetic: adding 1 to 0xFFFFFFFF in 32 bits wraps to 0 and would give 0 words
// instead of 0x80000000.
TEST(PlanSizes, AnImageTakesItsBytesRoundedUpToWords)
{
    const struct
    {
        uint32_t bytes;
        uint32_t words;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {0xFFFFFFFF, 0x80000000}};
    for (const auto& c : cases)
        EXPECT_EQ(host::WordsOf(c.bytes), c.words) << c.bytes;
}

namespace
{

// Builds a row from the values that the repair cases vary; the id and the other members keep their
// defaults. The size is in words and the CRC has 16 bits, as in the flash table, while a planned
// image has its size in bytes and a CRC of 32 bits.
host::FlashFileRow FileRow(uint32_t offset, uint16_t type, uint32_t version, uint32_t words, uint16_t crc)
{
    host::FlashFileRow row;
    row.offset = offset;
    row.type = type;
    row.version = version;
    row.sizeInWords = words;
    row.crc = crc;
    return row;
}

// A recorded run's plan of three images of Config.002, as the record gives
// them back: offset, size, CRC, and each one's type and version.
host::RecordedRun RecordedThreeImages()
{
    host::RecordedRun run;
    run.began = "2027-01-04T01:00:00Z";
    run.to = "5.3.45";
    run.hasPlan = true;
    run.config = "5.3/./Config.002";
    // The major number is in the top byte, the minor in the next and the build in the low 16 bits:
    // 5.3.45 is 0x0503002D, the number that the record's "plan" lines below write.
    const uint32_t v45 = (5u << 24) | (3u << 16) | 45u;
    // The sizes and CRCs must agree with the rows app, depth and fixed of the test below. The
    // first image's 300 bytes are 150 words, and the low 16 bits of 0x5EED1234 are 0x1234, as in
    // app. Change one side and the other has to follow.
    run.planned = {
        {1, "", APPLICATION, "APPLICATION", v45, 0x40000, 300, 0x5EED1234},
        {2, "", DEPTH_CMOS, "DEPTH_CMOS", v45, 0x80000, 220, 0x0DE9711C},
        {3, "", FIXED_PARAMS, "FIXED_PARAMS", v45, 0xA0000, 140, 0x0F1AED00},
    };
    return run;
}

// Reduces images to their offsets, in order, which is enough to tell the three recorded images
// apart and keeps the expected lists short.
std::vector<uint32_t> Offsets(const std::vector<host::PlannedImage>& images)
{
    std::vector<uint32_t> offsets;
    for (const host::PlannedImage& image : images)
        offsets.push_back(image.offset);
    return offsets;
}

} // namespace

// A repair's end state against the plan that the unfinished run recorded:
// each image stays, or the repair writes it again or a newer one of its type
// from the same configuration; what the sensor lacks and the repair leaves
// lacking, and what it holds and the repair deletes, are told apart.
TEST(RecordedPlan, ARepairKeepsEachImageOrANewerOneOfTheSameConfiguration)
{
    const uint32_t v45 = (5u << 24) | (3u << 16) | 45u;
    // The build is in the lowest bits, so adding or subtracting 1 gives 5.3.46 and 5.3.44.
    const uint32_t v46 = v45 + 1;
    const uint32_t v44 = v45 - 1;
    const host::FlashFileRow app = FileRow(0x40000, APPLICATION, v45, 150, 0x1234);
    const host::FlashFileRow depth = FileRow(0x80000, DEPTH_CMOS, v45, 110, 0x711C);
    const host::FlashFileRow fixed = FileRow(0xA0000, FIXED_PARAMS, v45, 70, 0xED00);
    // It differs from depth in its CRC alone, so the offset, type, version and size all match and
    // the sensor still counts as not holding the planned image.
    const host::FlashFileRow wrongDepth = FileRow(0x80000, DEPTH_CMOS, v45, 110, 0x5678);
    // A different image in a planned one's place is accepted only if the repair writes it, from
    // the recorded configuration, with the same type and a higher version. The cases with a
    // replaced image each break one of these conditions and keep the others, so a failure points
    // at the condition that was lost.
    const struct
    {
        const char* name;
        std::vector<host::FlashFileRow> now;   // the sensor as this run listed it
        std::vector<host::FlashFileRow> after; // the twin after the repair's rehearsal
        std::vector<uint32_t> written;         // what the repair writes
        // Empty stands for Config.002, the recorded configuration, when the case is run.
        std::string config;                    // the repair's configuration
        // Empty where the recorded run is used as it is.
        std::function<void(host::RecordedRun&)> record;
        // Planned images that the sensor does not hold now and would not hold after the repair.
        std::vector<uint32_t> lacking;
        // Planned images that the sensor holds now and the repair would take away. With the area
        // cleared and only the application written, the wrong depth image at 0x80000 is lacking,
        // while the good one at 0xA0000 is undone.
        std::vector<uint32_t> undone;
        std::vector<uint32_t> kept; // as they are, and not written by the repair
    } cases[] = {
        {"every image kept",
         {app, depth, fixed},
         {app, depth, fixed},
         {0x40000},
         "5.3/./Config.001",
         {},
         {},
         {},
         {0x80000, 0xA0000}},
        {"the wrong image written again",
         {app, wrongDepth, fixed},
         {app, depth, fixed},
         {0x80000},
         "5.3/./Config.001",
         {},
         {},
         {},
         {0x40000, 0xA0000}},
        {"the area cleared, the application alone written",
         {app, wrongDepth, fixed},
         {app},
         {0x40000},
         "5.3/./Config.001",
         {},
         {0x80000},
         {0xA0000},
         {}},
        {"a good image replaced by another of the same version",
         {app, depth, fixed},
         {app, FileRow(0x80000, DEPTH_CMOS, v45, 110, 0x9999), fixed},
         {0x80000},
         "5.3/./Config.002",
         {},
         {},
         {0x80000},
         {0x40000, 0xA0000}},
        {"a newer image of the same configuration",
         {app, depth, fixed},
         {app, FileRow(0x80000, DEPTH_CMOS, v46, 120, 0x9999), fixed},
         {0x80000},
         "5.3/./Config.002",
         {},
         {},
         {},
         {0x40000, 0xA0000}},
        {"an older image of the same configuration",
         {app, depth, fixed},
         {app, FileRow(0x80000, DEPTH_CMOS, v44, 120, 0x9999), fixed},
         {0x80000},
         "5.3/./Config.002",
         {},
         {},
         {0x80000},
         {0x40000, 0xA0000}},
        {"a newer image of another configuration",
         {app, wrongDepth, fixed},
         {app, FileRow(0x80000, DEPTH_CMOS, v46, 120, 0x9999), fixed},
         {0x80000},
         "5.3/./Config.001",
         {},
         {0x80000},
         {},
         {0x40000, 0xA0000}},
        {"a newer image of another type",
         {app, depth, fixed},
         {app, FileRow(0x80000, FIXED_PARAMS, v46, 120, 0x9999), fixed},
         {0x80000},
         "5.3/./Config.002",
         {},
         {},
         {0x80000},
         {0x40000, 0xA0000}},
        {"a newer file that the repair does not write",
         {app, FileRow(0x80000, DEPTH_CMOS, v46, 120, 0x9999), fixed},
         {app, FileRow(0x80000, DEPTH_CMOS, v46, 120, 0x9999), fixed},
         {0x40000},
         "5.3/./Config.002",
         {},
         {0x80000},
         {},
         {0xA0000}},
        {"a newer image, and a record without its plan line",
         {app, depth, fixed},
         {app, FileRow(0x80000, DEPTH_CMOS, v46, 120, 0x9999), fixed},
         {0x80000},
         "",
         [](host::RecordedRun& run) {
             // Without a configuration and types there is nothing to show that the newer image
             // succeeds the recorded one, so replacing the good image counts as undone, although
             // the repair runs the same configuration as in the accepted case.
             run.config.clear();
             for (host::PlannedImage& image : run.planned)
                 image.type = host::kTypeUnknown;
         },
         {},
         {0x80000},
         {0x40000, 0xA0000}},
        {"a record without a plan tells nothing",
         {app},
         {},
         {},
         "5.3/./Config.001",
         [](host::RecordedRun& run) {
             // The table after is empty as well, yet no image is reported: without a plan there is
             // nothing to hold the flash against. An empty shortfall is therefore no proof that
             // the earlier run's images are there.
             run.hasPlan = false;
             run.planned.clear();
         },
         {},
         {},
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        host::RecordedRun run = RecordedThreeImages();
        // Calling an empty std::function throws, and most cases leave it empty.
        if (c.record)
            c.record(run);
        // A complete listing: found is set, and the flags for a cut or failed one stay as they are
        // by default.
        host::FileTable now;
        now.found = true;
        now.files = c.now;
        host::UpgradePlan repair;
        repair.after.found = true;
        repair.after.files = c.after;
        for (uint32_t offset : c.written)
        {
            // Only the offset is set. The type and version that make an image a newer one are thus
            // found in the row of repair.after at that offset.
            host::PlannedImage image;
            image.offset = offset;
            repair.written.push_back(image);
        }
        const host::PlanShortfall shortfall =
            host::ShortfallOfRecordedPlan(run, now, repair, c.config.empty() ? "5.3/./Config.002" : c.config);
        EXPECT_EQ(Offsets(shortfall.lacking), c.lacking);
        EXPECT_EQ(Offsets(shortfall.undone), c.undone);
        EXPECT_EQ(Offsets(shortfall.kept), c.kept);
        // The recorded images carry the entries 1 to 3 of their own run's configuration, so a 0
        // here shows that the number was cleared and not copied along.
        for (const host::PlannedImage& kept : shortfall.kept)
            EXPECT_EQ(kept.entry, 0) << "no entry of the repair's configuration";
        // Kept images do not count: a shortfall is empty when nothing is lacking or undone,
        // however many images are kept.
        EXPECT_EQ(shortfall.Empty(), c.lacking.empty() && c.undone.empty());
    }
}

// The record's "plan" line gives its run's images their types and versions
// and names its configuration, only where it reads back whole and matches
// the "began" line's images; a reader passes over one it can't take, and
// the run keeps its plan of offsets, sizes and CRCs.
class RunRecordPlanLine : public TempDirTest
{
};

TEST_F(RunRecordPlanLine, IsTakenOnlyWhereItMatchesItsBeganLine)
{
    // The two literals join into one line, whose fields are separated by tabs. The second field,
    // 7-aa, is what a "plan" line must repeat to belong to this run.
    const std::string began =
        "began\t7-aa\t2027-01-04T01:00:00Z\tupgrade\t5.3.20\t5.3.45\tULog/a.log\timages=0x40000:150:0x1234,"
        "0x80000:110:0x711C\n";
    // Each file in a "plan" line is an offset, a type and a version. All the lines but the first
    // must be refused as a whole, even where a part of them is good. The torn one ends in 0x50,
    // which reads as a number by itself, and 65536 is one more than 16 bits hold and would become
    // 0 if it were simply narrowed.
    const struct
    {
        const char* name;
        std::string plan;
        std::string config; // as read; empty: not taken
        uint16_t depthType;
        uint32_t depthVersion;
    } cases[] = {
        {"whole", "plan\t7-aa\t5.3/./Config.002\tfiles=0x40000:6:0x503002D,0x80000:11:0x503002D\n", "5.3/./Config.002",
         11, 0x503002D},
        {"another run's", "plan\t7-bb\t5.3/./Config.002\tfiles=0x40000:6:0x503002D,0x80000:11:0x503002D\n", "",
         host::kTypeUnknown, 0},
        {"an offset that the plan lacks", "plan\t7-aa\t5.3/./Config.002\tfiles=0x40000:6:0x503002D,0x90000:11:0x1\n",
         "", host::kTypeUnknown, 0},
        {"an image left out", "plan\t7-aa\t5.3/./Config.002\tfiles=0x40000:6:0x503002D\n", "", host::kTypeUnknown, 0},
        {"a type beyond 16 bits", "plan\t7-aa\t5.3/./Config.002\tfiles=0x40000:6:0x503002D,0x80000:65536:0x1\n", "",
         host::kTypeUnknown, 0},
        {"torn by a power cut", "plan\t7-aa\t5.3/./Config.002\tfiles=0x40000:6:0x50", "", host::kTypeUnknown, 0},
        {"an empty configuration", "plan\t7-aa\t\tfiles=0x40000:6:0x503002D,0x80000:11:0x503002D\n", "",
         host::kTypeUnknown, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MakeDirs("ULog");
        // ReadRunRecord is given the folder and no file name, so the name written here has to be
        // the one it looks for.
        WriteTextFile("ULog/quarvel-upgrade.runs", began + c.plan);
        host::platform::DirectoryHandle folder;
        std::string error;
        ASSERT_TRUE(host::platform::OpenDirectoryHandle("ULog", folder, error)) << error;
        std::vector<host::RecordedRun> runs;
        // The result is kept and asserted only after the folder is closed, because a failed
        // ASSERT_TRUE returns from the test at once and would leave the handle open.
        const bool read = host::ReadRunRecord(folder, runs, error);
        host::platform::CloseDirectoryHandle(folder);
        ASSERT_TRUE(read) << error;
        ASSERT_EQ(runs.size(), 1u);
        // A refused "plan" line must not cost the run its plan: the offsets, sizes and CRCs come
        // from the "began" line alone.
        EXPECT_TRUE(runs[0].hasPlan);
        EXPECT_EQ(runs[0].config, c.config);
        // The size is asserted first, as the checks below index the second image.
        ASSERT_EQ(runs[0].planned.size(), 2u);
        EXPECT_EQ(runs[0].planned[1].offset, 0x80000u);
        EXPECT_EQ(runs[0].planned[1].crc, 0x711Cu);
        // The second image is the one that several of the refused lines leave out or give wrongly,
        // so a reader that took such a line in part would most likely show it here or in the
        // configuration.
        EXPECT_EQ(runs[0].planned[1].type, c.depthType);
        EXPECT_EQ(runs[0].planned[1].version, c.depthVersion);
    }
}
