// Bad input of every kind, each through a whole upgrade in the host's order:
// configuration files that lack, repeat or mangle sections and keys, numbers
// in forms the syntax refuses, image names that would leave the version
// directory, images that are not what was checked, entry numbers and counts
// at the ends of their range, a log that can't be written and a sensor file
// that is no sensor. Each row must end with the status and the log line that
// say what was wrong, and the flash must hold nothing it should not.
#include <XnOS.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "common/flash_file_types.h"
#include "common/upgrade_names.h"
#include "figures.h"
#include "loaded_library.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "upgrade_fixture.h"
#include "upgrade_logs.h"
#include "upgrade_package.h"

namespace
{
constexpr uint16_t READ_ONLY = flash_file::kReadOnly;
// Written to the root of each package, beside the version directory and not in it.
const char* const MARKER_IMAGE = QU_MARKER_IMAGE_NAME;
// The status as it stands after "rc : " in the log.
const std::string READ_FAILED = StatusWithText(XN_STATUS_OS_INI_READ_FAILED);
// The path as the library builds it, with its "./". The tests write the same file as
// 5.3/Config.001, but have to use this form wherever a logged or returned path is compared.
const char* const CONFIG_PATH = "5.3/./Config.001";
// The image of the base configuration, as the library names it.
const std::string APP_PATH = Native("5.3/app.bin");
const std::string OK = StatusWithText(XN_STATUS_OK);
// OpenNI's INI reader can't copy a text of 256 characters.
constexpr XnStatus STATUS_CONFIG_LINE_TOO_LONG = XN_STATUS_INTERNAL_BUFFER_TOO_SMALL;

// The line that refuses a read that would copy such a text on line.
std::string LineRefused(const std::string& path, unsigned line)
{
    // Lines count from 1. The path goes through Native because the library logs it with the
    // platform's separators.
    return "Configuration file " + Native(path) +
           " has a section name, key or value of 256 characters or more on line " + std::to_string(line) +
           ". It is not read.";
}

// "<status> : <text>", as the discovery and the connection log a status.
std::string NumberColonText(XnStatus status)
{
    // For a key that isn't found this gives "131087 : Failed to read from INI file!".
    // StatusWithText is for the lines that have "rc : " before the status.
    return std::to_string(static_cast<int>(status)) + " : " + xnGetStatusString(status);
}

// 320 bytes in all for the 300 asked for, as the size in the log lines shows. It is built anew for
// the file and for the configured CRC, so equal arguments must give equal bytes.
std::vector<uint8_t> AppImage()
{
    return HeaderedImage(APPLICATION, FileVersion(5, 3, 45), 300, 0x0BADF00D);
}

// Unsigned decimal, as the configuration has it. The log shows the same 32 bits as a signed
// number, which is why the expected lines cast the CRC to int32_t.
std::string CrcText(const std::vector<uint8_t>& bytes)
{
    return std::to_string(kit::Crc32(bytes));
}

// One configuration file that applies to 5.3.20: an area holding two files
// of the sensor, one uploaded entry and one dummy entry.
std::string BaseConfig()
{
    return "[Versions]\nFWBuildMin=10\nFWBuildMax=25\nFWBuildTarget=45\n"
           "[UpgArea]\nMin=0x10000\nMax=0x20000\nkeep_algo_params=0\n"
           "[Files]\nNumFiles=2\n"
           "[File1]\nSensorSpecific=0\nName=app.bin\nCRC=" +
           CrcText(AppImage()) +
           "\nOffset=0x10000\n"
           "[File2]\nSensorSpecific=0\nName=Dummy\n";
}

// text with its one occurrence of from replaced by to.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    // An EXPECT, because ASSERT can't be used in a function that returns a value. The check of at
    // below is still needed, since replace throws on npos.
    const std::string::size_type at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "the configuration holds no " << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

std::string WithCrlf(const std::string& text)
{
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

// The boot sector at 0 is outside the configured area; files 2 and 3 are inside. A finished
// upgrade therefore deletes 2 and 3, and file 1 must survive unless a row widens the area.
sim::SimSensorState Sensor()
{
    sim::SimFile application = FlashEntry(2, APPLICATION, 0x10000, READ_ONLY);
    application.version = FileVersion(5, 3, 20);
    return SensorAt(5, 3, 20,
                    {FlashEntry(1, BOOT_SECTOR, 0, READ_ONLY), application, FlashEntry(3, DEPTH_CMOS, 0x18000)});
}

// Compares whole texts: a request that ends in " failed ..." doesn't count as the plain one.
bool Contains(const std::vector<std::string>& texts, const std::string& wanted)
{
    return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

// The number of the first line of text that is 200 characters or longer.
unsigned LongLineOf(const std::string& text)
{
    // Returns 0 when no line is that long. The limit of 200 lies between the short lines of the
    // base configuration and the shortest planted text, which has 255 characters.
    unsigned line = 1;
    for (std::string::size_type start = 0; start < text.size(); ++line)
    {
        // A last line without a line end gives npos, which min turns into the end of the text. The
        // step to end + 1 then ends the loop.
        const std::string::size_type end = std::min(text.find('\n', start), text.size());
        if (end - start >= 200)
            return line;
        start = end + 1;
    }
    return 0;
}

bool ChangesFlash(const std::string& request)
{
    // rfind from position 0 is a prefix test, so a request that failed counts as well. Reads such
    // as FileList are not in the list.
    for (const char* property : {"FlashFile", "DeleteFile", "FileAttributes"})
        if (request.rfind(property, 0) == 0)
            return true;
    return false;
}

// What a row expects of the whole upgrade.
struct Outcome
{
    // The name as the host run records it, with the entry number for uploads: "UploadFile(1)".
    std::string failingExport; // empty when the upgrade finishes
    // Compared only when failingExport is set.
    XnStatus status = XN_STATUS_OK;
    // Other log lines may stand between these.
    std::vector<std::string> lines; // in the log, in this order
};

// Without arguments the row claims no log line at all, which the rows with an unwritable log need.
Outcome Finishes(std::vector<std::string> lines = {})
{
    return {"", XN_STATUS_OK, std::move(lines)};
}

Outcome FailsIn(const std::string& name, XnStatus status, std::vector<std::string> lines)
{
    return {name, status, std::move(lines)};
}

// Everything is copied out of the log and the simulator, so a row can still be judged when the
// library is gone and the next sensor is set.
struct Result
{
    HostRun run;
    std::vector<std::string> messages;
    std::vector<std::string> requests;
    // Ids left on the sensor at the end. After a clean upgrade these are 1 and 2, because the
    // uploaded image takes the id that the deletion freed.
    std::vector<uint16_t> ids;
};

// Google Test records a part for a failure but none for an EXPECT that holds, so a count that
// stays the same across a row means the row held.
int FailureParts()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}
} // namespace

// Run performs one whole upgrade in a directory of its own, Expect judges its result, and Table
// drives the rows. Tests that need a single operation, or the exports' state after it, build their
// directory themselves and take its number from rows_ or from the row.
class BadInput : public TempDirTest
{
protected:
    // The package with this configuration, the standard images and marker,
    // in a fresh directory of its own; setup adds what the row needs.
    Result Run(const std::string& config, const std::function<void()>& setup = {},
               const sim::SimSensorState& sensor = Sensor())
    {
        // A new directory for each run keeps the files and logs of earlier rows out of this one.
        const std::string dir = Dir() + "/row-" + std::to_string(++rows_);
        MakeDirs(dir + "/5.3");
        EXPECT_EQ(chdir(dir.c_str()), 0);
        // The marker is uploaded before the area is read, so a row that fails later still shows
        // this one upload among its requests.
        WriteBinaryFile(MARKER_IMAGE, HeaderedImage(UPGRADE_IN_PROGRESS, 0, 20, 0x5EED0001));
        WriteBinaryFile("5.3/app.bin", AppImage());
        WriteTextFile("5.3/Config.001", config);
        UseSensor(sensor);
        // Runs after the standard files are written, so that it can replace or remove them, and
        // inside the row's directory, so relative paths land there.
        if (setup)
            setup();
        Result result;
        {
            // The inner block ends the library's life before the log is read below.
            LoadedLibrary library;
            result.run = RunLikeTheHost(library);
        }
        const std::vector<std::string> logs = UpgradeLogFiles();
        // With no log, or with several, the messages stay empty and a row that expects lines
        // fails.
        if (logs.size() == 1)
            for (const LogLine& line : ReadLogLines(logs.front()))
                result.messages.push_back(line.message);
        result.requests = DeviceRequests();
        result.ids = FileIds();
        // Rows leave their directory again. Dir() must be absolute for this, since the working
        // directory is still the row's.
        EXPECT_EQ(chdir(Dir().c_str()), 0);
        return result;
    }

