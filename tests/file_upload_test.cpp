// Uploading configured entries: what each path of UploadFile returns, what
// it leaves in LastFileSkipped, what reaches the sensor, and its log.
#include <XnOS.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "loaded_library.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "upgrade_fixture.h"
#include "upgrade_logs.h"

namespace
{
// The status injected into the flash request. No other row of the table below expects it, so when
// UploadFile returns it, it came from the injected failure and not from one of the upload's own
// checks.
constexpr XnStatus FAILURE = XN_STATUS_DEVICE_NOT_CONNECTED;
// The CRC that good_ is built to have. The configuration gives it in decimal, as GOOD_ENTRY_CRC
// does, so the two constants must change together, along with the expected log lines that spell
// out 195948557.
constexpr uint32_t GOOD_CRC = 0x0BADF00D; // 195948557
const std::string GOOD_ENTRY_CRC = "CRC=195948557\n";
// Marks a row in which no image reaches the flash. Zero could not serve, because the row with
// "Offset=0x" really flashes at offset 0. For the same reason no row can expect an upload at
// 0xFFFFFFFF.
constexpr uint32_t NOT_FLASHED = 0xFFFFFFFF;

// "<dir>/" and a name of this length hold together length + 4 characters.
std::string LongName(size_t length)
{
    // The four characters of ".bin" count towards length, so length must be at least 4; a smaller
    // value would wrap round to a huge size. LongName(251) is 247 times 'n' plus ".bin", and
    // "5.3/" in front makes a path of 255 characters.
    std::string name(length - 4, 'n');
    return name + ".bin";
}

// An entry that is uploaded unless one setting is changed.
std::string Entry(const std::string& name, const std::string& crc = GOOD_ENTRY_CRC,
                  const std::string& offset = "Offset=0x1000\n",
                  const std::string& sensorSpecific = "SensorSpecific=0\n")
{
    return sensorSpecific + "Name=" + name + "\n" + crc + offset;
}

// text with each "{n}" replaced by the entry number n: a row's expected
// line stays right wherever the row stands in its table.
std::string WithEntryNumber(std::string text, int32_t n)
{
    // The search starts again from the beginning after each replacement. It still ends, because
    // the digits put in never form a new "{n}". The 3 below is the length of that placeholder.
    for (std::string::size_type at; (at = text.find("{n}")) != std::string::npos;)
        text.replace(at, 3, std::to_string(n));
    return text;
}

// The log of one upload, beginning with the line that announces it. That line is element 0 of the
// result, so the tests that compare whole lists or use indexes must count it.
std::vector<std::string> UploadMessages(int32_t n)
{
    return MessagesFrom(LogMessages(), "Upload file number " + std::to_string(n) + " ..");
}
} // namespace

