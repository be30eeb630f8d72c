// Clearing a flash area: which files the walk deletes, what it asks of the
// sensor for each, where a failure stops it, and the configured upgrade area.
#include <XnOS.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/flash_file_types.h"
#include "control/upgrade_state.h"
#include "flash/area_clearing.h"
#include "golden.h"
#include "log/upgrade_log.h"
#include "quarvel_upgrade.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "upgrade_fixture.h"
#include "upgrade_logs.h"

namespace
{
// The status that the injected faults return. The tests expect it back unchanged from the call
// under test, and as a number after "failed" in the request journal.
constexpr XnStatus FAILURE = XN_STATUS_DEVICE_NOT_CONNECTED;
// The table below shows which attribute bit counts: 0xFFFF leads to a FileAttributes request and
// 0x7FFF doesn't, and the two differ in 0x8000 alone.
constexpr uint16_t READ_ONLY = flash_file::kReadOnly;
} // namespace

// Calls the clearing functions directly, so the sensor, the engine, the log and State are globals
// that one row hands on to the next. StartSensor gives a row its fresh start, and NewMessages and
// Tail then read what the row added to the log.
class AreaClearing : public TempDirTest
{
protected:
    // The order matters: the sensor goes before the engine it was opened through, and the log file
    // is closed before the base class has its turn.
    void TearDown() override
    {
        SensorDevice.Close();
        EngineDevice::EngineShutdown();
        CloseUpgradeLog();
        TempDirTest::TearDown();
    }

    // A connected sensor with these files; journal, fault counters and the
    // messages seen so far start empty.
    void StartSensor(std::vector<sim::SimFile> files)
    {
        // Firmware 5.3.20. The files are moved in, so the parameter is empty from here on.
        UseSensor(SensorAt(5, 3, 20, std::move(files)));
        // a log of its own, also when the clock has moved on to the next second's file name
        CloseUpgradeLog();
        // Comes after the close, because Windows doesn't delete a file that is still open, and
        // before InitLogger, which starts the new log.
        std::filesystem::remove_all("ULog");
        InitLogger(nullptr);
        // A failed ASSERT returns from StartSensor alone. The test that called it carries on with
        // its row.
        ASSERT_EQ(ConnectToDevice(), XN_STATUS_OK);
        // Connecting makes requests and log lines of its own. Journal, counters and mark are
        // therefore set after it, so that the rows see just the walk, and a fault for "the second
        // DeleteFile" counts from the walk's first call.
        sim::ClearJournal();
        sim::ResetCallCounters();
        seen_ = LogMessages().size();
    }

    // Relies on the log having only grown since StartSensor. A shorter log would put the start of
    // the range past its end.
    std::vector<std::string> NewMessages() const
    {
        // One local vector supplies both iterators, since two calls of LogMessages could yield
        // iterators into different vectors.
        const std::vector<std::string> messages = LogMessages();
        return std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(seen_), messages.end());
    }

    // The last count messages, in log order. With 3 messages and a count of 5 the min gives 3, so
    // the whole log comes back instead of a range that begins before the first message, and the
    // caller's comparison fails on the length.
    static std::vector<std::string> Tail(const std::vector<std::string>& messages, size_t count)
    {
        return std::vector<std::string>(messages.end() - static_cast<std::ptrdiff_t>(std::min(count, messages.size())),
                                        messages.end());
    }

private:
    // Length of the log just after the connection, set by StartSensor and read by NewMessages.
    size_t seen_ = 0;
};