    void Expect(const Result& result, const Outcome& outcome)
    {
        // The index of the first export that failed, or -1.
        const int first = result.run.FirstFailure();
        if (outcome.failingExport.empty())
        {
            // The max keeps -1 from becoming a huge index.
            EXPECT_EQ(first, -1) << "failed in " << result.run.exports[static_cast<size_t>(std::max(first, 0))].name;
            EXPECT_TRUE(result.run.upgraded);
        }
        else
        {
            // Checked with ASSERT because first is used as an index next. It returns from Expect
            // alone; the rest of the row's checks still run.
            ASSERT_GE(first, 0) << "the upgrade finished";
            EXPECT_EQ(result.run.exports[static_cast<size_t>(first)].name, outcome.failingExport);
            EXPECT_EQ(result.run.exports[static_cast<size_t>(first)].status, outcome.status);
            EXPECT_FALSE(result.run.upgraded);
        }
        // Checked for finished upgrades too: it is how a row proves which value the library read.
        EXPECT_TRUE(ContainsInOrder(result.messages, outcome.lines)) << "log lines missing or out of order";
    }

    // Runs a table of rows and reports how many were tried and held.
    template <typename Row, typename Each>
    void Table(const std::vector<Row>& rows, Each each)
    {
        // The rows are independent: an ASSERT inside each returns from that call only, and the
        // next row still runs. The trace puts the row's name into its failure messages.
        size_t held = 0;
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            // Taken before the row runs; the same count afterwards means that none of its checks
            // failed.
            const int before = FailureParts();
            each(row);
            if (FailureParts() == before)
                ++held;
        }
        // Fails the test once more as a summary when some row didn't hold.
        EXPECT_EQ(held, rows.size());
        ReportFigure("bad inputs tried", rows.size());
        ReportFigure("bad inputs handled", held);
    }

    // Numbers the row directories. Google Test makes a new fixture for each test, so it starts
    // from 0 each time.
    int rows_ = 0;
};