// Each test gets a directory 5.3 full of images, writes a configuration file for them through
// Locate, and then calls UploadFile by entry number. What the library did is read back from three
// places: its return value and skip flag, the simulated sensor, and the log.
class FileUpload : public TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The finished image is 200 bytes: 196 of pattern and 4 that bring its CRC to the wanted
        // value. The expected log lines name that size, so changing the 196 changes them too.
        good_ = kit::WithCrc(PatternBytes(196, 1), GOOD_CRC);
        // An image of 60 + 4 = 64 bytes whose CRC has all bits set. As an unsigned number that is
        // 4294967295, as a signed one -1, which shows how each comparison and log line treats the
        // value.
        allOnes_ = kit::WithCrc(PatternBytes(60, 2), 0xFFFFFFFF);
        // A directory with the name of an image. It exists but cannot be read as a file, which
        // takes the upload past the case of a missing name.
        MakeDirs("5.3/adir.bin");
        MakeDirs("5.3/sub");
        // outside.bin and sub/x.bin really exist with a matching CRC, so the rows that name them
        // can fail only because the name is refused, not because the file is missing. dummy and
        // DummyX exist so that near misses of the special name Dummy can be uploaded.
        for (const char* path : {"5.3/good.bin", "5.3/dummy", "5.3/DummyX", "5.3/sub/x.bin", "outside.bin"})
            WriteBinaryFile(path, good_);
        // The two names lie on either side of the path limit: "5.3/" plus 251 characters is 255
        // and is accepted, plus 252 is 256 and is refused. Both files exist, so the length alone
        // decides.
        WriteBinaryFile("5.3/" + LongName(251), good_);
        WriteBinaryFile("5.3/" + LongName(252), good_);
        WriteBinaryFile("5.3/ffff.bin", allOnes_);
    }

    // A fresh load that has located the configuration file with these entries.
    void Locate(const LoadedLibrary& library, const std::vector<std::string>& entries)
    {
        std::string text = VersionsSection(10, 30, 45) + "[Files]\nNumFiles=" + std::to_string(entries.size()) + "\n";
        // Sections are numbered from 1, so entries[0] becomes [File1], and UploadFile takes that
        // same number.
        for (size_t i = 0; i < entries.size(); ++i)
            text += "[File" + std::to_string(i + 1) + "]\n" + entries[i];
        WriteConfigFile("5.3", 1, text);
        StartSession(library, SensorAt(5, 3, 20));
        ASSERT_EQ(library->FindSuitableUpdateConfig(), XN_STATUS_OK);
        ASSERT_EQ(library->IsSuitableConfigLocated(), 1);
        // Locating the file may leave engine calls behind. Clearing the journal and the counters
        // here means that DeviceRequests later shows the requests of the uploads alone.
        sim::ClearJournal();
        sim::ResetCallCounters();
    }

    std::vector<uint8_t> good_;
    std::vector<uint8_t> allOnes_;
};

