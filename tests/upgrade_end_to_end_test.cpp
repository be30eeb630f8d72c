// A whole upgrade as a host runs it: every export in the host's order
// against the simulated sensor, then the flash table, the flashed bytes and
// the log of the upgrade.
#include <XnOS.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/flash_file_types.h"
#include "loaded_library.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "upgrade_fixture.h"
#include "upgrade_logs.h"

namespace
{
// Drives one complete firmware upgrade through the library's exports against a simulated sensor,
// then checks return values, the requests the device received, the resulting flash and the log
// text. The test first writes the marker, two configurations and two images to disk and describes
// the sensor, and loads the library after that. The calls keep the host's order: connect, version
// check, configuration search, pre-upload, uploads by number, post-upload, with later steps
// building on what earlier ones found. The helpers reduce the simulated file table to rows that
// can be compared and printed.
constexpr uint16_t READ_ONLY = flash_file::kReadOnly;

// The part of a simulated flash file that the test compares. Size and CRC are left out here; the
// log lines and the flashed bytes cover them.
struct TableRow
{
    uint32_t offset;
    uint16_t type;
    uint32_t version;
    uint16_t attributes;
    bool operator==(const TableRow& other) const
    {
        return offset == other.offset && type == other.type && version == other.version &&
               attributes == other.attributes;
    }
};

// Google Test finds this by the argument's type and prints rows with it when a comparison fails.
// Hex and dec stick to a stream, so the base is switched where it changes and put back to decimal
// at the end: the new application's row prints as {offset 10000 type 6 version 503002d attributes
// 0}.
std::ostream& operator<<(std::ostream& out, const TableRow& row)
{
    return out << "{offset " << std::hex << row.offset << " type " << std::dec << row.type << " version " << std::hex
               << row.version << " attributes " << row.attributes << std::dec << "}";
}

// Keeps the simulator's own order of files. The expected table is compared position by position,
// so a file at the wrong place in the list fails the test just as a wrong field does.
std::vector<TableRow> FlashTable()
{
    std::vector<TableRow> rows;
    for (const sim::SimFile& file : sim::CurrentState().files)
        rows.push_back({file.offset, file.type, file.version, file.attributes});
    return rows;
}
} // namespace

class UpgradeEndToEnd : public TempDirTest
{
};