// Each row changes one thing in the base configuration and runs the whole upgrade. The failing
// export tells which step reads the spoiled key: the search reads [Versions], PreUploadFiles
// [UpgArea], CheckNumFiles [Files] and UploadFile its own entry.
TEST_F(BadInput, ConfigurationFiles)
{
    const std::string base = BaseConfig();
    // 255 characters is the longest value that OpenNI's reader copies. As a name it is read, but
    // "5.3/" in front then makes the path too long.
    const std::string name255(255, 'n');
    // One character more than the reader copies, so the library must refuse the read itself.
    const std::string value256(256, 'v');
    const std::string value100000(100000, 'v');
    // Looks for the image at its configured offset. A row that moves the offset can't use this
    // check.
    const auto NotUploaded = [](const Result& r) {
        EXPECT_FALSE(Contains(r.requests, "FlashFile 0x10000 " + APP_PATH));
    };
    // The marker's upload is allowed, since it happens before the area is read. A deletion or a
    // changed attribute is not.
    const auto NothingDeleted = [](const Result& r) {
        for (const std::string& request : r.requests)
            EXPECT_TRUE(!ChangesFlash(request) || request == "FlashFile 0x3c7c0 UploadInProgress.bin.fla") << request;
    };
    // Proof that entry 1 went through with the right offset, size and CRC. The text is compared
    // letter for letter, so its spelling has to follow the library's message.
    const std::string uploaded = "Upload file number 1, " + APP_PATH + " at offset 0X10000 of size 320 CRC " +
                                 std::to_string(static_cast<int32_t>(kit::Crc32(AppImage()))) + " succesfull.";
    struct Row
    {
        // The constructor lets a row leave out the check, and gives both arms of a platform choice
        // the same type.
        Row(std::string name_, std::string config_, Outcome outcome_, std::function<void(const Result&)> check_ = {})
            : name(std::move(name_)), config(std::move(config_)), outcome(std::move(outcome_)), check(std::move(check_))
        {
        }
        std::string name;
        std::string config;
        Outcome outcome;
        // Runs after Expect, for what the log doesn't show, such as a request that must not have
        // been sent.
        std::function<void(const Result&)> check;
    };
    // A repeated section or key is tested with a second value that would show: a second area of 0
    // to 0xFFFFFFFF would delete the boot sector. The offset with 250 zeros and "65536" has
    // exactly 255 characters and still means 0x10000. Where the two platforms' readers differ,
    // kOpenNIWin32 picks the row, so the table has the same number of rows on both.
    const std::vector<Row> rows = {
        // missing sections and keys
        {"no Versions section", Replace(base, "[Versions]\nFWBuildMin=10\nFWBuildMax=25\nFWBuildTarget=45\n", ""),
         FailsIn("FindSuitableUpdateConfig", XN_STATUS_OS_INI_READ_FAILED,
                 {"Reading from config file FWBuildMin result : " + NumberColonText(XN_STATUS_OS_INI_READ_FAILED)})},
        {"no FWBuildTarget", Replace(base, "FWBuildTarget=45\n", ""),
         FailsIn("FindSuitableUpdateConfig", XN_STATUS_OS_INI_READ_FAILED,
                 {"Reading from config file FWBuildTarget result : " + NumberColonText(XN_STATUS_OS_INI_READ_FAILED)})},
        {"no UpgArea section", Replace(base, "[UpgArea]\nMin=0x10000\nMax=0x20000\nkeep_algo_params=0\n", ""),
         FailsIn("PreUploadFiles", XN_STATUS_OS_INI_READ_FAILED,
                 {"Checking minimal memory offest of upgrade area from config file:   rc : " + READ_FAILED + ".",
                  "Min mem value not found. Failed to Clear Upgrade Area."})},
        {"no Max", Replace(base, "Max=0x20000\n", ""),
         FailsIn("PreUploadFiles", XN_STATUS_OS_INI_READ_FAILED,
                 {"Max mem value not found. Failed to Clear Upgrade Area."})},
        {"no keep_algo_params", Replace(base, "keep_algo_params=0\n", ""),
         FailsIn("PreUploadFiles", XN_STATUS_OS_INI_READ_FAILED,
                 {"Checking if to keep algorithm params file result 0 rc 131087 (Failed to read from INI file!)"})},
        {"no Files section", Replace(base, "[Files]\nNumFiles=2\n", ""),
         FailsIn("CheckNumFiles", XN_STATUS_OS_INI_READ_FAILED,
                 {"Checking number of files, result : 0 rc : " + READ_FAILED + "."})},
        {"entry without Name", Replace(base, "Name=app.bin\n", ""),
         FailsIn("UploadFile(1)", XN_STATUS_OS_INI_READ_FAILED,
                 {"Reading name of the file  rc : " + READ_FAILED + "."})},
        {"entry without CRC", Replace(base, "CRC=" + CrcText(AppImage()) + "\n", ""),
         FailsIn("UploadFile(1)", XN_STATUS_OS_INI_READ_FAILED,
                 {"Checking configured CRC. Result : 0.000000 rc : " + READ_FAILED + "."})},
        // duplicated sections and keys: the first one counts
        {"UpgArea given twice", base + "[UpgArea]\nMin=0\nMax=0xFFFFFFFF\nkeep_algo_params=0\n",
         Finishes({"Clearing area between offsets 0X10000 and 0X20000 .. "}),
         [](const Result& r) { EXPECT_EQ(r.ids.front(), 1) << "the boot sector outside the first area went"; }},
        {"Offset given twice", Replace(base, "Offset=0x10000\n", "Offset=0x10000\nOffset=0x30000\n"),
         Finishes({uploaded}),
         [](const Result& r) { EXPECT_TRUE(Contains(r.requests, "FlashFile 0x10000 " + APP_PATH)); }},
        // keys without "="
        {"Min without =", Replace(base, "Min=0x10000\n", "Min\n"),
         FailsIn("PreUploadFiles", XN_STATUS_OS_INI_READ_FAILED,
                 {"Min mem value not found. Failed to Clear Upgrade Area."})},
        {"NumFiles without =", Replace(base, "NumFiles=2\n", "NumFiles 2\n"),
         FailsIn("CheckNumFiles", XN_STATUS_OS_INI_READ_FAILED,
                 {"Checking number of files, result : 0 rc : " + READ_FAILED + "."})},
        // empty values; the Windows reader reads an empty value as a missing
        // one, and there each of these ends as its key's absence does
        kOpenNIWin32
            ? Row{"empty Min is no Min", Replace(base, "Min=0x10000\n", "Min=\n"),
                  FailsIn(
                      "PreUploadFiles", XN_STATUS_OS_INI_READ_FAILED,
                      {"Checking minimal memory offest of upgrade area from config file:   rc : " + READ_FAILED + ".",
                       "Min mem value not found. Failed to Clear Upgrade Area."}),
                  [](const Result& r) { EXPECT_FALSE(Contains(r.requests, "DeleteFile 1")); }}
            : Row{"empty Min clears from offset 0", Replace(base, "Min=0x10000\n", "Min=\n"),
                  Finishes({"Clearing area between offsets 0 and 0X20000 .. "}),
                  [](const Result& r) { EXPECT_TRUE(Contains(r.requests, "DeleteFile 1")); }},
        kOpenNIWin32 ? Row{"empty Offset is no Offset", Replace(base, "Offset=0x10000\n", "Offset=\n"),
                           FailsIn("UploadFile(1)", XN_STATUS_OS_INI_READ_FAILED,
                                   {"Checking offset. Result . rc : " + READ_FAILED + "."}),
                           [](const Result& r) { EXPECT_FALSE(Contains(r.requests, "FlashFile 0x0 " + APP_PATH)); }}
                     : Row{"empty Offset flashes at 0", Replace(base, "Offset=0x10000\n", "Offset=\n"),
                           Finishes({"Checking offset. Result . rc : " + OK + "."}),
                           [](const Result& r) { EXPECT_TRUE(Contains(r.requests, "FlashFile 0x0 " + APP_PATH)); }},
        kOpenNIWin32 ? Row{"empty Name is no Name", Replace(base, "Name=app.bin\n", "Name=\n"),
                           FailsIn("UploadFile(1)", XN_STATUS_OS_INI_READ_FAILED,
                                   {"Reading name of the file  rc : " + READ_FAILED + "."})}
                     : Row{"empty Name is refused", Replace(base, "Name=app.bin\n", "Name=\n"),
                           FailsIn("UploadFile(1)", XN_STATUS_OS_INVALID_FILE,
                                   {"File name  is not a file name inside 5.3. Failed to upload."})},
        kOpenNIWin32 ? Row{"empty CRC is no CRC", Replace(base, "CRC=" + CrcText(AppImage()) + "\n", "CRC=\n"),
                           FailsIn("UploadFile(1)", XN_STATUS_OS_INI_READ_FAILED,
                                   {"Checking configured CRC. Result : 0.000000 rc : " + READ_FAILED + "."})}
                     : Row{"empty CRC never matches", Replace(base, "CRC=" + CrcText(AppImage()) + "\n", "CRC=\n"),
                           FailsIn("UploadFile(1)", QU_STATUS_CRC_MISMATCH,
                                   {"Configured CRC 0 and ctual CRC " +
                                    std::to_string(static_cast<int32_t>(kit::Crc32(AppImage()))) +
                                    " differ. Failed to upload file."})},
        kOpenNIWin32 ? Row{"empty NumFiles is no NumFiles", Replace(base, "NumFiles=2\n", "NumFiles=\n"),
                           FailsIn("CheckNumFiles", XN_STATUS_OS_INI_READ_FAILED,
                                   {"Checking number of files, result : 0 rc : " + READ_FAILED + "."})}
                     : Row{"empty NumFiles is no entry", Replace(base, "NumFiles=2\n", "NumFiles=\n"),
                           Finishes({"Checking number of files, result : 0 rc : " + OK + ".",
                                     "Getting number of files result: 0 ."})},
        // values of 255, 256 and 100,000 characters
        {"Name of 255 characters makes a path too long", Replace(base, "Name=app.bin\n", "Name=" + name255 + "\n"),
         FailsIn("UploadFile(1)", XN_STATUS_INTERNAL_BUFFER_TOO_SMALL,
                 {"File path of " + name255 + " is longer than 255 characters. Failed to upload."})},
        // a value too long for the reader refuses the read of it, and that read only
        {"Name of 256 characters", Replace(base, "Name=app.bin\n", "Name=" + value256 + "\n"),
         FailsIn("UploadFile(1)", STATUS_CONFIG_LINE_TOO_LONG,
                 {"Checking if file is sensor specific. Result 0 . rc : " + OK + ".", LineRefused(CONFIG_PATH, 13)}),
         NotUploaded},
        {"Name of 100000 characters", Replace(base, "Name=app.bin\n", "Name=" + value100000 + "\n"),
         FailsIn("UploadFile(1)", STATUS_CONFIG_LINE_TOO_LONG, {LineRefused(CONFIG_PATH, 13)}), NotUploaded},
        {"Offset of 255 digits beyond 32 bits",
         Replace(base, "Offset=0x10000\n", "Offset=" + std::string(255, '9') + "\n"),
         FailsIn("UploadFile(1)", QU_STATUS_BAD_NUMBER, {"Offset is not valid. Failed to upload."})},
        {"Offset of 255 characters with leading zeros",
         Replace(base, "Offset=0x10000\n", "Offset=" + std::string(250, '0') + "65536\n"), Finishes({uploaded})},
        {"Offset of 256 characters", Replace(base, "Offset=0x10000\n", "Offset=" + std::string(256, '1') + "\n"),
         FailsIn("UploadFile(1)", STATUS_CONFIG_LINE_TOO_LONG, {LineRefused(CONFIG_PATH, 15)}), NotUploaded},
        {"Min of 100000 characters", Replace(base, "Min=0x10000\n", "Min=" + value100000 + "\n"),
         FailsIn("PreUploadFiles", STATUS_CONFIG_LINE_TOO_LONG,
                 {"Clearing sensor firmware upgrade area..", LineRefused(CONFIG_PATH, 6)}),
         NothingDeleted},
        {"Function of 256 characters", Replace(base, "[File2]\n", "[File2]\nFunction=" + value256 + "\n"),
         FailsIn("UploadFile(2)", STATUS_CONFIG_LINE_TOO_LONG, {uploaded, LineRefused(CONFIG_PATH, 17)})},
        // long texts that OpenNI's reader never copies
        {"a comment line of 256 characters", ";" + std::string(255, 'c') + "\n" + base, Finishes({uploaded})},
        {"a comment of 300 characters before [Versions]", "; " + std::string(298, 'c') + "\n" + base,
         Finishes({uploaded})},
        {"[Versions] followed by 260 blanks",
         Replace(base, "[Versions]\n", "[Versions]" + std::string(260, ' ') + "\n"), Finishes({uploaded})},
        {"[Versions] ; and a comment of 260 characters",
         Replace(base, "[Versions]\n", "[Versions] ;" + std::string(260, 'c') + "\n"), Finishes({uploaded})},
        {"a value of 300 characters in a later section", base + "[Notes]\nText=" + std::string(300, 't') + "\n",
         Finishes({uploaded})},
        {"a long value of a key that is never read",
         Replace(base, "[File1]\n", "[File1]\nRemark=" + value100000 + "\n"), Finishes({uploaded})},
        {"a long CRC of a dummy entry, which is never read",
         Replace(base, "Name=Dummy\n", "Name=Dummy\nCRC=" + value100000 + "\n"), Finishes({uploaded})},
        // the form of the text
        {"CRLF line ends", WithCrlf(base), Finishes({uploaded})},
        {"no final line end", base.substr(0, base.size() - 1), Finishes({uploaded})},
        // the Windows reader takes a UTF-8 byte-order mark for the mark of the
        // text's encoding; on POSIX it begins the first section's name
        kOpenNIWin32 ? Row{"byte-order mark", "\xEF\xBB\xBF" + base, Finishes({uploaded})}
                     : Row{"byte-order mark", "\xEF\xBB\xBF" + base,
                           FailsIn("FindSuitableUpdateConfig", XN_STATUS_OS_INI_READ_FAILED,
                                   {"Reading from config file FWBuildMin result : " +
                                    NumberColonText(XN_STATUS_OS_INI_READ_FAILED)})},
    };
    Table(rows, [&](const Row& row) {
        const Result result = Run(row.config);
        Expect(result, row.outcome);
        // Calling an empty std::function throws, so rows without a check are passed over.
        if (row.check)
            row.check(result);
    });
}