TEST_F(FileUpload, EveryPathOfAnEntry)
{
    const std::string readFailed = StatusWithText(XN_STATUS_OS_INI_READ_FAILED);
    const std::string ok = StatusWithText(XN_STATUS_OK);
    const std::string skippedOk = " - succesfull file upload, returnrning XN_STATUS_OK.";
    const std::string refused = ""; // the refusal's own line, checked by shape
    // OpenNI's Win32 code sizes a file by opening it: a missing image and a
    // directory are both not found there; on POSIX the directory has a size
    // and fails to load
    const XnStatus missingImage = kOpenNIWin32 ? XN_STATUS_OS_FILE_NOT_FOUND : XN_STATUS_OS_FILE_GET_SIZE_FAILED;
    const std::string imageNotFound =
        "Checking file size. Result 0. rc : " + StatusWithText(XN_STATUS_OS_FILE_NOT_FOUND) + ".";
    const std::string imageNotLoaded =
        "Loading file to a buffer. rc : " + StatusWithText(XN_STATUS_OS_FILE_READ_FAILED) + ".";
    struct Case
    {
        const char* name;
        std::string entry;
        XnStatus status;
        int32_t skipped;
        uint32_t flashedAt; // NOT_FLASHED when nothing reaches the sensor
        std::string image;  // path of the flashed image below 5.3
        std::string lastLine;
        bool flashFails = false;
    };
    const std::vector<Case> cases = {
        {"function clause", "Function=Reset\n", XN_STATUS_OK, 1, NOT_FLASHED, "",
         "Function clause - file File{n} skipped" + skippedOk},
        // the Windows reader reads an empty value as no value: there the entry is no function clause
        kOpenNIWin32 ? Case{"empty Function is no function clause", "Function=\n" + Entry("good.bin"), XN_STATUS_OK, 0,
                            0x1000, "good.bin",
                            "Upload file number {n}, 5.3/good.bin at offset 0X1000 of size 200 CRC 195948557 "
                            "succesfull."}
                     : Case{"function clause with an empty value", "Function=\n" + Entry("good.bin"), XN_STATUS_OK, 1,
                            NOT_FLASHED, "", "Function clause - file File{n} skipped" + skippedOk},
        {"no SensorSpecific", Entry("good.bin", GOOD_ENTRY_CRC, "Offset=0x1000\n", ""), XN_STATUS_OS_INI_READ_FAILED, 1,
         NOT_FLASHED, "", "Checking if file is sensor specific. Result 0 . rc : " + readFailed + "."},
        {"sensor specific", "SensorSpecific=1\n", XN_STATUS_OK, 1, NOT_FLASHED, "",
         "File is sensor specific and upgrade is configured not to include sensor specific files - hence file File{n} "
         "skipped" +
             skippedOk},
        {"SensorSpecific 2 goes on", Entry("good.bin", GOOD_ENTRY_CRC, "Offset=0x1000\n", "SensorSpecific=2\n"),
         XN_STATUS_OK, 0, 0x1000, "good.bin",
         "Upload file number {n}, 5.3/good.bin at offset 0X1000 of size 200 CRC 195948557 succesfull."},
        {"SensorSpecific -1 goes on", Entry("good.bin", GOOD_ENTRY_CRC, "Offset=0x1000\n", "SensorSpecific=-1\n"),
         XN_STATUS_OK, 0, 0x1000, "good.bin",
         "Upload file number {n}, 5.3/good.bin at offset 0X1000 of size 200 CRC 195948557 succesfull."},
        {"no Name", "SensorSpecific=0\n" + GOOD_ENTRY_CRC + "Offset=0x1000\n", XN_STATUS_OS_INI_READ_FAILED, 1,
         NOT_FLASHED, "", "Reading name of the file  rc : " + readFailed + "."},
        {"Dummy", "SensorSpecific=0\nName=Dummy\n", XN_STATUS_OK, 1, NOT_FLASHED, "",
         "Dummy file - skipped" + skippedOk},
        {"dummy in lower case names an image", Entry("dummy"), XN_STATUS_OK, 0, 0x1000, "dummy",
         "Upload file number {n}, 5.3/dummy at offset 0X1000 of size 200 CRC 195948557 succesfull."},
        {"Dummy with more characters names an image", Entry("DummyX"), XN_STATUS_OK, 0, 0x1000, "DummyX",
         "Upload file number {n}, 5.3/DummyX at offset 0X1000 of size 200 CRC 195948557 succesfull."},
        {"no CRC", Entry("good.bin", ""), XN_STATUS_OS_INI_READ_FAILED, 1, NOT_FLASHED, "",
         "Checking configured CRC. Result : 0.000000 rc : " + readFailed + "."},
        {"no Offset", Entry("good.bin", GOOD_ENTRY_CRC, ""), XN_STATUS_OS_INI_READ_FAILED, 1, NOT_FLASHED, "",
         "Checking offset. Result . rc : " + readFailed + "."},
        {"offset with 0X", Entry("good.bin", GOOD_ENTRY_CRC, "Offset=0X1000\n"), QU_STATUS_BAD_NUMBER, 1, NOT_FLASHED,
         "", "Offset is not valid. Failed to upload."},
        {"offset beyond 32 bits", Entry("good.bin", GOOD_ENTRY_CRC, "Offset=4294967296\n"), QU_STATUS_BAD_NUMBER, 1,
         NOT_FLASHED, "", "Offset is not valid. Failed to upload."},
        {"decimal offset", Entry("good.bin", GOOD_ENTRY_CRC, "Offset=4096\n"), XN_STATUS_OK, 0, 0x1000, "good.bin",
         "Upload file number {n}, 5.3/good.bin at offset 0X1000 of size 200 CRC 195948557 succesfull."},
        {"mixed-case hexadecimal offset", Entry("good.bin", GOOD_ENTRY_CRC, "Offset=0xAbC0\n"), XN_STATUS_OK, 0, 0xABC0,
         "good.bin", "Upload file number {n}, 5.3/good.bin at offset 0XABC0 of size 200 CRC 195948557 succesfull."},
        {"offset 0x is 0", Entry("good.bin", GOOD_ENTRY_CRC, "Offset=0x\n"), XN_STATUS_OK, 0, 0, "good.bin",
         "Upload file number {n}, 5.3/good.bin at offset 0 of size 200 CRC 195948557 succesfull."},
        {"image missing", Entry("missing.bin"), missingImage, 1, NOT_FLASHED, "",
         "Checking file size. Result 0. rc : " + StatusWithText(missingImage) + "."},
        kOpenNIWin32 ? Case{"image cannot be sized", Entry("adir.bin"), XN_STATUS_OS_FILE_NOT_FOUND, 1, NOT_FLASHED, "",
                            imageNotFound}
                     : Case{"image cannot be loaded", Entry("adir.bin"), XN_STATUS_OS_FILE_READ_FAILED, 1, NOT_FLASHED,
                            "", imageNotLoaded},
        {"CRC differs", Entry("good.bin", "CRC=195948558\n"), QU_STATUS_CRC_MISMATCH, 1, NOT_FLASHED, "",
         "Configured CRC 195948558 and ctual CRC 195948557 differ. Failed to upload file."},
        {"CRC 4294967295 matches 0xFFFFFFFF", Entry("ffff.bin", "CRC=4294967295\n"), XN_STATUS_OK, 0, 0x1000,
         "ffff.bin", "Upload file number {n}, 5.3/ffff.bin at offset 0X1000 of size 64 CRC -1 succesfull."},
        {"CRC -1 never matches", Entry("ffff.bin", "CRC=-1\n"), QU_STATUS_CRC_MISMATCH, 1, NOT_FLASHED, "",
         "Configured CRC -1 and ctual CRC -1 differ. Failed to upload file."},
        {"fractional CRC never matches", Entry("good.bin", "CRC=195948557.5\n"), QU_STATUS_CRC_MISMATCH, 1, NOT_FLASHED,
         "", "Configured CRC 195948557 and ctual CRC 195948557 differ. Failed to upload file."},
        {"NaN CRC never matches", Entry("good.bin", "CRC=nan\n"), QU_STATUS_CRC_MISMATCH, 1, NOT_FLASHED, "",
         "Configured CRC 0 and ctual CRC 195948557 differ. Failed to upload file."},
        {"CRC less 2^32 never matches", Entry("good.bin", "CRC=-4099018739\n"), QU_STATUS_CRC_MISMATCH, 1, NOT_FLASHED,
         "", "Configured CRC 195948557 and ctual CRC 195948557 differ. Failed to upload file."},
        {"flash request fails", Entry("good.bin"), FAILURE, 0, NOT_FLASHED, "",
         "Uploading the file. offset: 0X1000 rc : " + StatusWithText(FAILURE) + ".", true},
        {"name leaving the directory", Entry("../outside.bin"), XN_STATUS_OS_INVALID_FILE, 1, NOT_FLASHED, "", refused},
        {"name in a subdirectory", Entry("sub/x.bin"), XN_STATUS_OS_INVALID_FILE, 1, NOT_FLASHED, "", refused},
        {"name with a backslash", Entry("sub\\x.bin"), XN_STATUS_OS_INVALID_FILE, 1, NOT_FLASHED, "", refused},
        {"name .", Entry("."), XN_STATUS_OS_INVALID_FILE, 1, NOT_FLASHED, "", refused},
        {"name ..", Entry(".."), XN_STATUS_OS_INVALID_FILE, 1, NOT_FLASHED, "", refused},
        // the Windows reader reads an empty name as no name
        kOpenNIWin32 ? Case{"empty name", Entry(""), XN_STATUS_OS_INI_READ_FAILED, 1, NOT_FLASHED, "",
                            "Reading name of the file  rc : " + readFailed + "."}
                     : Case{"empty name", Entry(""), XN_STATUS_OS_INVALID_FILE, 1, NOT_FLASHED, "", refused},
        {"image path of 256 characters", Entry(LongName(252)), XN_STATUS_INTERNAL_BUFFER_TOO_SMALL, 1, NOT_FLASHED, "",
         refused},
        {"image path of 255 characters", Entry(LongName(251)), XN_STATUS_OK, 0, 0x1000, LongName(251),
         "Upload file number {n}, 5.3/" + LongName(251) + " at offset 0X1000 of size 200 CRC 195948557 succesfull."},
    };
    std::vector<std::string> entries;
    for (const Case& c : cases)
        entries.push_back(c.entry);

    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        const int32_t n = static_cast<int32_t>(i + 1);
        SCOPED_TRACE(std::string(c.name) + " (File" + std::to_string(n) + ")");
        std::filesystem::remove_all("ULog");
        LoadedLibrary library;
        Locate(library, entries);
        if (c.flashFails)
            sim::AddFault(Fault("SetProperty", "FlashFile", FAILURE));

        EXPECT_EQ(library->UploadFile(n), c.status);
        EXPECT_EQ(library->IsLastFileSkipped(), c.skipped);

        const std::map<uint32_t, std::vector<uint8_t>> flashed = sim::FlashContents();
        if (c.flashedAt != NOT_FLASHED)
        {
            char request[32];
            snprintf(request, sizeof(request), "FlashFile 0x%x ", c.flashedAt);
            EXPECT_EQ(DeviceRequests(), std::vector<std::string>{request + Native("5.3/" + c.image)});
            ASSERT_EQ(flashed.size(), 1u);
            EXPECT_EQ(flashed.begin()->first, c.flashedAt);
            EXPECT_EQ(flashed.begin()->second, ReadBinaryFile("5.3/" + c.image));
        }
        else
        {
            EXPECT_TRUE(flashed.empty());
            const std::vector<std::string> failedRequest = {"FlashFile 0x1000 " + Native("5.3/good.bin") + " failed " +
                                                            std::to_string(FAILURE)};
            EXPECT_EQ(DeviceRequests(), c.flashFails ? failedRequest : std::vector<std::string>{});
        }

        const std::vector<std::string> messages = UploadMessages(n);
        ASSERT_FALSE(messages.empty());
        if (c.lastLine != refused)
        {
            // the line's one path is below 5.3
            EXPECT_EQ(messages.back(), WithEntryNumber(Native(c.lastLine), n));
        }
        else
        {
            // refused right after the name was read, with one line that says why
            const size_t name = c.entry.find("Name=") + 5;
            ASSERT_EQ(messages.size(), 4u) << messages.back();
            EXPECT_EQ(messages[2], "Reading name of the file " + c.entry.substr(name, c.entry.find('\n', name) - name) +
                                       " rc : " + ok + ".");
            EXPECT_EQ(messages[3].rfind("File path is", 0), std::string::npos) << messages[3];
        }
    }
}

