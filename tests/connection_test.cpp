// Connecting, the firmware version, the server probe, shutdown, and the
// listing of the flash file table.
#include <XnOS.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/flash_file_types.h"
#include "engine_objects.h"
#include "library/upgrade_log_reader.h"
#include "loaded_library.h"
#include "sim_control.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "upgrade_fixture.h"
#include "upgrade_logs.h"

namespace
{
// The messages after InitLogger's banner.
std::vector<std::string> MessagesAfterBanner()
{
    std::vector<std::string> messages = LogMessages();
    // At most six lines are removed, so a log that ends within the banner gives an empty result,
    // where a plain begin() + 6 would run past the end.
    messages.erase(messages.begin(), messages.begin() + std::min<size_t>(6, messages.size()));
    return messages;
}

std::string StatusText(XnStatus status)
{
    return xnGetStatusString(status);
}

// The parameters are all plain integers, so two swapped arguments compile without complaint. The
// size is counted in words, as the listing's SizeInWords column shows, and bit 15 of the
// attributes is what the listing prints as [R].
sim::SimFile File(uint16_t id, uint16_t type, uint32_t version, uint32_t offset, uint32_t size, uint16_t crc,
                  uint16_t attributes)
{
    sim::SimFile file;
    file.id = id;
    file.type = type;
    file.version = version;
    file.offset = offset;
    file.size = size;
    file.crc = crc;
    file.attributes = attributes;
    return file;
}

// A library call made with no sensor open returns this same status, as the version check without a
// connection shows. The status alone therefore does not tell an injected failure from a closed
// sensor; the journal and the log lines do.
constexpr XnStatus FAILURE = XN_STATUS_DEVICE_NOT_CONNECTED;
} // namespace

// The library object is a member, so it is constructed before SetUp runs. SetUp then gives the
// simulator a default sensor, which a test replaces by calling UseSensor again before it connects.
class Connection : public TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        UseSensor(sim::SimSensorState{});
    }

    // Tests that need several library instances unload this one first and then create a local
    // LoadedLibrary for each round, so that the state of one round, such as the connected flag,
    // does not reach the next.
    LoadedLibrary library;
};

TEST_F(Connection, ConnectsReadsTheVersionAndShutsDown)
{
    UseSensor(SensorAt(5, 3, 25));
    library->InitLogger(nullptr);
    EXPECT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
    EXPECT_EQ(library->IsConnected(), 1);
    EXPECT_EQ(library->CheckFirmwareVersion(), XN_STATUS_OK);
    EXPECT_EQ(library->IsFirmwareVersionFound(), 1);
    EXPECT_STREQ(library->GetCurrRDVersion(), "5.3.25");
    library->Shutdown();
    EXPECT_EQ(library->IsConnected(), 1) << "Shutdown leaves Connected as it was";

    const std::string ok = StatusText(XN_STATUS_OK);
    const std::string heading = "Id  Type                   Version     Offset     SizeInWords Crc     ";
    EXPECT_EQ(MessagesAfterBanner(), (std::vector<std::string>{
                                         "Connecting to Device ..",
                                         "engine init result : 0 : " + ok,
                                         "Creating sensor result : 0 : " + ok,
                                         "Connected Succesfully!",
                                         "Logging file list..",
                                         heading,
                                         "Listing files result : 0 : " + ok,
                                         "Checking if connected result : 1",
                                         "Checking firmware version .. ",
                                         "Checking firmware version succeded.",
                                         "Checking if firmware version found result : 1",
                                         "Check current version result 5.3.25.",
                                         "Shutdown..",
                                         heading,
                                         "LogFileList rc : 0 " + ok + ".",
                                         "Setting reset. rc : 0 " + ok + ".",
                                         "Closed sensor. rc : 0 " + ok + ".",
                                         "Server shutdown. rc : 0 " + ok + ".",
                                         "Shutdown Succesfull.",
                                         "Checking if connected result : 1",
                                     }));

    // each engine call with what it was handed, as the engine's journal shows it
    std::vector<std::string> calls;
    for (const sim::JournalEntry& entry : sim::Journal())
        calls.push_back(entry.call + " " + entry.property + " " + entry.valueJson);
    EXPECT_EQ(calls,
              (std::vector<std::string>{
                  // the current directory, with the system's separator
                  R"(EngineInit  {"initString":"quarvel","directory":)" + nlohmann::json(Native("./")).dump() + "}",
                  R"(CreateSensor  {"connection":"*:0","mode":0,"properties":{"Device":{"ResetSensorOnStartup":0}}})",
                  R"(GetProperty FileList {"Count":100})",
                  "GetProperty Version null",
                  R"(GetProperty FileList {"Count":100})",
                  "SetProperty Reset 0",
                  "Close  null",
                  "EngineShutdown  null",
              }));
}