// Long texts in each shape of line, around the section that one operation
// reads: a read is refused exactly where OpenNI's INI reader would copy a
// text of 256 characters or more, and every other file is read as ever.
// Where the library lets a file through, OpenNI's own readers then read each
// key of the operation directly: in the sanitize build, which links OpenNI
// instrumented, a write past their buffers would end the test. Each row's
// file replaces a good one after the steps before the operation, which then
// runs alone.
TEST_F(BadInput, LongTextsAroundTheSectionRead)
{
    // Crosses four operations, ten shapes of line and three lengths, 120 rows in all. The length
    // of 255 must pass in every shape; 256 and 100000 are refused only in shapes that the reader
    // would copy.
    struct Operation
    {
        std::string name;
        std::string section; // header line of the section it reads
        // Where a long header goes when it is to end the section being read.
        std::string next;    // header line of the section after it
        std::string line;    // the line of a key it reads, as the base configuration has it
        // The value is decimal so that it can be lengthened with zeros in front and keep its
        // meaning, which "0x10000" doesn't allow.
        std::string key;     // that key, and its value as a decimal text
        std::string number;
        // The search reads Config.002, because its Config.001 is one that doesn't apply. The
        // others read the file that the search has located.
        std::string path;              // of the file it reads
        std::vector<std::string> keys; // all it reads of the section
        bool readsMissingKey;          // and so reads to the section's end
    };
    // Describes what each operation reads, in the library's order of keys. A new key in the
    // library has to be added here, or the direct reads at the end of a row pass it by.
    const std::vector<Operation> operations = {
        {"search",
         "[Versions]\n",
         "[UpgArea]\n",
         "FWBuildMin=10\n",
         "FWBuildMin",
         "10",
         "5.3/./Config.002",
         {"FWBuildMin", "FWBuildMax", "FWBuildTarget"},
         false},
        {"area clearing",
         "[UpgArea]\n",
         "[Files]\n",
         "Min=0x10000\n",
         "Min",
         "65536",
         CONFIG_PATH,
         {"Min", "Max", "keep_algo_params"},
         false},
        {"file count", "[Files]\n", "[File1]\n", "NumFiles=2\n", "NumFiles", "2", CONFIG_PATH, {"NumFiles"}, false},
        // the entry has no Function, whose read goes on to the next header
        {"upload",
         "[File1]\n",
         "[File2]\n",
         "Offset=0x10000\n",
         "Offset",
         "65536",
         CONFIG_PATH,
         {"Function", "SensorSpecific", "Name", "CRC", "Offset"},
         true},
    };
    // For the area clearing, "Min=0x10000" becomes "Min=65536"; the shapes then work on this text.
    const auto base = [](const Operation& op) {
        return Replace(BaseConfig(), op.line, op.key + "=" + op.number + "\n");
    };
    // Pads on the left: for length 255 and "65536" it writes 250 zeros and then the five digits.
    // The number stays the same, so at 255 the operation must succeed with its usual effect.
    const auto value = [&](const Operation& op, size_t length) {
        return Replace(base(op), op.key + "=" + op.number + "\n",
                       op.key + "=" + std::string(length - op.number.size(), '0') + op.number + "\n");
    };
    const auto text = [](size_t length, char c) { return std::string(length, c); };
    struct Shape
    {
        std::string name;
        std::function<std::string(const Operation&, size_t)> make; // the configuration with a text of length
        // Depends on the operation because a long header after the section matters only to a read
        // that gets that far.
        std::function<bool(const Operation&)> copied;              // whether the reader copies it
    };
    const auto always = [](const Operation&) { return true; };
    const auto never = [](const Operation&) { return false; };
    // What the expectations say of the reader: on its way to a section it copies the name in every
    // header, and inside it each key, but a value only when its key is the one asked for.
    // Comments, text after the "]" and the lines of other sections aren't copied.
    const std::vector<Shape> shapes = {
        {"a section name before the section read",
         [&](const Operation& op, size_t n) {
             return Replace(base(op), op.section, "[" + text(n, 's') + "]\n" + op.section);
         },
         always},
        {"the header that ends the section read",
         [&](const Operation& op, size_t n) {
             // The reader gets to this header only when a key it looks for isn't in the section.
             // Among the four operations that is the upload, with its Function.
             return Replace(base(op), op.next, "[" + text(n, 's') + "]\n" + op.next);
         },
         [](const Operation& op) { return op.readsMissingKey; }},
        {"a section name at the end of the file",
         [&](const Operation& op, size_t n) { return base(op) + "[" + text(n, 's') + "]\nA=1\n"; }, never},
        {"a key of the section read",
         [&](const Operation& op, size_t n) {
             return Replace(base(op), op.section, op.section + text(n, 'k') + "=1\n");
         },
         always},
        {"the value read", value, always},
        {"the value read, before CR LF", [&](const Operation& op, size_t n) { return WithCrlf(value(op, n)); }, always},
        {"the value of another key of the section read",
         [&](const Operation& op, size_t n) {
             // Just the value is long here, not its key, and the key isn't one that is asked for.
             return Replace(base(op), op.section, op.section + "Note=" + text(n, 'v') + "\n");
         },
         never},
        {"a key and a value of another section",
         [&](const Operation& op, size_t n) {
             // Key and value are both long and share a line, so the line has 2n + 1 characters,
             // and still nothing of it is copied.
             return Replace(base(op), op.section, "[Other]\n" + text(n, 'k') + "=" + text(n, 'v') + "\n" + op.section);
         },
         never},
        {"a comment in the section read",
         [&](const Operation& op, size_t n) {
             // The semicolon counts as one of the n characters.
             return Replace(base(op), op.section, op.section + ";" + text(n - 1, 'c') + "\n");
         },
         never},
        {"text after the section read's ']'",
         [&](const Operation& op, size_t n) {
             // Drops the header's line end, so that the text follows the "]" directly.
             return Replace(base(op), op.section, op.section.substr(0, op.section.size() - 1) + text(n, 't') + "\n");
         },
         never},
    };
    struct Row
    {
        std::string name;
        // Points into operations, which isn't changed after this and outlives the rows.
        const Operation* op;
        std::string config;
        bool refused;
        // Found by searching the finished text. That spares working out for each shape how many
        // lines stand before the long one.
        unsigned line; // of the long text
    };
    std::vector<Row> rows;
    for (const Operation& op : operations)
        for (const Shape& shape : shapes)
            for (const size_t length : {255, 256, 100000})
            {
                const std::string config = shape.make(op, length);
                // At 255 the first condition is false, so no shape is refused. LongLineOf still
                // finds the line, but the number goes unused.
                rows.push_back({op.name + ", " + shape.name + ", " + std::to_string(length), &op, config,
                                length > 255 && shape.copied(op), LongLineOf(config)});
            }

    Table(rows, [&](const Row& row) {
        const Operation& op = *row.op;
        const std::string dir = Dir() + "/long-" + std::to_string(++rows_);
        MakeDirs(dir + "/5.3");
        ASSERT_EQ(chdir(dir.c_str()), 0);
        WriteBinaryFile(MARKER_IMAGE, HeaderedImage(UPGRADE_IN_PROGRESS, 0, 20, 0x5EED0001));
        WriteBinaryFile("5.3/app.bin", AppImage());
        // the search goes past a first file that does not apply
        WriteTextFile("5.3/Config.001", op.name == "search" ? VersionsSection(30, 40, 45) : BaseConfig());
        LoadedLibrary library;
        StartSession(library, Sensor());
        // The steps before the operation run on the good file: the search sets the path that later
        // reads use, and the count leaves a 2 whose fate is checked below.
        if (op.name != "search")
        {
            ASSERT_EQ(library->FindSuitableUpdateConfig(), XN_STATUS_OK);
            ASSERT_EQ(library->CheckNumFiles(), XN_STATUS_OK);
        }
        // Written after those steps, so the operation under test is the first to see the long
        // text.
        WriteTextFile(op.path == CONFIG_PATH ? "5.3/Config.001" : "5.3/Config.002", row.config);
        // Forgets the requests of the session's start, so that the comparisons below can name the
        // exact list.
        sim::ClearJournal();

        XnStatus status = XN_STATUS_OK;
        // The operation's log is cut out from this line on, which makes the last line and the
        // absence of a refusal checkable for this operation alone.
        std::string first; // the operation's first line
        if (op.name == "search")
        {
            status = library->FindSuitableUpdateConfig();
            first =
                "Checking if file " + Native(op.path) + " exists 1 : status: 0 : " + xnGetStatusString(XN_STATUS_OK);
        }
        else if (op.name == "area clearing")
        {
            // Flashes the marker and then clears the area, so a refusal here comes after one
            // upload.
            status = library->PreUploadFiles();
            first = "Clearing sensor firmware upgrade area..";
        }
        else if (op.name == "file count")
        {
            status = library->CheckNumFiles();
            // A refused count gives no such line of its own, so the cut starts at the one from the
            // good file and the refusal is its end.
            first = "Checking number of files, result : 2 rc : " + OK + "."; // of the good file before
        }
        else
        {
            status = library->UploadFile(1);
            first = "Upload file number 1 ..";
        }
        const std::vector<std::string> after = MessagesFrom(LogMessages(), first);
        const std::vector<std::string> requests = DeviceRequests();

        if (row.refused)
        {
            // The status is the one OpenNI uses for a text that doesn't fit a buffer, and not the
            // one for a key that isn't found.
            EXPECT_EQ(status, STATUS_CONFIG_LINE_TOO_LONG);
            // the refused read is not made: the refusal is the operation's last line
            ASSERT_FALSE(after.empty());
            EXPECT_EQ(after.back(), LineRefused(op.path, row.line));
            if (op.name == "area clearing")
            {
                EXPECT_EQ(requests, std::vector<std::string>{"FlashFile 0x3c7c0 UploadInProgress.bin.fla"})
                    << "only the marker, flashed before the area is read";
            }
            else
            {
                // The other three operations read the configuration before they write to the
                // sensor, so a refusal leaves the journal empty.
                EXPECT_TRUE(requests.empty());
            }
        }
        else
        {
            EXPECT_EQ(status, XN_STATUS_OK);
            // A text that the reader doesn't copy mustn't even be mentioned.
            for (const std::string& message : after)
                EXPECT_EQ(message.find("characters or more"), std::string::npos) << message;
            if (op.name == "area clearing")
            {
                // File 3 starts at 0x18000, inside 0x10000 to 0x20000, so its deletion shows that
                // the area was cleared.
                EXPECT_TRUE(Contains(requests, "DeleteFile 3"));
            }
            if (op.name == "upload")
            {
                EXPECT_EQ(requests, std::vector<std::string>{"FlashFile 0x10000 " + APP_PATH});
            }
            // OpenNI's own reader on what the library let through
            const std::string section = op.section.substr(1, op.section.size() - 3);
            // The section's name without "[", "]" and the line end: "[Files]\n" has 8 characters,
            // and 8 - 3 leaves the 5 of "Files".
            for (const std::string& key : op.keys)
            {
                // As large as the longest text allowed plus its terminating zero. The result isn't
                // looked at, since a key such as Function may well be absent; the call itself is
                // the test.
                char read[256] = {};
                xnOSReadStringFromINI(op.path.c_str(), section.c_str(), key.c_str(), read, sizeof(read));
            }
        }
        if (op.name == "search")
        {
            // A refused file isn't a suitable one, though the path already names it.
            EXPECT_EQ(library->IsSuitableConfigLocated(), row.refused ? 0 : 1);
            EXPECT_STREQ(library->GetConfigPath(), Native(op.path).c_str());
        }
        if (op.name == "file count")
        {
            // A refused read must not put 0 or a half-read number in place of the earlier count.
            EXPECT_EQ(library->GetNumFiles(), row.refused ? 0 : 2) << "the count of the good file stayed";
        }
        if (op.name == "upload")
        {
            // A refused entry counts as skipped.
            EXPECT_EQ(library->IsLastFileSkipped(), row.refused ? 1 : 0);
        }
        ASSERT_EQ(chdir(Dir().c_str()), 0);
    });
}