TEST_F(UpgradeEndToEnd, HostRunsAWholeUpgrade)
{
    // A version is packed with the build in the lowest part: 5.3.20 is 0x05030014, which the log
    // below prints as 84082708.
    const uint32_t firmware = FileVersion(5, 3, 20);
    const uint32_t target = FileVersion(5, 3, 45);
    // The length given is that of the data after a 20-byte header, so 300 makes a file of 320
    // bytes and 80 one of 100, the sizes the log reports. The CRC 0xDEADBEEF is 3735928559, beyond
    // the range of a signed 32-bit number, so reading and printing large CRCs is exercised too.
    const std::vector<uint8_t> application = HeaderedImage(APPLICATION, target, 300, 0xDEADBEEF);
    const std::vector<uint8_t> depth = HeaderedImage(DEPTH_CMOS, target, 80, 0x12345678);
    const std::vector<uint8_t> marker = HeaderedImage(UPGRADE_IN_PROGRESS, 0, 28, 0x00C0FFEE);
    WriteBinaryFile("UploadInProgress.bin.fla", marker);
    // Build 20 lies outside 30 to 40 but inside 10 to 25, so the search must reject Config.001 and
    // go on to Config.002.
    WriteConfigFile("5.3", 1, VersionsSection(30, 40, 45));
    // Bounds and offsets are given in hex and in decimal, so both notations must be understood:
    // 196608 is 0x30000 and 163840 is 0x28000. Of the five entries, File1 and File5 lead to an
    // upload. The others stand for one reason to skip each: a Function clause, a sensor specific
    // file and the name Dummy.
    WriteConfigFile("5.3", 2,
                    VersionsSection(10, 25, 45) +
                        "[UpgArea]\nMin=0x10000\nMax=196608\nkeep_algo_params=1\n"
                        "[Files]\nNumFiles=5\n"
                        "[File1]\nSensorSpecific=0\nName=app.bin\nCRC=3735928559\nOffset=0x10000\n"
                        "[File2]\nFunction=Reset\n"
                        "[File3]\nSensorSpecific=1\nName=serial.bin\n"
                        "[File4]\nSensorSpecific=0\nName=Dummy\n"
                        "[File5]\nSensorSpecific=0\nName=depth.bin\nCRC=305419896\nOffset=163840\n");
    WriteBinaryFile("5.3/app.bin", application);
    WriteBinaryFile("5.3/depth.bin", depth);

    // Starts exactly at the area's lower bound, which is inclusive, and is read-only, so its
    // attribute must be cleared before it can be deleted. Size and CRC are set so that the log's
    // file info line has values to show.
    sim::SimFile oldApplication = FlashEntry(2, APPLICATION, 0x10000, READ_ONLY);
    oldApplication.version = firmware;
    oldApplication.size = 2048;
    oldApplication.crc = 4660;
    // Lies inside the area like the two files that get deleted, and survives because the
    // configuration sets keep_algo_params=1. Its CRC 0x1111 appears in the log as 4369.
    sim::SimFile parameters = FlashEntry(3, ALGORITHM_PARAMS, 0x20000);
    parameters.size = 64;
    parameters.crc = 0x1111;
    // The file at 0x30000 starts right at the area's upper bound and must stay, so that bound is
    // exclusive. ID 6 is left free; the marker flashed at 0x3C7C0, between the last two files,
    // takes it.
    UseSensor(SensorAt(5, 3, 20,
                       {FlashEntry(1, BOOT_SECTOR, 0, READ_ONLY), oldApplication, parameters,
                        FlashEntry(4, DEPTH_CMOS, 0x28000), FlashEntry(5, FIXED_PARAMS, 0x30000, READ_ONLY),
                        FlashEntry(7, DESCRIPTORS, 0x40000)}));

    LoadedLibrary library;
    library->InitLogger("QV-0001");
    EXPECT_EQ(library->IsServerBusy(), 0);
    ASSERT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
    EXPECT_EQ(library->IsConnected(), 1);
    ASSERT_EQ(library->CheckFirmwareVersion(), XN_STATUS_OK);
    EXPECT_EQ(library->IsFirmwareVersionFound(), 1);
    EXPECT_STREQ(library->GetCurrRDVersion(), "5.3.20");
    ASSERT_EQ(library->FindSuitableUpdateConfig(), XN_STATUS_OK);
    EXPECT_EQ(library->IsSuitableConfigLocated(), 1);
    EXPECT_EQ(library->IsSupported(), 1);
    EXPECT_EQ(library->IsUpToDate(), 0);
    EXPECT_EQ(library->GetConfigPath(), Native("5.3/./Config.002"));
    EXPECT_STREQ(library->GetUpgradeTarget(), "5.3.45");
    // Drops the requests made while connecting and searching, so that the journal checked below
    // begins with PreUploadFiles.
    sim::ClearJournal();

    EXPECT_EQ(library->PreUploadFiles(), XN_STATUS_OK);
    EXPECT_EQ(library->IsLastFileSkipped(), 0);
    EXPECT_EQ(library->CheckNumFiles(), XN_STATUS_OK);
    ASSERT_EQ(library->GetNumFiles(), 5);
    // The skipped flag describes the latest upload, so it has to be read after each call. A
    // skipped entry also returns XN_STATUS_OK, and the status alone can't tell the two outcomes
    // apart.
    std::vector<int32_t> skipped;
    for (int32_t n = 1; n <= 5; ++n)
    {
        EXPECT_EQ(library->UploadFile(n), XN_STATUS_OK) << "entry " << n;
        skipped.push_back(library->IsLastFileSkipped());
    }
    EXPECT_EQ(skipped, (std::vector<int32_t>{0, 1, 1, 1, 0}));
    EXPECT_EQ(library->PostUploadFiles(), XN_STATUS_OK);

    // The order matters as much as the requests. The marker is flashed before anything is deleted
    // and removed last, so it is present for as long as the firmware is incomplete. File 2 loses
    // its read-only attribute before its deletion, while file 4 needs no such step. File 6 is the
    // marker, found through a second file list.
    EXPECT_EQ(DeviceRequests(), (std::vector<std::string>{
                                    "FlashFile 0x3c7c0 UploadInProgress.bin.fla",
                                    "FileList",
                                    "FileAttributes 2 0",
                                    "DeleteFile 2",
                                    "DeleteFile 4",
                                    "FlashFile 0x10000 " + Native("5.3/app.bin"),
                                    "FlashFile 0x28000 " + Native("5.3/depth.bin"),
                                    "FileList",
                                    "DeleteFile 6",
                                }));
    // The new application has attributes 0 although the one it replaces was read-only, and no row
    // remains for the marker at 0x3C7C0.
    EXPECT_EQ(FlashTable(), (std::vector<TableRow>{
                                {0, BOOT_SECTOR, 0, READ_ONLY},
                                {0x10000, APPLICATION, target, 0},
                                {0x20000, ALGORITHM_PARAMS, 0, 0},
                                {0x28000, DEPTH_CMOS, target, 0},
                                {0x30000, FIXED_PARAMS, 0, READ_ONLY},
                                {0x40000, DESCRIPTORS, 0, 0},
                            }));
    EXPECT_EQ(sim::FlashContents(),
              (std::map<uint32_t, std::vector<uint8_t>>{{0x10000, application}, {0x28000, depth}}));

    library->Shutdown();
    library->ShutdownLogger();
    EXPECT_EQ(sim::CurrentState().build, 45) << "with the marker gone the sensor starts the new application";

    const std::string ok = StatusWithText(XN_STATUS_OK);
    const std::string okLine = "rc : " + ok + ".";
    const std::string skip = " - succesfull file upload, returnrning XN_STATUS_OK.";
    const std::vector<std::string> messages = LogMessages();
    EXPECT_TRUE(
        ContainsInOrder(messages, {
                                      "Checking if file " + Native("5.3/./Config.001") + " exists 1 : status: 0 : OK",
                                      "This file does not configure upgrade to this firmware version. Go to "
                                      "next file ..",
                                      "Checking if file " + Native("5.3/./Config.002") + " exists 1 : status: 0 : OK",
                                      "This file configures upgrade to this firmware version.",
                                      "Target version is 5.3.45",
                                      "Locating the upgrade configuration file succeded.",
                                  }));
    std::vector<std::string> upgrade = MessagesFrom(messages, "Pre upload files ..");
    // Cuts off the lines written by Shutdown and ShutdownLogger, so that the exact comparison
    // covers the upload stage alone. If the line is missing, std::find gives end() and nothing is
    // erased.
    upgrade.erase(std::find(upgrade.begin(), upgrade.end(), "Shutdown.."), upgrade.end());
    // Offsets read from the configuration appear as it spells them, 0x10000 or 163840, and those
    // the library formats as 0X10000. The configured CRC shows as a floating-point number, and an
    // upload's closing line shows it signed: 3735928559 minus 4294967296 is -559038737. The final
    // clearing spans a single offset, 0X3C7C0 up to 0X3C7C1, so it hits the marker alone. That
    // file's CRC 65518 is 0xFFEE, the low 16 bits of 0x00C0FFEE, and its size 24 is half of its 48
    // bytes.
    EXPECT_EQ(upgrade, (std::vector<std::string>{
                           "Pre upload files ..",
                           "Uploading the file. offset: 0X3C7C0 " + okLine,
                           "Pre upload files result : " + ok,
                           "Clearing sensor firmware upgrade area..",
                           "Checking minimal memory offest of upgrade area from config file: 0x10000  " + okLine,
                           "Checking maximal memory offest of upgrade area from config file: 196608  " + okLine,
                           "Checking if to keep algorithm params file result 1 rc 0 (OK)",
                           "Clearing area between offsets 0X10000 and 0X30000 .. ",
                           "Algorithm params file will not be deleted !",
                           "Getting file list on the device " + okLine,
                           "Current file (ID 1) is not in upgrade area",
                           "Current file (ID 2) is in upgrade area ...",
                           "File info.. attributes 0X8000 CRC 4660 offset 0X10000 size 2048 type 6 version 84082708.",
                           "Checking if the file is the algorithm params ...",
                           "The current file is not the algorithm params file.",
                           "Current file (ID 2) will be deleted.",
                           "Current file (ID 2) is read-only, cancelling read-only.",
                           "Cancelling read-only result " + okLine,
                           "Deleting file result " + okLine,
                           "Current file (ID 3) is in upgrade area ...",
                           "File info.. attributes 0 CRC 4369 offset 0X20000 size 64 type 12 version 0.",
                           "Checking if the file is the algorithm params ...",
                           "The current file is the algorithm params file. Hence it won't be deleted.",
                           "Current file (ID 4) is in upgrade area ...",
                           "File info.. attributes 0 CRC 0 offset 0X28000 size 0 type 11 version 0.",
                           "Checking if the file is the algorithm params ...",
                           "The current file is not the algorithm params file.",
                           "Current file (ID 4) will be deleted.",
                           "Current file (ID 4) is not read-only",
                           "Deleting file result " + okLine,
                           "Current file (ID 5) is not in upgrade area",
                           "Current file (ID 6) is not in upgrade area",
                           "Current file (ID 7) is not in upgrade area",
                           "Area between offsets 0X10000 and 0X30000 is now clean.",
                           "Clearing sensor firmware upgrade area successful.",
                           "Checking number of files, result : 5 " + okLine,
                           "Getting number of files result: 5 .",
                           "Upload file number 1 ..",
                           "Checking if file is sensor specific. Result 0 . " + okLine,
                           "Reading name of the file app.bin " + okLine,
                           "File path is " + Native("5.3/app.bin") + ".",
                           "Checking configured CRC. Result : 3735928559.000000 " + okLine,
                           "Checking offset. Result 0x10000. " + okLine,
                           "Checking file size. Result 320. " + okLine,
                           "Loading file to a buffer. " + okLine,
                           "Checking actual CRC. Result 3735928559. " + okLine,
                           "Uploading the file. offset: 0X10000 " + okLine,
                           "Upload file number 1, " + Native("5.3/app.bin") +
                               " at offset 0X10000 of size 320 CRC -559038737 succesfull.",
                           "Upload file number 2 ..",
                           "Function clause - file File2 skipped" + skip,
                           "Upload file number 3 ..",
                           "Checking if file is sensor specific. Result 1 . " + okLine,
                           "File is sensor specific and upgrade is configured not to include sensor specific files - "
                           "hence file File3 skipped" +
                               skip,
                           "Upload file number 4 ..",
                           "Checking if file is sensor specific. Result 0 . " + okLine,
                           "Reading name of the file Dummy " + okLine,
                           "Dummy file - skipped" + skip,
                           "Upload file number 5 ..",
                           "Checking if file is sensor specific. Result 0 . " + okLine,
                           "Reading name of the file depth.bin " + okLine,
                           "File path is " + Native("5.3/depth.bin") + ".",
                           "Checking configured CRC. Result : 305419896.000000 " + okLine,
                           "Checking offset. Result 163840. " + okLine,
                           "Checking file size. Result 100. " + okLine,
                           "Loading file to a buffer. " + okLine,
                           "Checking actual CRC. Result 305419896. " + okLine,
                           "Uploading the file. offset: 0X28000 " + okLine,
                           "Upload file number 5, " + Native("5.3/depth.bin") +
                               " at offset 0X28000 of size 100 CRC 305419896 succesfull.",
                           "Post upload files actions..",
                           "Clearing file at offset 0X3C7C0...",
                           "Clearing area between offsets 0X3C7C0 and 0X3C7C1 .. ",
                           "Algorithm params file might be deleted as in a usual upgrade process.",
                           "Getting file list on the device " + okLine,
                           "Current file (ID 1) is not in upgrade area",
                           "Current file (ID 2) is not in upgrade area",
                           "Current file (ID 3) is not in upgrade area",
                           "Current file (ID 4) is not in upgrade area",
                           "Current file (ID 5) is not in upgrade area",
                           "Current file (ID 6) is in upgrade area ...",
                           "File info.. attributes 0 CRC 65518 offset 0X3C7C0 size 24 type 25 version 0.",
                           "Current file (ID 6) will be deleted.",
                           "Current file (ID 6) is not read-only",
                           "Deleting file result " + okLine,
                           "Current file (ID 7) is not in upgrade area",
                           "Area between offsets 0X3C7C0 and 0X3C7C1 is now clean.",
                           "Clearing file successful.",
                           "Post upload files actions succesfully completed.",
                       }));
}
