// The host's reading of the library's log, fed with logs that the library
// wrote in the test: the runs' outcomes, the flash file tables, the images
// flashed and the upgrade area, and input that is cut short, too long or no
// log at all.
#include <XnStatus.h>

#include <filesystem>

#include "logged_upgrade.h"
#include "test_platform.h"

namespace
{
constexpr XnStatus FAILURE = kRunFailure;
} // namespace

TEST_F(LoggedUpgrade, EachWayARunEndsHasItsOutcome)
{
    const struct
    {
        const char* name;
        Script script;
        const char* outcome;
        bool hasStatus;
        int uploaded;
        int skipped;
        const char* readBack;
    } cases[] = {
        {"uploaded and read back at the target", {}, "done", false, 3, 3, "5.3.45"},
        {"read back at another version",
         {true, INT32_MAX, {}, false, true, uint16_t{30}},
         "not verified",
         false,
         3,
         3,
         "5.3.30"},
        {"uploaded, never read back",
         {true, INT32_MAX, {}, false, false, {}},
         "uploaded, not read back",
         false,
         3,
         3,
         ""},
        {"no PreUploadFiles", {false, INT32_MAX, {}, false, true, {}}, "no write", false, 0, 0, ""},
        // the marker is the first image flashed, the entries' images follow
        {"the marker refused",
         {true, INT32_MAX, {Fault("SetProperty", "FlashFile", FAILURE, 1)}, false, true, {}},
         "failed while preparing the flash",
         true,
         0,
         0,
         ""},
        {"entry 4's image refused",
         {true, INT32_MAX, {Fault("SetProperty", "FlashFile", FAILURE, 3)}, false, true, {}},
         "failed at entry 4",
         true,
         1,
         2,
         ""},
        {"stopped after entry 1", {true, 1, {}, false, true, {}}, "stopped", false, 1, 0, ""},
        {"the marker left in the flash",
         {true, INT32_MAX, {}, true, true, {}},
         "failed removing the upload marker",
         true,
         3,
         3,
         ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("ULog");
        UseSensor(package_.sensor);
        const std::vector<host::LoggedRun> runs = host::LoggedRuns(Run(c.script));
        ASSERT_EQ(runs.size(), 1u);
        const host::LoggedRun& run = runs[0];
        EXPECT_EQ(run.outcome, c.outcome);
        EXPECT_EQ(run.firmware, "5.3.20");
        EXPECT_EQ(run.target, "5.3.45");
        EXPECT_EQ(run.readBack, c.readBack);
        EXPECT_EQ(run.uploaded, c.uploaded);
        EXPECT_EQ(run.skipped, c.skipped);
        EXPECT_EQ(run.hasStatus, c.hasStatus);
        if (c.hasStatus)
        {
            EXPECT_EQ(run.status, static_cast<uint32_t>(FAILURE));
        }
        EXPECT_FALSE(run.date.empty());
        EXPECT_FALSE(run.time.empty());
    }
}

// The tables before and after, the images and the area, as a whole run logged them.
TEST_F(LoggedUpgrade, TablesImagesAndAreaOfARun)
{
    const std::vector<LogLine> lines = Run({});
    // the table before is the one listed before the flash was prepared
    size_t prepared = 0;
    while (prepared < lines.size() && lines[prepared].message != "Pre upload files ..")
        ++prepared;
    ASSERT_LT(prepared, lines.size());
    const host::FileTable before = host::LastConnectTable({lines.begin(), lines.begin() + prepared});
    ASSERT_TRUE(before.Complete());
    ASSERT_EQ(before.files.size(), package_.sensor.files.size());
    for (size_t i = 0; i < before.files.size(); ++i)
    {
        const sim::SimFile& file = package_.sensor.files[i];
        const host::FlashFileRow& row = before.files[i];
        SCOPED_TRACE(row.typeName);
        EXPECT_EQ(row.id, file.id);
        EXPECT_EQ(row.type, file.type);
        EXPECT_EQ(row.version, file.version);
        EXPECT_EQ(row.offset, file.offset);
        EXPECT_EQ(row.sizeInWords, file.size);
        EXPECT_EQ(row.crc, file.crc);
        EXPECT_EQ(row.readOnly, (file.attributes & flash_file::kReadOnly) != 0);
    }
    EXPECT_EQ(before.files[1].typeName, "APPLICATION");
    EXPECT_EQ(before.files[2].type, ALGORITHM_PARAMS);

    const std::vector<host::UploadedImage> images = host::UploadedImages(lines);
    const int32_t entries[] = {1, 4, 6};
    ASSERT_EQ(images.size(), package_.images.size());
    for (size_t i = 0; i < images.size(); ++i)
    {
        const PackageImage& image = package_.images[i];
        SCOPED_TRACE(image.name);
        EXPECT_EQ(images[i].entry, entries[i]);
        EXPECT_EQ(images[i].path, Native("5.3/" + image.name));
        EXPECT_EQ(images[i].offset, image.offset);
        EXPECT_EQ(images[i].size, image.bytes.size());
        EXPECT_EQ(images[i].crc, kit::Crc32(image.bytes));
    }

    // the last listing is the read-back's: the images where they were
    // written, and no marker
    const host::FileTable after = host::LastConnectTable(lines);
    ASSERT_TRUE(after.Complete());
    EXPECT_FALSE(after.HasMarker());
    for (const host::UploadedImage& image : images)
    {
        const host::FlashFileRow* row = after.AtOffset(image.offset);
        ASSERT_NE(row, nullptr) << image.path;
        EXPECT_EQ(row->crc, image.crc & 0xFFFF) << image.path;
    }

    uint32_t first = 0, end = 0;
    ASSERT_TRUE(host::LoggedUpgradeArea(lines, first, end));
    EXPECT_EQ(first, package_.areaMin);
    EXPECT_EQ(end, package_.areaMax);
    uint32_t reset = 1;
    ASSERT_TRUE(host::LastResetStatus(lines, reset));
    EXPECT_EQ(reset, 0u);
}

// What the tool reads right after an entry: the reason it was skipped, or
// the path of the image it flashed.
TEST_F(LoggedUpgrade, SkipReasonAndImagePathAfterEachEntry)
{
    const struct
    {
        int32_t entry;
        const char* skipReason;
        const char* imagePath;
    } cases[] = {
        {1, "", "5.3/app.bin"}, {2, "function clause", ""}, {3, "sensor-specific", ""},
        {5, "Dummy", ""},       {6, "", "5.3/fixed.bin"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.entry);
        std::filesystem::remove_all("ULog");
        UseSensor(package_.sensor);
        Script script;
        script.lastEntry = c.entry;
        script.readBack = false;
        std::vector<LogLine> atStop;
        Run(script, &atStop);
        EXPECT_EQ(host::SkipReason(atStop), c.skipReason);
        EXPECT_EQ(host::LastImagePath(atStop), Native(c.imagePath));
    }
}

// A listing that the sensor could not give, and one longer than the
// library's table holds.
TEST_F(LoggedUpgrade, ListingsThatFailedOrWereCut)
{
    {
        UseSensor(package_.sensor);
        sim::AddFault(Fault("GetProperty", "FileList", FAILURE));
        LoadedLibrary library;
        library->InitLogger(nullptr);
        library->ConnectToDevice();
        library->ShutdownLogger();
    }
    std::vector<LogLine> lines;
    ASSERT_TRUE(host::ReadUpgradeLog(LogPath(), lines));
    const host::FileTable failed = host::LastConnectTable(lines);
    EXPECT_TRUE(failed.found);
    EXPECT_TRUE(failed.readFailed);
    EXPECT_FALSE(failed.error.empty());
    EXPECT_EQ(failed.status, static_cast<uint32_t>(FAILURE));
    EXPECT_FALSE(failed.Complete());

    std::filesystem::remove_all("ULog");
    std::vector<sim::SimFile> files;
    for (uint16_t id = 1; id <= 130; ++id)
        files.push_back(FlashEntry(id, SCRATCH_FILE, id * 0x1000u));
    {
        UseSensor(SensorAt(5, 3, 20, files));
        LoadedLibrary library;
        library->InitLogger(nullptr);
        EXPECT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
        library->ShutdownLogger();
    }
    ASSERT_TRUE(host::ReadUpgradeLog(LogPath(), lines));
    const host::FileTable cut = host::LastConnectTable(lines);
    EXPECT_TRUE(cut.found);
    EXPECT_TRUE(cut.cut);
    EXPECT_EQ(cut.reportedCount, 130u);
    EXPECT_EQ(cut.files.size(), host::kFileTableCapacity);
    EXPECT_EQ(cut.files.back().id, host::kFileTableCapacity);
    EXPECT_FALSE(cut.Complete());

    EXPECT_FALSE(host::LastConnectTable({}).found) << "no listing in no lines";
}

// The file's form: two runs in one log, a read from the second run's start,
// a log cut in a line, a line too long, text that is no log, no file.
TEST_F(LoggedUpgrade, ReadsWholeCutAndForeignFiles)
{
    Script noWrite;
    noWrite.prepare = false;
    noWrite.readBack = false;
    Run(noWrite);
    const std::string first = ReadTextFile(LogPath());
    std::filesystem::remove_all("ULog");
    UseSensor(package_.sensor);
    Run({});
    const std::string second = ReadTextFile(LogPath());
    ASSERT_GT(second.size(), 100u);

    WriteTextFile("two-runs.log", first + second);
    std::vector<LogLine> lines;
    ASSERT_TRUE(host::ReadUpgradeLog("two-runs.log", lines));
    std::vector<host::LoggedRun> runs = host::LoggedRuns(lines);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].outcome, "no write");
    EXPECT_EQ(runs[1].outcome, "done");
    // fed a line at a time, the reader tells the same
    host::LoggedRunReader reader;
    EXPECT_EQ(host::ForEachLogLine("two-runs.log", 0, true, [&](const LogLine& line) { reader.Line(line); }),
              host::LogRead::kRead);
    runs = reader.Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].outcome, "done");
    EXPECT_EQ(runs[1].uploaded, 3);

    ASSERT_TRUE(host::ReadUpgradeLog("two-runs.log", lines, static_cast<int64_t>(first.size())));
    runs = host::LoggedRuns(lines);
    ASSERT_EQ(runs.size(), 1u) << "read from the second run's first byte";
    EXPECT_EQ(runs[0].outcome, "done");

    // cut inside the line that reports entry 4 flashed: the entry was under
    // way when the log ends with the sensor open, as when the tool was killed
    // in it: stopped there, with no status of a failure
    const size_t at = second.find("Upload file number 4, ");
    ASSERT_NE(at, std::string::npos);
    WriteTextFile("cut.log", second.substr(0, at + 10));
    ASSERT_TRUE(host::ReadUpgradeLog("cut.log", lines));
    EXPECT_EQ(lines.back().message, "Upload fil");
    runs = host::LoggedRuns(lines);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].uploaded, 1);
    EXPECT_EQ(runs[0].outcome, "stopped");
    EXPECT_EQ(runs[0].stage, "at entry 4");
    EXPECT_TRUE(runs[0].interrupted);
    EXPECT_FALSE(runs[0].hasStatus);

    const struct
    {
        const char* name;
        std::string text;
        bool bannerRequired;
        host::LogRead read;
    } files[] = {
        {"a real log", second, true, host::LogRead::kRead},
        {"a line too long", first + std::string(host::kMaxLogLineBytes + 1, 'x') + "\n", false,
         host::LogRead::kNotALog},
        {"text without the banner", std::string(host::kBannerWithinBytes + 10, 'y') + "\n" + first, true,
         host::LogRead::kNotALog},
        {"the same text, no banner asked", std::string(host::kBannerWithinBytes + 10, 'y') + "\n" + first, false,
         host::LogRead::kRead},
        {"an empty file", "", true, host::LogRead::kNotALog},
    };
    for (const auto& f : files)
    {
        SCOPED_TRACE(f.name);
        WriteTextFile("input.log", f.text);
        size_t count = 0;
        EXPECT_EQ(host::ForEachLogLine("input.log", 0, f.bannerRequired, [&](const LogLine&) { ++count; }), f.read);
    }
    EXPECT_EQ(host::ForEachLogLine("no-such.log", 0, false, [](const LogLine&) {}), host::LogRead::kCannotOpen);
    EXPECT_FALSE(host::ReadUpgradeLog("no-such.log", lines));
}