// A configuration path that holds no regular file is left to OpenNI's reader,
// which reports it as it always has; a FIFO there is not waited on.
TEST_F(BadInput, ConfigurationThatIsNoFileIsLeftToTheReader)
{
    struct Row
    {
        std::string name;
        std::string op;
        // Called in the row's directory with the path to spoil, while a valid configuration still
        // stands there.
        std::function<void(const std::string&)> make;
        bool plants = false; // a FIFO
    };
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> kinds = {
        {"missing", [](const std::string& path) { std::remove(path.c_str()); }},
        {"a FIFO",
         [](const std::string& path) {
             // The regular file has to go first, since a FIFO can't be made at a path that exists.
             std::remove(path.c_str());
             ASSERT_TRUE(MakeFifo(path));
         }},
        {"a directory",
         [](const std::string& path) {
             std::remove(path.c_str());
             MakeDirs(path);
         }},
    };
    // Four operations and three kinds, less one pair, make 11 rows.
    std::vector<Row> rows;
    for (const char* op : {"search", "area clearing", "file count", "upload"})
        for (const auto& [kind, make] : kinds)
            if (std::string(op) != "search" || kind != "missing") // the search then finds no file
                rows.push_back({std::string(op) + ", " + kind, op, make, kind == "a FIFO"});

    Table(PlantableRows(rows), [&](const Row& row) {
        const std::string dir = Dir() + "/nofile-" + std::to_string(++rows_);
        MakeDirs(dir + "/5.3");
        ASSERT_EQ(chdir(dir.c_str()), 0);
        WriteBinaryFile(MARKER_IMAGE, HeaderedImage(UPGRADE_IN_PROGRESS, 0, 20, 0x5EED0001));
        // No image is written, because the upload is to fail while it still reads the
        // configuration.
        WriteTextFile("5.3/Config.001", BaseConfig());
        LoadedLibrary library;
        StartSession(library, Sensor());
        // Later operations need the path that the search finds, so it runs before the file is
        // spoiled. For the search itself the file is spoiled first.
        if (row.op != "search")
        {
            ASSERT_EQ(library->FindSuitableUpdateConfig(), XN_STATUS_OK);
        }
        row.make("5.3/Config.001");
        sim::ClearJournal();
        ArmHangGuard(30); // a wait on the FIFO ends the test program instead of hanging it
        XnStatus status = XN_STATUS_OK;
        // what OpenNI's reader says of the path itself
        XnStatus reader = XN_STATUS_OK;
        // The direct calls of the reader fill number and text. The values don't matter here, only
        // the returned status does.
        XnUInt32 number = 0;
        char text[256] = {};
        // Each branch runs the operation and then asks OpenNI for the key at which the operation
        // is to stop, so the expected status comes from the same platform and the same path.
        if (row.op == "search")
        {
            status = library->FindSuitableUpdateConfig();
            reader = xnOSReadIntFromINI(CONFIG_PATH, "Versions", "FWBuildMin", &number);
        }
        else if (row.op == "area clearing")
        {
            status = library->PreUploadFiles();
            reader = xnOSReadStringFromINI(CONFIG_PATH, "UpgArea", "Min", text, sizeof(text));
        }
        else if (row.op == "file count")
        {
            status = library->CheckNumFiles();
            reader = xnOSReadIntFromINI(CONFIG_PATH, "Files", "NumFiles", &number);
        }
        else
        {
            status = library->UploadFile(1);
            // SensorSpecific and not Function: an entry may lack Function, so a failed read of
            // that key doesn't end the upload.
            reader = xnOSReadIntFromINI(CONFIG_PATH, "File1", "SensorSpecific", &number);
        }
        // Disarmed once both the library and the direct read have come back.
        ArmHangGuard(0);
        // If the reader succeeded, the row would prove nothing about a path without a regular
        // file.
        EXPECT_NE(reader, XN_STATUS_OK);
        EXPECT_EQ(status, reader);
        for (const std::string& message : LogMessages())
            EXPECT_EQ(message.find("characters or more"), std::string::npos) << message;
        // The area clearing flashes the marker before it reads its bounds, so that one request is
        // let through.
        for (const std::string& request : DeviceRequests())
            EXPECT_TRUE(!ChangesFlash(request) || request == "FlashFile 0x3c7c0 UploadInProgress.bin.fla") << request;
        ASSERT_EQ(chdir(Dir().c_str()), 0);
    });
}