// A Function value too long for OpenNI's INI reader: the entry is refused at
// that first read, so it is neither skipped as a function clause nor
// uploaded as the image that it also names.
TEST_F(FileUpload, FunctionValueTooLongForTheReaderRefusesTheFile)
{
    const struct
    {
        size_t length;
        XnStatus status;
        std::string lastLine;
    } cases[] = {
        {255, XN_STATUS_OK, "Function clause - file File1 skipped - succesfull file upload, returnrning XN_STATUS_OK."},
        {256, XN_STATUS_INTERNAL_BUFFER_TOO_SMALL,
         "Configuration file 5.3/./Config.001 has a section name, key or value of 256 characters or more on line 8. "
         "It is not read."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("a Function value of " + std::to_string(c.length) + " characters");
        std::filesystem::remove_all("ULog");
        LoadedLibrary library;
        Locate(library, {Entry("good.bin")});
        // the search would refuse it too: the file changes once it is located
        WriteConfigFile("5.3", 1,
                        VersionsSection(10, 30, 45) + "[Files]\nNumFiles=1\n[File1]\nFunction=" +
                            std::string(c.length, 'f') + "\n" + Entry("good.bin"));
        EXPECT_EQ(library->UploadFile(1), c.status);
        EXPECT_EQ(library->IsLastFileSkipped(), 1);
        EXPECT_TRUE(DeviceRequests().empty());
        EXPECT_EQ(UploadMessages(1), (std::vector<std::string>{"Upload file number 1 ..", Native(c.lastLine)}));
    }
}

TEST_F(FileUpload, LogOfAnUploadedEntry)
{
    LoadedLibrary library;
    Locate(library, {Entry("ffff.bin", "CRC=4294967295\n", "Offset=0x3000\n")});
    ASSERT_EQ(library->UploadFile(1), XN_STATUS_OK);
    const std::string ok = StatusWithText(XN_STATUS_OK);
    EXPECT_EQ(UploadMessages(1),
              (std::vector<std::string>{
                  "Upload file number 1 ..",
                  "Checking if file is sensor specific. Result 0 . rc : " + ok + ".",
                  "Reading name of the file ffff.bin rc : " + ok + ".",
                  "File path is " + Native("5.3/ffff.bin") + ".",
                  "Checking configured CRC. Result : 4294967295.000000 rc : " + ok + ".",
                  "Checking offset. Result 0x3000. rc : " + ok + ".",
                  "Checking file size. Result 64. rc : " + ok + ".",
                  "Loading file to a buffer. rc : " + ok + ".",
                  "Checking actual CRC. Result 4294967295. rc : " + ok + ".",
                  "Uploading the file. offset: 0X3000 rc : " + ok + ".",
                  "Upload file number 1, " + Native("5.3/ffff.bin") + " at offset 0X3000 of size 64 CRC -1 succesfull.",
              }));
}

// Uploads need not follow the order of the sections, and an entry may be uploaded more than once.
// Each call must set the skip flag afresh, whatever the call before it left there.
TEST_F(FileUpload, EntriesInAnyOrderAndAgain)
{
    LoadedLibrary library;
    // The offsets are written in both notations; 12288 is 0x3000.
    Locate(library, {Entry("good.bin", GOOD_ENTRY_CRC, "Offset=0x2000\n"), "SensorSpecific=1\n",
                     Entry("ffff.bin", "CRC=4294967295\n", "Offset=12288\n")});
    EXPECT_EQ(library->UploadFile(3), XN_STATUS_OK);
    EXPECT_EQ(library->IsLastFileSkipped(), 0);
    EXPECT_EQ(library->UploadFile(2), XN_STATUS_OK);
    EXPECT_EQ(library->IsLastFileSkipped(), 1) << "a skip after an upload";
    EXPECT_EQ(library->UploadFile(1), XN_STATUS_OK);
    // The repeat is not suppressed: the sensor receives a second request for 0x2000. FlashContents
    // is keyed by offset, so it still holds a single image there.
    EXPECT_EQ(library->UploadFile(1), XN_STATUS_OK);
    // a number without a section: no function clause, and no SensorSpecific
    EXPECT_EQ(library->UploadFile(99), XN_STATUS_OS_INI_READ_FAILED);
    // The uploads just before left the flag at 0, so this shows that a failed read sets it again.
    EXPECT_EQ(library->IsLastFileSkipped(), 1);
    EXPECT_EQ(DeviceRequests(), (std::vector<std::string>{"FlashFile 0x3000 " + Native("5.3/ffff.bin"),
                                                          "FlashFile 0x2000 " + Native("5.3/good.bin"),
                                                          "FlashFile 0x2000 " + Native("5.3/good.bin")}));
    EXPECT_EQ(sim::FlashContents(), (std::map<uint32_t, std::vector<uint8_t>>{{0x2000, good_}, {0x3000, allOnes_}}));
}

TEST_F(FileUpload, NumberOfFiles)
{
    LoadedLibrary library;
    Locate(library, {"SensorSpecific=1\n", "SensorSpecific=1\n", "SensorSpecific=1\n"});
    EXPECT_EQ(library->CheckNumFiles(), XN_STATUS_OK);
    EXPECT_EQ(library->GetNumFiles(), 3);

    // The located file is replaced by one without a [Files] section. The second CheckNumFiles must
    // read it again and fail, rather than return the 3 it found before.
    WriteConfigFile("5.3", 1, VersionsSection(10, 30, 45));
    EXPECT_EQ(library->CheckNumFiles(), XN_STATUS_OS_INI_READ_FAILED);
    EXPECT_EQ(library->GetNumFiles(), 0) << "a failed read still stores the count";
    const std::vector<std::string> messages = LogMessages();
    // Guards the index size() - 2, which would wrap round if the log held fewer than two lines.
    ASSERT_GE(messages.size(), 2u);
    // GetNumFiles writes a line of its own, so the line of the failed check is the last but one.
    // Another library call added between the two and this check would shift both positions.
    EXPECT_EQ(messages[messages.size() - 2],
              "Checking number of files, result : 0 rc : " + StatusWithText(XN_STATUS_OS_INI_READ_FAILED) + ".");
    EXPECT_EQ(messages.back(), "Getting number of files result: 0 .");
}