// Deletion changes the sensor's table, so each row starts again from the full one. A row checks
// both the exact requests in order and the files left over, which catches a wrong deletion as well
// as a needless request.
TEST_F(AreaClearing, WhichFilesTheWalkDeletes)
{
    // The offsets sit on the edges of the area 0x10000 to 0x20000: file 2 on its first offset,
    // file 4 on the last one inside, file 5 on the end itself. File 7 lies above 0x7FFFFFFF, where
    // a signed comparison would take it for negative.
    const std::vector<sim::SimFile> table = {
        [] {
            // Runs from 0x0FFF0 to 0x100F0 and so overlaps the area, yet it must stay: a file
            // belongs to the area by its start offset alone.
            sim::SimFile f = FlashEntry(1, SCRATCH_FILE, 0x0FFF0);
            f.size = 0x100;
            return f;
        }(), // reaches into the area
        FlashEntry(2, SCRATCH_FILE, 0x10000, 0xFFFF),
        FlashEntry(3, ALGORITHM_PARAMS, 0x18000, READ_ONLY),
        FlashEntry(4, SCRATCH_FILE, 0x1FFFF, 0x7FFF),
        FlashEntry(5, SCRATCH_FILE, 0x20000),
        FlashEntry(6, ALGORITHM_PARAMS, 0x30000),
        FlashEntry(7, SCRATCH_FILE, 0x90000000),
    };
    const struct
    {
        const char* name;
        XnUInt32 first;
        // Exclusive: with 0x20000, file 4 at 0x1FFFF goes and file 5 at 0x20000 stays. In the last
        // row 0x90000001 is the smallest end that still takes file 7.
        XnUInt32 end;
        // Any value but 0 spares files of type ALGORITHM_PARAMS, as the rows with 1 and 2 show. A
        // spared file isn't asked to drop its read-only mark either.
        XnUInt32 keep;
        // "FileAttributes 2 0" sets the attributes of file 2 to 0. It must come just before the
        // deletion of a read-only file and be absent for a writable one.
        std::vector<std::string> requests; // after "FileList"
        std::vector<uint16_t> remaining;
    } cases[] = {
        {"first offset in, end offset out",
         0x10000,
         0x20000,
         0,
         {"FileAttributes 2 0", "DeleteFile 2", "FileAttributes 3 0", "DeleteFile 3", "DeleteFile 4"},
         {1, 5, 6, 7}},
        {"keep flag 1 spares the algorithm params",
         0x10000,
         0x20000,
         1,
         {"FileAttributes 2 0", "DeleteFile 2", "DeleteFile 4"},
         {1, 3, 5, 6, 7}},
        {"keep flag 2 is as 1",
         0x10000,
         0x20000,
         2,
         {"FileAttributes 2 0", "DeleteFile 2", "DeleteFile 4"},
         {1, 3, 5, 6, 7}},
        {"first above end is empty", 0x20000, 0x10000, 0, {}, {1, 2, 3, 4, 5, 6, 7}},
        {"first equal to end is empty", 0x10000, 0x10000, 0, {}, {1, 2, 3, 4, 5, 6, 7}},
        {"everything but the kept",
         0,
         0xFFFFFFFF,
         1,
         {"DeleteFile 1", "FileAttributes 2 0", "DeleteFile 2", "DeleteFile 4", "DeleteFile 5", "DeleteFile 7"},
         {3, 6}},
        {"bounds compared unsigned",
         0x10000,
         0x90000001,
         0,
         {"FileAttributes 2 0", "DeleteFile 2", "FileAttributes 3 0", "DeleteFile 3", "DeleteFile 4", "DeleteFile 5",
          "DeleteFile 6", "DeleteFile 7"},
         {1}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartSensor(table);
        EXPECT_EQ(ClearArea(c.first, c.end, c.keep), XN_STATUS_OK);
        // The list is requested in every row, also where first is not below end: the empty range
        // shows in the files' comparison, not in an early return.
        std::vector<std::string> requests = {"FileList"};
        requests.insert(requests.end(), c.requests.begin(), c.requests.end());
        EXPECT_EQ(DeviceRequests(), requests);
        EXPECT_EQ(FileIds(), c.remaining);
    }
}

// Four files take the walk through its different turns: file 1 is outside the area, file 2 is
// read-only and deleted, file 3 is spared by the keep flag, and file 4 is writable and deleted.
TEST_F(AreaClearing, WalkLog)
{
    // Version, size and CRC are set to values other than 0, so that the file info line of the
    // golden log has something to show in these fields.
    sim::SimFile application = FlashEntry(2, APPLICATION, 0x10000, READ_ONLY);
    application.version = FileVersion(5, 3, 20);
    application.size = 2048;
    application.crc = 4660;
    sim::SimFile parameters = FlashEntry(3, ALGORITHM_PARAMS, 0x18000);
    parameters.size = 16;
    parameters.crc = 0x22;
    StartSensor({FlashEntry(1, SCRATCH_FILE, 0x100), application, parameters, FlashEntry(4, SCRATCH_FILE, 0x1C000)});

    EXPECT_EQ(ClearArea(0x10000, 0x20000, 1), XN_STATUS_OK);
    // the whole walk, line by line, with its read-only and algorithm-parameter turns
    ExpectGoldenLines(NewMessages(), "area_clearing_walk.log");
}

// Compares the complete log, so an extra line fails as surely as an absent one. The closing "is
// now clean" line is expected even though no file was deleted.
TEST_F(AreaClearing, LogOfAWalkThatDeletesNothing)
{
    const std::string ok = StatusWithText(XN_STATUS_OK);
    const struct
    {
        const char* name;
        // In the second row the two files sit just outside the area, at 0x0FFFF below its first
        // offset and at 0x20000 on its end. A keep check made before the range check would add
        // lines about the algorithm params here.
        std::vector<sim::SimFile> table;
        XnUInt32 first;
        XnUInt32 end;
        std::vector<std::string> fileLines; // between the table read and the closing line
    } cases[] = {
        {"an empty table", {}, 0x10000, 0x20000, {}},
        // with the keep flag set, a file outside the area is never asked about, whatever its type
        {"algorithm params outside the area",
         {FlashEntry(1, ALGORITHM_PARAMS, 0x0FFFF), FlashEntry(2, ALGORITHM_PARAMS, 0x20000)},
         0x10000,
         0x20000,
         {"Current file (ID 1) is not in upgrade area", "Current file (ID 2) is not in upgrade area"}},
        {"an empty range",
         {FlashEntry(1, ALGORITHM_PARAMS, 0x10000), FlashEntry(2, SCRATCH_FILE, 0x18000)},
         0x20000,
         0x10000,
         {"Current file (ID 1) is not in upgrade area", "Current file (ID 2) is not in upgrade area"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartSensor(c.table);
        EXPECT_EQ(ClearArea(c.first, c.end, 1), XN_STATUS_OK);
        char range[64];
        // %#X writes 0x10000 as 0X10000, with a capital X, which is the form the log uses. The
        // longest text is 10 + 5 + 10 characters and fits the 64 of the buffer.
        snprintf(range, sizeof(range), "%#X and %#X", c.first, c.end);
        std::vector<std::string> wanted = {"Clearing area between offsets " + std::string(range) + " .. ",
                                           "Algorithm params file will not be deleted !",
                                           "Getting file list on the device rc : " + ok + "."};
        wanted.insert(wanted.end(), c.fileLines.begin(), c.fileLines.end());
        wanted.push_back("Area between offsets " + std::string(range) + " is now clean.");
        EXPECT_EQ(NewMessages(), wanted);
        EXPECT_EQ(DeviceRequests(), std::vector<std::string>{"FileList"});
    }
}

// After a failed request the walk must send nothing more, return the sensor's status unchanged and
// leave the later files alone. What was deleted before the failure stays deleted.
TEST_F(AreaClearing, FailureStopsTheWalk)
{
    // The read-only file is second, so a row can let one deletion succeed and then fail at the
    // mark or at the deletion that follows it.
    const std::vector<sim::SimFile> table = {
        FlashEntry(1, SCRATCH_FILE, 0x10000),
        FlashEntry(2, SCRATCH_FILE, 0x11000, READ_ONLY),
        FlashEntry(3, SCRATCH_FILE, 0x12000),
        FlashEntry(4, SCRATCH_FILE, 0x13000),
    };
    const std::string failed = " failed " + std::to_string(FAILURE);
    const std::string failure = StatusWithText(FAILURE);
    const struct
    {
        const char* name;
        // The number at the end of Fault picks the call that fails: with 2, "DeleteFile 1" passes
        // and "DeleteFile 2" fails. Without a number it is the first one.
        sim::SimFault fault;
        std::vector<std::string> requests;
        // The file whose request failed is still there: when the second deletion fails, file 1 is
        // gone and 2, 3 and 4 remain.
        std::vector<uint16_t> remaining;
        // The failing step's own line ends the log, so the line that calls the area clean must not
        // follow.
        std::string lastLine;
    } cases[] = {
        {"file list",
         Fault("GetProperty", "FileList", FAILURE),
         {"FileList" + failed},
         {1, 2, 3, 4},
         "Getting file list on the device rc : " + failure + "."},
        {"read-only mark",
         Fault("SetProperty", "FileAttributes", FAILURE),
         {"FileList", "DeleteFile 1", "FileAttributes 2 0" + failed},
         {2, 3, 4},
         "Cancelling read-only result rc : " + failure + "."},
        {"deletion of the read-only file",
         Fault("SetProperty", "DeleteFile", FAILURE, 2),
         {"FileList", "DeleteFile 1", "FileAttributes 2 0", "DeleteFile 2" + failed},
         {2, 3, 4},
         "Deleting file result rc : " + failure + "."},
        {"a later deletion",
         Fault("SetProperty", "DeleteFile", FAILURE, 3),
         {"FileList", "DeleteFile 1", "FileAttributes 2 0", "DeleteFile 2", "DeleteFile 3" + failed},
         {3, 4},
         "Deleting file result rc : " + failure + "."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartSensor(table);
        // Added once the connection stands, so that the walk's calls are the ones to meet it.
        sim::AddFault(c.fault);
        EXPECT_EQ(ClearArea(0x10000, 0x20000, 0), FAILURE);
        EXPECT_EQ(DeviceRequests(), c.requests);
        EXPECT_EQ(FileIds(), c.remaining);
        const std::vector<std::string> messages = NewMessages();
        // back() on an empty vector is undefined, hence an ASSERT here and not an EXPECT.
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), c.lastLine);
        sim::ClearFaults();
    }
}

// The walk has room for 100 files. With 101 it must refuse before the first deletion, and not
// clear the part of the table that fits.
TEST_F(AreaClearing, TableLargerThanTheArrayDeletesNothing)
{
    for (uint16_t count : {100, 101})
    {
        SCOPED_TRACE(std::to_string(count) + " files");
        std::vector<sim::SimFile> table;
        // The offsets run from 0x10100 for file 1 to 0x16500 for file 101, all distinct and inside
        // the range that is cleared below.
        for (uint16_t id = 1; id <= count; ++id)
            table.push_back(FlashEntry(id, SCRATCH_FILE, 0x10000 + 0x100u * id));
        StartSensor(table);
        const XnStatus status = ClearArea(0, 0xFFFFFFFF, 0);
        const std::vector<std::string> requests = DeviceRequests();
        if (count == 100)
        {
            EXPECT_EQ(status, XN_STATUS_OK);
            EXPECT_EQ(requests.size(), 101u) << "the list and one deletion a file";
            EXPECT_TRUE(FileIds().empty());
        }
        else
        {
            // The list is the single request made, and all 101 files are still on the sensor.
            EXPECT_EQ(status, XN_STATUS_INTERNAL_BUFFER_TOO_SMALL);
            EXPECT_EQ(requests, std::vector<std::string>{"FileList"});
            EXPECT_EQ(FileIds().size(), 101u);
        }
    }
}

// ClearUpgradeArea reads Min, Max and keep_algo_params in this order and clears only when all
// three are good. Each row spoils one of them and expects the log to end at that key, with no
// request sent. The last three rows reach the sensor.
TEST_F(AreaClearing, ConfiguredUpgradeArea)
{
    const std::string readFailed = StatusWithText(XN_STATUS_OS_INI_READ_FAILED);
    const std::string ok = StatusWithText(XN_STATUS_OK);
    // The value is 0, so rows that use this line let the algorithm params be deleted.
    const std::string keep = "keep_algo_params=0\n";
    const struct
    {
        const char* name;
        // A bound without 0x is decimal: "1F" is refused, while 131072 is the same as 0x20000.
        // 4294967296 is 2 to the power 32, one more than a bound can hold.
        std::string ini;
        bool listFails;
        XnStatus status;
        // The end of the log, as many lines as the row lists. The comparison below cuts the
        // messages to the same number.
        std::vector<std::string> lastLines;
        std::vector<std::string> requests;
    } cases[] = {
        {"no Min",
         "[UpgArea]\nMax=0x20000\n" + keep,
         false,
         XN_STATUS_OS_INI_READ_FAILED,
         {"Checking minimal memory offest of upgrade area from config file:   rc : " + readFailed + ".",
          "Min mem value not found. Failed to Clear Upgrade Area."},
         {}},
        {"Min not a number",
         "[UpgArea]\nMin=1F\nMax=0x20000\n" + keep,
         false,
         QU_STATUS_BAD_NUMBER,
         {"Checking minimal memory offest of upgrade area from config file: 1F  rc : " + ok + ".",
          "Min mem value is not valid number. Failed to Clear Upgrade Area."},
         {}},
        // both bounds are read into one buffer: a failed read of Max shows the
        // text of Min, except on Windows, whose reader empties the buffer
        {"no Max",
         "[UpgArea]\nMin=0x10000\n" + keep,
         false,
         XN_STATUS_OS_INI_READ_FAILED,
         {"Checking maximal memory offest of upgrade area from config file: " +
              std::string(kOpenNIWin32 ? "" : "0x10000") + "  rc : " + readFailed + ".",
          "Max mem value not found. Failed to Clear Upgrade Area."},
         {}},
        {"Max with 0X",
         "[UpgArea]\nMin=0x10000\nMax=0X20000\n" + keep,
         false,
         QU_STATUS_BAD_NUMBER,
         {"Checking maximal memory offest of upgrade area from config file: 0X20000  rc : " + ok + ".",
          "Max mem value is not valid number. Failed to Clear Upgrade Area."},
         {}},
        {"Max beyond 32 bits",
         "[UpgArea]\nMin=0\nMax=4294967296\n" + keep,
         false,
         QU_STATUS_BAD_NUMBER,
         {"Checking maximal memory offest of upgrade area from config file: 4294967296  rc : " + ok + ".",
          "Max mem value is not valid number. Failed to Clear Upgrade Area."},
         {}},
        {"no keep_algo_params",
         "[UpgArea]\nMin=0x10000\nMax=0x20000\n",
         false,
         XN_STATUS_OS_INI_READ_FAILED,
         {"Checking maximal memory offest of upgrade area from config file: 0x20000  rc : " + ok + ".",
          "Checking if to keep algorithm params file result 0 rc " + std::to_string(XN_STATUS_OS_INI_READ_FAILED) +
              " (" + xnGetStatusString(XN_STATUS_OS_INI_READ_FAILED) + ")"},
         {}},
        {"keep_algo_params 2 keeps as 1 does",
         "[UpgArea]\nMin=0\nMax=0x20000\nkeep_algo_params=2\n",
         false,
         XN_STATUS_OK,
         {"Checking if to keep algorithm params file result 2 rc " + std::to_string(XN_STATUS_OK) + " (" +
              xnGetStatusString(XN_STATUS_OK) + ")",
          "Clearing area between offsets 0 and 0X20000 .. ", "Algorithm params file will not be deleted !",
          "Getting file list on the device rc : " + ok + ".", "Current file (ID 1) is in upgrade area ...",
          "File info.. attributes 0 CRC 0 offset 0 size 0 type 1 version 0.",
          "Checking if the file is the algorithm params ...", "The current file is not the algorithm params file.",
          "Current file (ID 1) will be deleted.", "Current file (ID 1) is not read-only",
          "Deleting file result rc : " + ok + ".", "Current file (ID 2) is in upgrade area ...",
          "File info.. attributes 0 CRC 0 offset 0X10000 size 0 type 12 version 0.",
          "Checking if the file is the algorithm params ...",
          "The current file is the algorithm params file. Hence it won't be deleted.",
          "Current file (ID 3) is not in upgrade area", "Area between offsets 0 and 0X20000 is now clean.",
          "Clearing sensor firmware upgrade area successful."},
         {"FileList", "DeleteFile 1"}},
        {"Min of 0x clears from 0",
         "[UpgArea]\nMin=0x\nMax=131072\n" + keep,
         false,
         XN_STATUS_OK,
         {"Area between offsets 0 and 0X20000 is now clean.", "Clearing sensor firmware upgrade area successful."},
         {"FileList", "DeleteFile 1", "DeleteFile 2"}},
        {"clearing fails",
         "[UpgArea]\nMin=0\nMax=0x20000\n" + keep,
         true,
         FAILURE,
         {"Getting file list on the device rc : " + StatusWithText(FAILURE) + ".",
          "Clearing sensor firmware upgrade area failed."},
         {"FileList failed " + std::to_string(FAILURE)}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteTextFile("area.ini", c.ini);
        // with its directory, as the library's paths have it: Windows reads a bare name from its own
        snprintf(State.ConfigPath, sizeof(State.ConfigPath), "." QU_PATH_SEP "area.ini");
        // With Min 0 and Max 0x20000 the first two files are inside and the third starts on the
        // end. A keep flag of 2 leaves file 2 in place, so "DeleteFile 1" is then the one
        // deletion.
        StartSensor({FlashEntry(1, SCRATCH_FILE, 0), FlashEntry(2, ALGORITHM_PARAMS, 0x10000),
                     FlashEntry(3, SCRATCH_FILE, 0x20000)});
        if (c.listFails)
            sim::AddFault(Fault("GetProperty", "FileList", FAILURE));
        EXPECT_EQ(ClearUpgradeArea(), c.status);
        const std::vector<std::string> messages = NewMessages();
        ASSERT_FALSE(messages.empty());
        // This line comes before the configuration is read, so it is there in the failing rows
        // too.
        EXPECT_EQ(messages.front(), "Clearing sensor firmware upgrade area..");
        EXPECT_EQ(Tail(messages, c.lastLines.size()), c.lastLines);
        EXPECT_EQ(DeviceRequests(), c.requests);
        sim::ClearFaults();
    }
}

// The marker is cleared as an area one byte wide, 0x3C9C0 to 0x3C9C1. Both files that start there
// go, whatever their type, and the neighbours one byte below and one above stay.
TEST_F(AreaClearing, MarkerFileIsEveryFileThatStartsAtItsOffset)
{
    StartSensor({FlashEntry(1, ALGORITHM_PARAMS, 0x3C9C0), FlashEntry(2, SCRATCH_FILE, 0x3C9BF),
                 FlashEntry(3, SCRATCH_FILE, 0x3C9C1), FlashEntry(4, UPGRADE_IN_PROGRESS, 0x3C9C0)});
    // The test flashes no marker, so it sets the offset and its flag by hand.
    State.MarkerOffset = 0x3C9C0;
    State.MarkerOffsetSet = true;
    EXPECT_EQ(ClearMarkerFile(), XN_STATUS_OK);
    EXPECT_EQ(DeviceRequests(), (std::vector<std::string>{"FileList", "DeleteFile 1", "DeleteFile 4"}));
    EXPECT_EQ(FileIds(), (std::vector<uint16_t>{2, 3}));

    const std::vector<std::string> messages = NewMessages();
    // Makes sure that begin() + 3 below stays inside the vector.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 3),
              (std::vector<std::string>{"Clearing file at offset 0X3C9C0...",
                                        "Clearing area between offsets 0X3C9C0 and 0X3C9C1 .. ",
                                        "Algorithm params file might be deleted as in a usual upgrade process."}));
    EXPECT_EQ(Tail(messages, 2), (std::vector<std::string>{"Area between offsets 0X3C9C0 and 0X3C9C1 is now clean.",
                                                           "Clearing file successful."}));
    // The search is case-sensitive: it doesn't match "Algorithm params file might be deleted",
    // which the walk does log, but it does match the lower-case text of the per-file check.
    for (const std::string& message : messages)
        EXPECT_EQ(message.find("algorithm params file"), std::string::npos) << "keep flag 0 asks nothing: " << message;
}