// 13 texts for each of Min, Max and Offset, 39 rows. The reader hands the text over without
// complaint, with status OK, and the library's own number check must refuse it.
TEST_F(BadInput, NumbersTheSyntaxRefuses)
{
    // The texts include a sign, blanks, a capital 0X, and both forms of 2 to the power 32, which
    // is one past the largest 32-bit number.
    const std::vector<std::string> texts = {"+16",        "-16",         " 16", "16 ",  "1 6", "0X10",    "0x-1",
                                            "4294967296", "0x100000000", "16a", "0x1g", "1e3", "\xD9\xA3"};
    struct Row
    {
        std::string name;
        std::string key;
        std::string text;
    };
    std::vector<Row> rows;
    for (const char* key : {"Min", "Max", "Offset"})
        for (const std::string& text : texts)
            rows.push_back({std::string(key) + "=[" + text + "]", key, text});
    const std::string base = BaseConfig();
    Table(rows, [&](const Row& row) {
        // Picks the whole line of the base configuration that the row's key replaces.
        const std::string line = row.key == "Min"   ? "Min=0x10000\n"
                                 : row.key == "Max" ? "Max=0x20000\n"
                                                    : "Offset=0x10000\n";
        const Result result = Run(Replace(base, line, row.key + "=" + row.text + "\n"));
        // the Windows reader trims the blanks around a value: there " 16" and
        // "16 " are read as 16, which the syntax takes
        if (kOpenNIWin32 && (row.text == " 16" || row.text == "16 "))
        {
            if (row.key == "Offset")
            {
                // 16 is 0x10, so the image goes to offset 0x10 instead of 0x10000.
                Expect(result, Finishes({"Checking offset. Result 16. rc : " + OK + "."}));
                EXPECT_TRUE(Contains(result.requests, "FlashFile 0x10 " + APP_PATH));
            }
            else
            {
                // With Min 16 the area starts at 0X10. With Max 16 it ends below its start and is
                // empty, and the upgrade finishes all the same.
                Expect(result, Finishes({row.key == "Min" ? "Clearing area between offsets 0X10 and 0X20000 .. "
                                                          : "Clearing area between offsets 0X10000 and 0X10 .. "}));
            }
            // Leaves the lambda, not the test; the next row follows.
            return;
        }
        if (row.key == "Offset")
        {
            // The first line shows the text as it was read, which proves that the refusal came
            // from the number check and not from the read.
            Expect(result, FailsIn("UploadFile(1)", QU_STATUS_BAD_NUMBER,
                                   {"Checking offset. Result " + row.text + ". rc : " + OK + ".",
                                    "Offset is not valid. Failed to upload."}));
            EXPECT_FALSE(Contains(result.requests, "FlashFile 0x10000 " + APP_PATH));
        }
        else
        {
            Expect(result, FailsIn("PreUploadFiles", QU_STATUS_BAD_NUMBER,
                                   {row.key + " mem value is not valid number. Failed to Clear Upgrade Area."}));
            // Files 1 to 3 are the sensor's own, and 4 is the marker that was uploaded before the
            // area was read.
            EXPECT_EQ(result.ids, (std::vector<uint16_t>{1, 2, 3, 4})) << "a file went though the area is unknown";
        }
    });
}

// The names would leave the version directory, go deeper into it or name no file. The check must
// refuse them by the text alone, before an image is opened.
TEST_F(BadInput, ImageNamesOutsideTheVersionDirectory)
{
    // The same bytes as the real image, so the configured CRC matches and nothing but the name can
    // be what stops the upload.
    const std::vector<uint8_t> decoy = AppImage();
    const std::string absolute = Dir() + "/decoy.bin";
    struct Row
    {
        // Both the row's label and the value of Name in the configuration.
        std::string name;
    };
    // The last name leads back to the genuine image and is refused nonetheless: the form of the
    // name decides, not where it ends up.
    const std::vector<Row> rows = {{""}, {"."}, {".."}, {"a/b"}, {"a\\b"}, {"../x"}, {absolute}, {"../5.3/app.bin"}};
    Table(rows, [&](const Row& row) {
        // a file with the configured CRC wherever the name could lead
        const auto decoys = [&] {
            // From the row's directory "a/b" leads to 5.3/a/b and "../x" to the file x beside 5.3.
            // On POSIX "a\b" is a single file name with a backslash in it, so it gets a file of
            // its own.
            MakeDirs("5.3/a");
            WriteBinaryFile("5.3/a/b", decoy);
            WriteBinaryFile("5.3/a\\b", decoy);
            WriteBinaryFile("x", decoy);
            WriteBinaryFile(absolute, decoy);
        };
        const Result result = Run(Replace(BaseConfig(), "Name=app.bin\n", "Name=" + row.name + "\n"), decoys);
        // the Windows reader reads an empty name as no name
        const Outcome refused =
            kOpenNIWin32 && row.name.empty()
                ? FailsIn("UploadFile(1)", XN_STATUS_OS_INI_READ_FAILED,
                          {"Reading name of the file  rc : " + READ_FAILED + "."})
                : FailsIn("UploadFile(1)", XN_STATUS_OS_INVALID_FILE,
                          {"File name " + row.name + " is not a file name inside 5.3. Failed to upload."});
        Expect(result, refused);
        // A request passes if it isn't an upload, or if it is the marker's. Deletions are
        // expected, since the area is cleared before the entry is read.
        for (const std::string& request : result.requests)
            EXPECT_TRUE(request.rfind("FlashFile", 0) != 0 || request == "FlashFile 0x3c7c0 UploadInProgress.bin.fla")
                << request;
        // The refused entry is the last one the run tried, and it must be reported as skipped.
        EXPECT_EQ(result.run.lastFileSkipped, 1);
    });
}

// The file at the image's path is changed before the upgrade begins. The upload has to notice this
// from the size or the CRC of what it loads, and send nothing.
TEST_F(BadInput, ImagesThatAreNotWhatWasChecked)
{
    const std::vector<uint8_t> image = AppImage();
    // 319 bytes in place of 320. The size alone isn't compared with anything in the configuration,
    // so the CRC must show the difference.
    const std::vector<uint8_t> shorter(image.begin(), image.end() - 1);
    std::vector<uint8_t> longer = image;
    // One zero byte more, 321 in all, which also changes the CRC.
    longer.push_back(0);
    // Signed, for the log lines. The configuration gets the unsigned text from CrcText.
    const int32_t crc = static_cast<int32_t>(kit::Crc32(image));
    struct Row
    {
        std::string name;
        std::function<void()> setup;
        // "0" is the CRC of no bytes at all. With it the empty file would pass the CRC comparison,
        // so that row shows that loading fails before it.
        std::string crc; // configured
        Outcome outcome;
        bool plants = false; // a link
    };
    const std::vector<Row> rows = {
        {"0 bytes with the CRC of 0 bytes", [] { WriteBinaryFile("5.3/app.bin", {}); }, "0",
         FailsIn("UploadFile(1)", XN_STATUS_NULL_OUTPUT_PTR,
                 {"Checking file size. Result 0. rc : " + OK + ".",
                  "Loading file to a buffer. rc : " + StatusWithText(XN_STATUS_NULL_OUTPUT_PTR) + "."})},
        {"0 bytes in place of the image", [] { WriteBinaryFile("5.3/app.bin", {}); }, CrcText(image),
         FailsIn("UploadFile(1)", XN_STATUS_NULL_OUTPUT_PTR,
                 {"Loading file to a buffer. rc : " + StatusWithText(XN_STATUS_NULL_OUTPUT_PTR) + "."})},
        {"a byte shorter than checked", [&] { WriteBinaryFile("5.3/app.bin", shorter); }, CrcText(image),
         FailsIn("UploadFile(1)", QU_STATUS_CRC_MISMATCH,
                 {"Checking file size. Result 319. rc : " + OK + ".",
                  "Configured CRC " + std::to_string(crc) + " and ctual CRC " +
                      std::to_string(static_cast<int32_t>(kit::Crc32(shorter))) + " differ. Failed to upload file."})},
        {"a byte longer than checked", [&] { WriteBinaryFile("5.3/app.bin", longer); }, CrcText(image),
         FailsIn("UploadFile(1)", QU_STATUS_CRC_MISMATCH,
                 {"Checking file size. Result 321. rc : " + OK + ".",
                  "Configured CRC " + std::to_string(crc) + " and ctual CRC " +
                      std::to_string(static_cast<int32_t>(kit::Crc32(longer))) + " differ. Failed to upload file."})},
        // the file system gives 0 as its size and yet it has bytes
        {"a size that differs from the bytes",
         [] {
             // The regular file must go first, as a link can't be made over it.
             std::remove("5.3/app.bin");
             ASSERT_TRUE(MakeSymlink("/proc/self/status", "5.3/app.bin"));
         },
         CrcText(image),
         FailsIn("UploadFile(1)", XN_STATUS_NULL_OUTPUT_PTR,
                 {"Checking file size. Result 0. rc : " + OK + ".",
                  "Loading file to a buffer. rc : " + StatusWithText(XN_STATUS_NULL_OUTPUT_PTR) + "."}),
         true},
        {"a link that leads nowhere",
         [] {
             // The link itself exists but its target doesn't, so asking for the size is the step
             // that fails.
             std::remove("5.3/app.bin");
             ASSERT_TRUE(MakeSymlink("gone.bin", "5.3/app.bin"));
         },
         CrcText(image),
         FailsIn("UploadFile(1)", XN_STATUS_OS_FILE_GET_SIZE_FAILED,
                 {"Checking file size. Result 0. rc : " + StatusWithText(XN_STATUS_OS_FILE_GET_SIZE_FAILED) + "."}),
         true},
    };
    Table(PlantableRows(rows), [&](const Row& row) {
        const Result result =
            Run(Replace(BaseConfig(), "CRC=" + CrcText(image) + "\n", "CRC=" + row.crc + "\n"), row.setup);
        Expect(result, row.outcome);
        // A 0 here would mean that the upload had come as far as handing the image over.
        EXPECT_EQ(result.run.lastFileSkipped, 1) << "the image reached the engine";
        EXPECT_FALSE(Contains(result.requests, "FlashFile 0x10000 " + APP_PATH));
    });
}