// A step's status is the number that its status text follows, as the
// library writes it; a number that is a value of the line (a configuration
// path, a flag, a count) is none.
TEST(LogLineStatus, TheStatusAtTheEndOfALine)
{
    const auto text = [](uint32_t status) { return std::string(xnGetStatusString(status)); };
    const struct
    {
        std::string message;
        bool found;
        uint32_t status;
    } cases[] = {
        {"Deleting file result rc : 0 " + text(0) + ".", true, 0},
        {"Uploading the file. offset: 0X3C7C0 rc : 65537 " + text(65537) + ".", true, 65537},
        {"Listing files result : 131073 : " + text(131073), true, 131073},
        // the library prints the status signed
        {"Setting reset. rc : -1 " + text(0xFFFFFFFF) + ".", true, 0xFFFFFFFF},
        // the last marker counts
        {"Checking number of files, result : 2 rc : 7 " + text(7) + ".", true, 7},
        {"Configuration file 5.3/./Config.001 could not be measured rc : 65537 " + text(65537) + ". It is not read.",
         true, 65537},
        {"Pre upload files result : 0 " + text(0), true, 0},
        {"Clearing file successful.", false, 0},
        {"Getting path to config file result : ", false, 0},
        // values, not statuses
        {"Getting path to config file result : " + Native("5.3/./Config.002"), false, 0},
        {"Checking if connected result : 1", false, 0},
        // a number followed by another status's text
        {"Setting reset. rc : 5 " + text(65537) + ".", false, 0},
    };
    for (const auto& c : cases)
    {
        uint32_t status = 12345;
        EXPECT_EQ(host::StatusOfLine(c.message, status), c.found) << c.message;
        if (c.found)
        {
            EXPECT_EQ(status, c.status) << c.message;
        }
    }
}