TEST_F(Connection, ConnectFailures)
{
    const struct
    {
        const char* name;
        sim::SimFault fault;
        std::string lastLine;
    } cases[] = {
        {"engine init", Fault("EngineInit", "", FAILURE, 2),
         "engine init result : " + std::to_string(FAILURE) + " : " + StatusText(FAILURE)},
        {"create sensor", Fault("CreateSensor", "", FAILURE, 2),
         "Creating sensor result : " + std::to_string(FAILURE) + " : " + StatusText(FAILURE)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("ULog");
        library.Unload();
        LoadedLibrary fresh;
        UseSensor(sim::SimSensorState{});
        fresh->InitLogger(nullptr);
        EXPECT_EQ(fresh->ConnectToDevice(), XN_STATUS_OK);
        EXPECT_EQ(fresh->IsConnected(), 1);
        sim::AddFault(c.fault);
        EXPECT_EQ(fresh->ConnectToDevice(), FAILURE);
        EXPECT_EQ(fresh->IsConnected(), 0) << "a failed connect clears an earlier success";
        const std::vector<std::string> messages = MessagesAfterBanner();
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(messages[messages.size() - 2], c.lastLine) << "the failing step is the last of the connect";
        EXPECT_EQ(messages.back(), "Checking if connected result : 0");
        EXPECT_EQ(messages[messages.size() - 3],
                  c.name == std::string("engine init") ? "Connecting to Device .." : "engine init result : 0 : OK");
        fresh.Unload();
    }
}

TEST_F(Connection, FailedCreateSensorLeavesTheEngineStartedAndTheNextConnectStartsItAgain)
{
    library->InitLogger(nullptr);
    sim::AddFault(Fault("CreateSensor", "", FAILURE));
    EXPECT_EQ(library->ConnectToDevice(), FAILURE);
    EXPECT_EQ(library->IsConnected(), 0);
    {
        // the engine is still started: a sensor opens without another EngineInit
        EngineDevice other(0);
        // This sensor is opened and closed directly on the engine, past the library. It is closed
        // again before the library's second connect, which opens the same connection string.
        EXPECT_EQ(other.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE), XN_STATUS_OK);
        EXPECT_EQ(other.Close(), XN_STATUS_OK);
    }
    EXPECT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
    EXPECT_EQ(library->IsConnected(), 1);

    std::vector<std::string> calls;
    for (const sim::JournalEntry& entry : sim::Journal())
        calls.push_back(entry.call + (entry.status == XN_STATUS_OK ? "" : " failed"));
    // Read in three parts: the failed connect gives the first two calls, the directly opened
    // sensor the next two, and the second connect the last three, ending with the read of the file
    // list. The fault has no call number and hits only the first CreateSensor, so the later ones
    // succeed.
    EXPECT_EQ(calls, (std::vector<std::string>{"EngineInit", "CreateSensor failed", "CreateSensor", "Close",
                                               "EngineInit", "CreateSensor", "GetProperty"}))
        << "no EngineShutdown after the failed connect";
}