// UploadFile is called directly with numbers that a host counting from 1 wouldn't pass. There is
// no range check to expect: the number becomes the section's name, and whether that section exists
// decides the result.
TEST_F(BadInput, EntryNumbersAtTheEndsOfTheirRange)
{
    struct Row
    {
        std::string name;
        int32_t number;
        bool sectionExists;
    };
    std::vector<Row> rows;
    // Four numbers, each without and with its section, make 8 rows.
    for (const int32_t number : {0, -1, INT32_MAX, INT32_MIN})
        for (const bool exists : {false, true})
            rows.push_back(
                {"UploadFile(" + std::to_string(number) + (exists ? ") with its section" : ") without a section"),
                 number, exists});
    Table(rows, [&](const Row& row) {
        std::string config = BaseConfig();
        // -1 gives the section "[File-1]". The offset 0x30000 differs from the 0x10000 of entry 1,
        // so the request tells which section was read.
        if (row.sectionExists)
            config += "[File" + std::to_string(row.number) +
                      "]\nSensorSpecific=0\nName=app.bin\nCRC=" + CrcText(AppImage()) + "\nOffset=0x30000\n";
        // The number and the suffix make the directory's name unique without rows_.
        const std::string dir = Dir() + "/" + std::to_string(row.number) + (row.sectionExists ? "-section" : "");
        MakeDirs(dir + "/5.3");
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // No marker image is written, because the row never calls PreUploadFiles.
        WriteBinaryFile("5.3/app.bin", AppImage());
        WriteTextFile("5.3/Config.001", config);
        LoadedLibrary library;
        StartSession(library, Sensor());
        ASSERT_EQ(library->FindSuitableUpdateConfig(), XN_STATUS_OK);
        const XnStatus status = library->UploadFile(row.number);
        const std::vector<std::string> messages = LogMessages();
        // Logged before the section is looked up, so it stands in both outcomes, with a negative
        // number written as it is.
        const std::string first = "Upload file number " + std::to_string(row.number) + " ..";
        if (row.sectionExists)
        {
            EXPECT_EQ(status, XN_STATUS_OK);
            EXPECT_EQ(library->IsLastFileSkipped(), 0);
            // The upload is the sole request of the session: neither the search nor the upload
            // writes anything else to the sensor.
            EXPECT_EQ(DeviceRequests(), std::vector<std::string>{"FlashFile 0x30000 " + APP_PATH});
            EXPECT_TRUE(ContainsInOrder(messages, {first, "Uploading the file. offset: 0X30000 rc : " + OK + "."}));
        }
        else
        {
            // An absent section looks to the library like an absent key, and SensorSpecific is the
            // key at which it stops.
            EXPECT_EQ(status, XN_STATUS_OS_INI_READ_FAILED);
            EXPECT_EQ(library->IsLastFileSkipped(), 1);
            EXPECT_TRUE(DeviceRequests().empty());
            EXPECT_TRUE(ContainsInOrder(
                messages, {first, "Checking if file is sensor specific. Result 0 . rc : " + READ_FAILED + "."}));
        }
        ASSERT_EQ(chdir(Dir().c_str()), 0);
    });
}

// Integer keys are what OpenNI's integer reader makes of their texts, on
// each target: each row reads its text with xnOSReadIntFromINI first, and
// the library's decision must follow from that value and status.
TEST_F(BadInput, IntegerKeysAsOpenNIReadsThem)
{
    // Includes numbers that show a reader cutting to 32 bits: 4294967316 is 2 to the power 32 plus
    // 20 and would become 20, the sensor's build. 4294967296 would become 0 and 4294967297 would
    // become 1.
    const std::vector<std::string> texts = {"4294967295", "-1",         "2147483648", "99999999999", "4294967316",
                                            "4294967296", "4294967297", "0",          "1",           "20",
                                            "",           "seven",      "+5",         " 7"};
    struct Key
    {
        std::string section;
        std::string name;
        // For SensorSpecific this includes the "[File1]" header, because both entries have the
        // same SensorSpecific line and Replace must find the right one.
        std::string from; // of the base configuration, which the row's text replaces
        std::string to;   // with "%" for the text
    };
    // Six keys with 14 texts each give 84 rows.
    const std::vector<Key> keys = {
        {"Versions", "FWBuildMin", "FWBuildMin=10\n", "FWBuildMin=%\n"},
        {"Versions", "FWBuildMax", "FWBuildMax=25\n", "FWBuildMax=%\n"},
        // outside the range: only the target can match
        {"Versions", "FWBuildTarget", "FWBuildMin=10\nFWBuildMax=25\nFWBuildTarget=45\n",
         "FWBuildMin=30\nFWBuildMax=40\nFWBuildTarget=%\n"},
        {"UpgArea", "keep_algo_params", "keep_algo_params=0\n", "keep_algo_params=%\n"},
        {"Files", "NumFiles", "NumFiles=2\n", "NumFiles=%\n"},
        {"File1", "SensorSpecific", "[File1]\nSensorSpecific=0\n", "[File1]\nSensorSpecific=%\n"},
    };
    struct Row
    {
        std::string name;
        // Points into keys, which stays unchanged while the rows are in use.
        const Key* key;
        std::string text;
    };
    std::vector<Row> rows;
    for (const Key& key : keys)
        for (const std::string& text : texts)
            rows.push_back({key.name + "=[" + text + "]", &key, text});
    // the parameters of the algorithm inside the area
    sim::SimSensorState sensor = Sensor();
    // Inside the area from 0x10000 to 0x20000, so the keep flag alone decides whether file 4 is
    // deleted.
    sensor.files.push_back(FlashEntry(4, ALGORITHM_PARAMS, 0x1C000));

    Table(rows, [&](const Row& row) {
        const Key& key = *row.key;
        const std::string dir = Dir() + "/integer-" + std::to_string(++rows_);
        MakeDirs(dir + "/5.3");
        ASSERT_EQ(chdir(dir.c_str()), 0);
        WriteBinaryFile(MARKER_IMAGE, HeaderedImage(UPGRADE_IN_PROGRESS, 0, 20, 0x5EED0001));
        WriteBinaryFile("5.3/app.bin", AppImage());
        // The inner Replace puts the text in place of "%", and the outer one puts the finished
        // line into the configuration.
        WriteTextFile("5.3/Config.001", Replace(BaseConfig(), key.from, Replace(key.to, "%", row.text)));
        // Starts at 0, so that a failed read that leaves it alone gives the same value on each
        // run.
        XnUInt32 value = 0;
        const XnStatus read = xnOSReadIntFromINI(CONFIG_PATH, key.section.c_str(), key.name.c_str(), &value);
        SCOPED_TRACE("OpenNI reads " + std::to_string(value) + ", status " + std::to_string(read));

        LoadedLibrary library;
        StartSession(library, sensor);
        const XnStatus found = library->FindSuitableUpdateConfig();
        if (key.section == "Versions")
        {
            // build 20 against the one bound or target that the row sets
            const bool located = key.name == "FWBuildMin"   ? value <= 20
                                 : key.name == "FWBuildMax" ? 20 <= value
                                                            : value == 20;
            // The search returns the status of the read. A number that is read but doesn't fit
            // isn't an error: the status is OK and no configuration is located.
            EXPECT_EQ(found, read);
            // Reads as (read is OK and located) ? 1 : 0.
            EXPECT_EQ(library->IsSuitableConfigLocated(), read == XN_STATUS_OK && located ? 1 : 0);
            if (read == XN_STATUS_OK && located)
            {
                // In the target's rows a match means that the target is 20, the sensor's own
                // build, so the sensor is up to date at 5.3.20. In the others the target is still
                // 45.
                EXPECT_EQ(library->IsUpToDate(), key.name == "FWBuildTarget" ? 1 : 0);
                EXPECT_STREQ(library->GetUpgradeTarget(), key.name == "FWBuildTarget" ? "5.3.20" : "5.3.45");
            }
            ASSERT_EQ(chdir(Dir().c_str()), 0);
            return;
        }
        ASSERT_EQ(found, XN_STATUS_OK);
        ASSERT_EQ(library->IsSuitableConfigLocated(), 1);
        if (key.name == "keep_algo_params")
        {
            EXPECT_EQ(library->PreUploadFiles(), read);
            if (read == XN_STATUS_OK)
            {
                // Any number but 0 keeps the parameters. If "-1" is read as 4294967295, for
                // example, file 4 stays.
                EXPECT_EQ(Contains(DeviceRequests(), "DeleteFile 4"), value == 0) << "the parameters' deletion";
                // File 3 is of another type, so it must go whatever the flag says.
                EXPECT_TRUE(Contains(DeviceRequests(), "DeleteFile 3")) << "the area was not cleared";
            }
        }
        else if (key.name == "NumFiles")
        {
            EXPECT_EQ(library->CheckNumFiles(), read);
            // The count is handed out as a signed number: 4294967295 comes back as -1. After a
            // failed read it is 0, as no earlier count exists in this row.
            EXPECT_EQ(library->GetNumFiles(), static_cast<int32_t>(read == XN_STATUS_OK ? value : 0));
        }
        else
        {
            // Leaves only the upload's own requests in the journal.
            sim::ClearJournal();
            EXPECT_EQ(library->UploadFile(1), read);
            // Exactly 1 marks an entry as sensor specific and skips it with status OK. Other
            // numbers, such as 20, don't, and the image is flashed.
            const bool skipped = read != XN_STATUS_OK || value == 1;
            EXPECT_EQ(library->IsLastFileSkipped(), skipped ? 1 : 0);
            EXPECT_EQ(Contains(DeviceRequests(), "FlashFile 0x10000 " + APP_PATH), !skipped);
        }
        ASSERT_EQ(chdir(Dir().c_str()), 0);
    });
}

// A log that can't be opened must not keep the upgrade from finishing. The sensor's requests and
// files are the evidence here, since there are no messages.
TEST_F(BadInput, LogThatCannotBeWritten)
{
    struct Row
    {
        std::string name;
        std::function<void()> setup;
        bool plants = false; // a link
    };
    // Both make it impossible to use ULog as a directory: the first has a regular file there, the
    // second a link whose target doesn't exist.
    const std::vector<Row> rows = {
        {"ULog is a file", [] { WriteTextFile("ULog", "not a directory"); }},
        {"ULog is a link that leads nowhere", [] { ASSERT_TRUE(MakeSymlink("gone", "ULog")); }, true},
    };
    Table(PlantableRows(rows), [&](const Row& row) {
        const Result result = Run(BaseConfig(), row.setup);
        // Called without lines, because a row here can't expect to find one.
        Expect(result, Finishes());
        EXPECT_TRUE(result.messages.empty());
        EXPECT_TRUE(Contains(result.requests, "FlashFile 0x10000 " + APP_PATH));
        // The marker is gone again, and files 2 and 3 were deleted before the new application took
        // id 2.
        EXPECT_EQ(result.ids, (std::vector<uint16_t>{1, 2})) << "boot sector and the new application";
    });
}

// Here the sensor is read from a file and not handed over in memory. Whatever is wrong with that
// file, ConnectToDevice must be the first export to fail, and the file must be left as it was.
TEST_F(BadInput, SensorFileThatIsNoSensor)
{
    // A value set outside the test must not decide which sensor file is used; the rows put theirs
    // into the working directory.
    UnsetEnv("XNEE_SENSOR_FILE");
    UpgradePackage package = StandardPackage();
    // Cut in half for the truncated row, so that its beginning is right and only its end is
    // missing.
    const std::string valid = package.SensorJson();
    struct Row
    {
        std::string name;
        std::function<void()> setup; // makes sim-sensor.json, or not
        // Tells the two stages apart: text that can't be parsed fails at the engine's start, while
        // a missing file or JSON without a sensor gets as far as creating the sensor.
        std::string line;
        XnStatus status;
    };
    const std::vector<Row> rows = {
        {"missing", [] {}, "Creating sensor result : " + NumberColonText(XN_STATUS_DEVICE_NOT_CONNECTED),
         XN_STATUS_DEVICE_NOT_CONNECTED},
        {"empty", [] { WriteTextFile("sim-sensor.json", ""); },
         "engine init result : " + NumberColonText(XN_STATUS_CORRUPT_FILE), XN_STATUS_CORRUPT_FILE},
        {"truncated", [&] { WriteTextFile("sim-sensor.json", valid.substr(0, valid.size() / 2)); },
         "engine init result : " + NumberColonText(XN_STATUS_CORRUPT_FILE), XN_STATUS_CORRUPT_FILE},
        {"not JSON", [] { WriteTextFile("sim-sensor.json", "firmware 5.3.20\n"); },
         "engine init result : " + NumberColonText(XN_STATUS_CORRUPT_FILE), XN_STATUS_CORRUPT_FILE},
        {"JSON that is no sensor", [] { WriteTextFile("sim-sensor.json", "{\"firmware\": \"5.3.20\"}\n"); },
         "Creating sensor result : " + NumberColonText(XN_STATUS_CORRUPT_FILE), XN_STATUS_CORRUPT_FILE},
        {"a directory", [] { MakeDirs("sim-sensor.json"); },
         "engine init result : " + NumberColonText(XN_STATUS_CORRUPT_FILE), XN_STATUS_CORRUPT_FILE},
    };
    Table(rows, [&](const Row& row) {
        const std::string dir = Dir() + "/sensor-" + std::to_string(++rows_);
        MakeDirs(dir);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        package.Write();
        // Drops the state of the row before, and then makes the simulator take its sensor from the
        // file.
        sim::ResetEngine();
        sim::UseSensorFile();
        // After the package is written, so that the row's file is the one that stands when the
        // library starts.
        row.setup();
        // Compared with a second read after the run. Only equality counts, so this also serves the
        // rows without a readable file.
        const std::string before = ReadTextFile("sim-sensor.json");
        HostRun run;
        {
            // The block ends the library's life before the log and the sensor file are examined.
            LoadedLibrary library;
            run = RunLikeTheHost(library);
        }
        // The index taken from FirstFailure is used on this vector, so both it and the index are
        // checked with ASSERT first.
        ASSERT_FALSE(run.exports.empty());
        const int first = run.FirstFailure();
        ASSERT_GE(first, 0);
        // The exports before it don't need a sensor and must succeed.
        EXPECT_EQ(run.exports[static_cast<size_t>(first)].name, "ConnectToDevice");
        EXPECT_EQ(run.exports[static_cast<size_t>(first)].status, row.status);
        EXPECT_EQ(run.connected, 0);
        EXPECT_TRUE(Contains(LogMessages(), row.line)) << row.line;
        EXPECT_EQ(ReadTextFile("sim-sensor.json"), before) << "the sensor file changed";
        // Without a sensor there is no flash content to store, so no such file may appear.
        EXPECT_FALSE(PathExists("sim-sensor.flash"));
        ASSERT_EQ(chdir(Dir().c_str()), 0);
    });
    // Undoes UseSensorFile, so that a later test in the same program doesn't start with a sensor
    // read from a file.
    sim::ResetEngine();
}