TEST_F(Connection, StatusesFrom2To31OnAreLoggedAsNegativeNumbers)
{
    // The log prints the 32-bit status as a signed number: 0x7FFFFFFF is the largest that stays
    // positive, 0x80000000 becomes -2147483648 and 0xFFFFFFFF becomes -1. The other tests build
    // their expected text with std::to_string on the unsigned status, which agrees only below
    // 2^31.
    const struct
    {
        XnStatus status;
        const char* logged;
    } cases[] = {
        {0x7FFFFFFF, "2147483647"},
        {0x80000000, "-2147483648"},
        {0xFFFFFFFF, "-1"},
    };
    library->InitLogger(nullptr);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.logged);
        // The fault is meant for the first EngineInit, and the rounds share one library and one
        // simulator. Without clearing the faults and the call counters, the connect of a later
        // round would no longer be that first call.
        sim::ClearFaults();
        sim::ResetCallCounters();
        sim::AddFault(Fault("EngineInit", "", c.status));
        EXPECT_EQ(library->ConnectToDevice(), c.status) << "returned unchanged";
        const std::vector<std::string> messages = MessagesAfterBanner();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), std::string("engine init result : ") + c.logged + " : " + StatusText(c.status));
    }
}

TEST_F(Connection, MissingSensorFileFailsCreateSensor)
{
    // This replaces the sensor that SetUp configured. No fault is added, so the failing status
    // comes from opening the sensor itself, and it must be returned and logged just as an injected
    // one is.
    sim::UseSensorFile();
    library->InitLogger(nullptr);
    const XnStatus status = library->ConnectToDevice();
    EXPECT_EQ(status, XN_STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(library->IsConnected(), 0);
    EXPECT_TRUE(ContainsInOrder(MessagesAfterBanner(),
                                {"Creating sensor result : " + std::to_string(status) + " : " + StatusText(status)}));
}

TEST_F(Connection, FailedListingStillConnects)
{
    // ConnectToDevice logs the status of the listing but does not return it: the call still gives
    // XN_STATUS_OK and the connected flag is set. Only the "Error:" line and the result line carry
    // the failure code.
    sim::AddFault(Fault("GetProperty", "FileList", FAILURE));
    library->InitLogger(nullptr);
    EXPECT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
    EXPECT_EQ(library->IsConnected(), 1);
    // one line in place of the table: no heading, no entry
    const std::string code = std::to_string(FAILURE);
    const std::string ok = StatusText(XN_STATUS_OK);
    EXPECT_EQ(MessagesAfterBanner(), (std::vector<std::string>{
                                         "Connecting to Device ..",
                                         "engine init result : 0 : " + ok,
                                         "Creating sensor result : 0 : " + ok,
                                         "Connected Succesfully!",
                                         "Logging file list..",
                                         "Error: " + StatusText(FAILURE),
                                         "Listing files result : " + code + " : " + StatusText(FAILURE),
                                         "Checking if connected result : 1",
                                     }));
}

TEST_F(Connection, FailedVersionReadKeepsTheBlock)
{
    UseSensor(SensorAt(255, 255, 65535));
    library->InitLogger(nullptr);
    ASSERT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
    ASSERT_EQ(library->CheckFirmwareVersion(), XN_STATUS_OK);
    EXPECT_STREQ(library->GetCurrRDVersion(), "255.255.65535");
    sim::AddFault(Fault("GetProperty", "Version", FAILURE, 2));
    EXPECT_EQ(library->CheckFirmwareVersion(), FAILURE);
    EXPECT_EQ(library->IsFirmwareVersionFound(), 0);
    EXPECT_STREQ(library->GetCurrRDVersion(), "255.255.65535");
    EXPECT_TRUE(ContainsInOrder(
        MessagesAfterBanner(),
        {"Checking firmware version .. ",
         "Checking firmware version failed rc : " + std::to_string(FAILURE) + " " + StatusText(FAILURE) + "."}));
}

TEST_F(Connection, VersionIsAskedForEvenWithoutAConnection)
{
    library->InitLogger(nullptr);
    EXPECT_EQ(library->CheckFirmwareVersion(), XN_STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(library->IsFirmwareVersionFound(), 0);
    // The one journal entry shows that the library passes the request on to the engine and does
    // not stop at its own connected flag; the error is the engine's answer.
    ASSERT_EQ(sim::Journal().size(), 1u);
    EXPECT_EQ(sim::Journal()[0].property, "Version");
}

TEST_F(Connection, ShutdownPaths)
{
    const std::string ok = StatusText(XN_STATUS_OK);
    const std::string failed = std::to_string(FAILURE) + " " + StatusText(FAILURE) + ".";
    const std::string notOpen =
        std::to_string(XN_STATUS_DEVICE_NOT_CONNECTED) + " " + StatusText(XN_STATUS_DEVICE_NOT_CONNECTED) + ".";
    const struct
    {
        const char* name;
        bool connect;
        std::vector<sim::SimFault> faults;
        std::vector<std::string> tail;
        std::vector<std::string> calls;
        bool leftOpen; // the sensor still answers after Shutdown
    } cases[] = {
        {"only the listing fails",
         true,
         {Fault("GetProperty", "FileList", FAILURE, 2)},
         {"Error: " + StatusText(FAILURE), "LogFileList rc : " + failed, "Setting reset. rc : 0 " + ok + ".",
          "Closed sensor. rc : 0 " + ok + ".", "Server shutdown. rc : 0 " + ok + ".", "Shutdown with errors."},
         {"GetProperty", "SetProperty", "Close", "EngineShutdown"},
         false},
        {"no sensor open",
         false,
         {},
         {"Error: " + StatusText(XN_STATUS_DEVICE_NOT_CONNECTED), "LogFileList rc : " + notOpen,
          "Setting reset. rc : " + notOpen},
         {"GetProperty", "SetProperty"},
         false},
        // the sensor is neither closed nor the engine ended, and no closing line is written
        {"the reset fails while the sensor is open",
         true,
         {Fault("SetProperty", "Reset", FAILURE)},
         {"LogFileList rc : 0 " + ok + ".", "Setting reset. rc : " + failed},
         {"GetProperty", "SetProperty"},
         true},
        {"close fails alone",
         true,
         {Fault("Close", "", FAILURE)},
         {"Setting reset. rc : 0 " + ok + ".", "Closed sensor. rc : " + failed, "Server shutdown. rc : 0 " + ok + ".",
          "Shutdown with errors."},
         {"GetProperty", "SetProperty", "Close", "EngineShutdown"},
         false},
        {"close and engine shutdown fail",
         true,
         {Fault("Close", "", FAILURE), Fault("EngineShutdown", "", FAILURE)},
         {"Setting reset. rc : 0 " + ok + ".", "Closed sensor. rc : " + failed, "Server shutdown. rc : " + failed,
          "Shutdown with errors."},
         {"GetProperty", "SetProperty", "Close", "EngineShutdown"},
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        library.Unload();
        std::filesystem::remove_all("ULog");
        UseSensor(sim::SimSensorState{});
        LoadedLibrary fresh;
        fresh->InitLogger(nullptr);
        if (c.connect)
        {
            ASSERT_EQ(fresh->ConnectToDevice(), XN_STATUS_OK);
        }
        for (const sim::SimFault& fault : c.faults)
            sim::AddFault(fault);
        sim::ClearJournal();
        fresh->Shutdown();
        const std::vector<std::string> messages = MessagesAfterBanner();
        ASSERT_GE(messages.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(messages.end() - c.tail.size(), messages.end()), c.tail);
        std::vector<std::string> calls;
        for (const sim::JournalEntry& entry : sim::Journal())
            calls.push_back(entry.call);
        EXPECT_EQ(calls, c.calls);
        const XnStatus afterwards = c.leftOpen ? XN_STATUS_OK : XnStatus{XN_STATUS_DEVICE_NOT_CONNECTED};
        EXPECT_EQ(fresh->CheckFirmwareVersion(), afterwards);
        fresh.Unload();
    }
}

TEST_F(Connection, ServerProbe)
{
    library->InitLogger(nullptr);
    EXPECT_EQ(library->IsServerBusy(), 0);

    XN_EVENT_HANDLE event = nullptr;
    ASSERT_EQ(xnOSCreateNamedEvent(&event, "XnSensorServerRunningEvent", FALSE), XN_STATUS_OK);
    // The count is taken while the test holds its own handle to the event, so an equal count after
    // two probes means that each probe closed the handle it opened.
    const size_t handles = OpenHandleCount();
    EXPECT_EQ(library->IsServerBusy(), 1);
    EXPECT_EQ(library->IsServerBusy(), 1);
    EXPECT_EQ(OpenHandleCount(), handles) << "the probe kept the event open";
    xnOSCloseEvent(&event);
    // the event goes with the last handle to it: one that the probe kept
    // would still be found
    EXPECT_EQ(library->IsServerBusy(), 0) << "the probe kept the event open";

    const std::vector<std::string> messages = MessagesAfterBanner();
    const std::string opened = "xnOSOpenNamedEvent XnSensorServerRunningEvent result: ";
    // These are the expected answers of the four probes in order: before the event exists, twice
    // while it does, and after it is closed. Each probe writes three lines, so probe i owns
    // messages 3i to 3i + 2, twelve in all.
    const int results[] = {0, 1, 1, 0};
    ASSERT_EQ(messages.size(), 3 * std::size(results));
    for (size_t i = 0; i < std::size(results); ++i)
    {
        SCOPED_TRACE("probe " + std::to_string(i + 1));
        EXPECT_EQ(messages[3 * i], "Checking if server running ...");
        EXPECT_EQ(messages[3 * i + 1].rfind(opened, 0), 0u) << messages[3 * i + 1];
        // The comparison works in both directions: the open result must be 0 when the server was
        // found and must not be 0 otherwise. The exact failure number is left open.
        EXPECT_EQ(messages[3 * i + 1] == opened + "0", results[i] == 1) << messages[3 * i + 1];
        EXPECT_EQ(messages[3 * i + 2], "Checking if server running result " + std::to_string(results[i]));
    }
}

class FileTableListing : public Connection
{
protected:
    // The listing lines that ConnectToDevice writes for a table.
    std::vector<std::string> ListingOf(const std::vector<sim::SimFile>& files)
    {
        UseSensor(SensorAt(5, 3, 20, files));
        library->InitLogger(nullptr);
        EXPECT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
        // A successful connect writes five lines before the table and one after it, hence + 5 and
        // - 1 below. The count starts at the first connect in the log, so a test calls this once
        // per log; an IsConnected call in here would add a line at the end and shift the range.
        std::vector<std::string> messages = MessagesAfterBanner();
        // between "Logging file list.." and "Listing files result ..."
        return std::vector<std::string>(messages.begin() + 5, messages.end() - 1);
    }
};

TEST_F(FileTableListing, ColumnsLineUpWithTheHeading)
{
    // The rows probe the formats at their limits. Version 0x05010022 splits into 5, 01 and 0022,
    // in hexadecimal. Size 0x80000000 is printed as a signed number. Attributes 0x8000 and 0xFFFF
    // give [R] while 0x7FFF does not, so bit 15 alone decides.
    const std::vector<std::string> lines = ListingOf({
        File(1, 6, 0x05010022, 0x10000, 4096, 0x1234, 0),
        File(27, 27, 0x0A0B0C0D, 0xFFFFFFFF, 0x80000000u, 0xFFFF, 0x8000),
        File(3, 28, 0, 0, 0, 0, 0xFFFF),
        File(65535, 65535, 0xFFFFFFFF, 1, 7, 1, 0x7FFF),
    });
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Id  Type                   Version     Offset     SizeInWords Crc     ");
    for (const auto& [title, column] : std::vector<std::pair<std::string, size_t>>{
             {"Id", 0}, {"Type", 4}, {"Version", 27}, {"Offset", 39}, {"SizeInWords", 50}, {"Crc", 62}})
        EXPECT_EQ(lines[0].find(title), column) << title;
    EXPECT_EQ(lines[1], "1   APPLICATION             5.01.0022  0x10000    4096        0x1234    ");
    EXPECT_EQ(lines[2], "27  GMC_REF_OFFSET          a.0b.0c0d  0xFFFFFFFF -2147483648    0xFFFF     [R]");
    EXPECT_EQ(lines[3], "3   Unknown Type            0.00.0000  0x0        0           0x0        [R]");
    EXPECT_EQ(lines[4], "65535 Unknown Type           ff.ff.ffff  0x1        7           0x1       ");
    // Only these two rows keep to the columns. In row 2 the 11 characters of -2147483648 push the
    // checksum from column 62 to 65, and in row 4 the five-digit id moves everything after it two
    // places to the right.
    for (const size_t i : {size_t{1}, size_t{3}})
    {
        EXPECT_EQ(lines[i].find("0x", 27), 39u) << lines[i];
        EXPECT_EQ(lines[i].rfind("0x"), 62u) << lines[i];
    }
}

// The library names each file type in its listing and the tool reads the
// number back from the name: every known type (PROJECTOR_FAULT_PARAMS fills
// its column), one beyond them, and the read-only bit as the only attribute
// that the listing shows.
TEST_F(FileTableListing, TheToolReadsEachTypeAndTheReadOnlyBitBack)
{
    std::vector<sim::SimFile> files;
    // The bound is inclusive so that the last file has a type number just past the known ones.
    // Even types carry only the read-only bit and odd types carry the other fifteen, so a reader
    // that took a different bit for read-only would fail.
    for (uint16_t type = 0; type <= flash_file::kTypeCount; ++type)
        files.push_back(File(type + 1, type, 0x05030000u + type, 0x1000u * (type + 1), 16, type,
                             type % 2 == 0 ? flash_file::kReadOnly : 0x7FFF));
    // The returned lines are not needed: the call is made for the log it writes, which the tool's
    // own reader then parses from disk.
    ListingOf(files);
    std::vector<host::LogLine> lines;
    ASSERT_TRUE(host::ReadUpgradeLog(UpgradeLogFiles().at(0), lines));
    const host::FileTable table = host::LastConnectTable(lines);
    ASSERT_TRUE(table.Complete());
    ASSERT_EQ(table.files.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i)
    {
        const host::FlashFileRow& row = table.files[i];
        SCOPED_TRACE(row.typeName);
        const uint16_t type = files[i].type;
        // A type beyond the known ones is listed under a general name from which its number cannot
        // be recovered, so the reader reports kTypeUnknown for it.
        EXPECT_EQ(row.type, type < flash_file::kTypeCount ? type : host::kTypeUnknown);
        EXPECT_EQ(row.typeName, flash_file::TypeName(type));
        EXPECT_EQ(row.readOnly, files[i].attributes == flash_file::kReadOnly);
        EXPECT_EQ(row.version, files[i].version);
        EXPECT_EQ(row.offset, files[i].offset);
    }
}

TEST_F(FileTableListing, EmptyAndFullTables)
{
    EXPECT_EQ(ListingOf({}).size(), 1u) << "heading only";
    // The empty table's log has to go before the next connect, because the + 5 below assumes that
    // the log holds a single connect.
    library.Unload();
    std::filesystem::remove_all("ULog");

    for (const size_t count : {size_t{100}, size_t{130}})
    {
        SCOPED_TRACE(count);
        std::vector<sim::SimFile> files;
        for (size_t i = 0; i < count; ++i)
            files.push_back(File(static_cast<uint16_t>(i + 1), 1, 0, static_cast<uint32_t>(i * 0x1000), 1, 0, 0));
        LoadedLibrary fresh;
        UseSensor(SensorAt(5, 3, 20, files));
        fresh->InitLogger(nullptr);
        EXPECT_EQ(fresh->ConnectToDevice(), XN_STATUS_OK);
        std::vector<std::string> messages = MessagesAfterBanner();
        const std::vector<std::string> lines(messages.begin() + 5, messages.end() - 1);
        // The expected size is the heading, at most 100 entries, and one note if entries were left
        // out: 1 + 100 = 101 lines for 100 files, and 1 + 100 + 1 = 102 for 130.
        const size_t listed = std::min<size_t>(count, 100);
        ASSERT_EQ(lines.size(), 1 + listed + (count > 100 ? 1 : 0));
        // The id fills the first four characters, padded with blanks: file 1 gives "1" and three
        // blanks, file 100 gives "100" and one. Comparing these shows that the entries keep the
        // order of the device's table.
        for (size_t i = 0; i < listed; ++i)
            EXPECT_EQ(lines[1 + i].substr(0, 4), (std::to_string(i + 1) + "   ").substr(0, 4)) << "array order";
        if (count > 100)
        {
            EXPECT_EQ(lines.back(), "The device reported 130 files; only the first 100 are listed.");
        }
        EXPECT_EQ(messages.back(), "Listing files result : 0 : " + StatusText(XN_STATUS_OK));
        fresh.Unload();
        std::filesystem::remove_all("ULog");
    }
}
