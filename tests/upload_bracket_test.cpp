// The marker that brackets an upload: where PreUploadFiles flashes it, what
// a refused marker stops, and what PostUploadFiles reports when the marker
// can't be removed.
#include <XnOS.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/upgrade_names.h"
#include "loaded_library.h"
#include "temp_dir.h"
#include "upgrade_fixture.h"
#include "upgrade_logs.h"

namespace
{
// Drives the library's PreUploadFiles and PostUploadFiles against a simulated sensor and judges
// them by status, by the requests the device received, by the files left in flash and by the log.
// Most tests begin with StartUpgrade, which writes the files, loads the library and selects the
// configuration, in that order. PreUploadFiles flashes the marker first and clears the upgrade
// area second, and PostUploadFiles removes the marker at the offset chosen before, so a test sets
// up its fault or area for one of those steps.
constexpr XnStatus FAILURE = XN_STATUS_DEVICE_NOT_CONNECTED;
const char* const MARKER = QU_MARKER_IMAGE_NAME;
const std::string POST_FAILED = "Post upload files actions failed.";
const std::string POST_DONE = "Post upload files actions succesfully completed.";

void WriteMarkerImage()
{
    WriteBinaryFile(MARKER, HeaderedImage(UPGRADE_IN_PROGRESS, 0, 32, 0x5EED));
}

void WriteUpgradeArea(const std::string& area)
{
    // The area text goes last and straight after its heading, so a caller passes only the lines of
    // that section, each ending in a newline.
    WriteConfigFile("5.3", 1, VersionsSection(10, 30, 45) + "[UpgArea]\n" + area);
}

// Matches a whole message, not a part of one.
bool Contains(const std::vector<std::string>& messages, const std::string& wanted)
{
    return std::find(messages.begin(), messages.end(), wanted) != messages.end();
}
} // namespace

class UploadBracket : public TempDirTest
{
protected:
    // A fresh load of the library in a session on a sensor at 5.3.20 that
    // holds files, with the upgrade area of its one configuration file
    // chosen; the marker image is written beside it unless markerImage is
    // false.
    void StartUpgrade(const std::string& area, std::vector<sim::SimFile> files = {}, bool markerImage = true)
    {
        if (markerImage)
            WriteMarkerImage();
        WriteUpgradeArea(area);
        library_.emplace();
        StartSession(*library_, SensorAt(5, 3, 20, std::move(files)));
        // A failed ASSERT leaves only this helper, not the test that called it, so the test's next
        // lines still run.
        ASSERT_EQ(Library()->FindSuitableUpdateConfig(), XN_STATUS_OK);
    }

    // Valid only after StartUpgrade has filled library_, and not after a reset.
    const LoadedLibrary& Library() const { return *library_; }

    // Optional so that the load can wait until the files are written, and so that a test can
    // unload the library midway with reset().
    std::optional<LoadedLibrary> library_;
};

// The offset moves up by 0x200 from 5.3.25 on, that version included. Each case gets its own load,
// so neither an offset nor a version carries over from the case before.
TEST_F(UploadBracket, MarkerOffsetFollowsTheVersionRead)
{
    WriteMarkerImage();
    const char* const before = "FlashFile 0x3c7c0 UploadInProgress.bin.fla";
    const char* const from = "FlashFile 0x3c9c0 UploadInProgress.bin.fla";
    const struct
    {
        const char* name;
        uint8_t major;
        uint8_t minor;
        uint16_t build;
        bool readVersion;
        const char* request;
    } cases[] = {
        {"no version read counts as 0.0.0", 5, 3, 25, false, before},
        {"5.3.25", 5, 3, 25, true, from},
        {"5.3.24", 5, 3, 24, true, before},
        // the first component that differs decides
        {"5.2.100", 5, 2, 100, true, before},
        {"5.4.0", 5, 4, 0, true, from},
        {"4.255.65535", 4, 255, 65535, true, before},
        {"6.0.0", 6, 0, 0, true, from},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LoadedLibrary library;
        StartSession(library, SensorAt(c.major, c.minor, c.build), c.readVersion);
        // an entry that never reached the engine leaves the flag set; the marker's request clears it
        EXPECT_NE(library->UploadFile(1), XN_STATUS_OK);
        ASSERT_EQ(library->IsLastFileSkipped(), 1);
        sim::ClearJournal();
        // The result is ignored because no configuration was selected here; only the first
        // request, the marker's, matters.
        library->PreUploadFiles();
        const std::vector<std::string> requests = DeviceRequests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front(), c.request);
        EXPECT_EQ(library->IsLastFileSkipped(), 0);
    }
}

TEST_F(UploadBracket, RefusedMarkerLeavesTheAreaAlone)
{
    // no marker image beside the version directories: the engine can't read it
    StartUpgrade("Min=0\nMax=0xFFFFFFFF\nkeep_algo_params=0\n", {FlashEntry(1, SCRATCH_FILE, 0x1000)}, false);
    const LoadedLibrary& library = Library();
    sim::ClearJournal();

    const XnStatus status = library->PreUploadFiles();
    EXPECT_NE(status, XN_STATUS_OK);
    EXPECT_EQ(library->IsLastFileSkipped(), 0);
    EXPECT_EQ(DeviceRequests(),
              std::vector<std::string>{"FlashFile 0x3c7c0 UploadInProgress.bin.fla failed " + std::to_string(status)});
    EXPECT_EQ(MessagesFrom(LogMessages(), "Pre upload files .."),
              (std::vector<std::string>{"Pre upload files ..",
                                        "Uploading the file. offset: 0X3C7C0 rc : " + StatusWithText(status) + "."}));
    EXPECT_EQ(FileIds(), std::vector<uint16_t>{1});

    // the offset stays chosen: the marker's removal looks there
    EXPECT_EQ(library->PostUploadFiles(), XN_STATUS_OK);
    EXPECT_TRUE(
        ContainsInOrder(LogMessages(), {"Clearing file at offset 0X3C7C0...", "Clearing file successful.", POST_DONE}));
    EXPECT_EQ(FileIds(), std::vector<uint16_t>{1});
}

// The marker is already in flash when Min=zz is found not to be a number. Taking it as 0 would
// have cleared the file at 0x1000, which lies below Max, so both offsets must remain.
TEST_F(UploadBracket, FailedClearingKeepsTheMarker)
{
    StartUpgrade("Min=zz\nMax=0x20000\nkeep_algo_params=0\n", {FlashEntry(1, SCRATCH_FILE, 0x1000)});
    EXPECT_EQ(Library()->PreUploadFiles(), QU_STATUS_BAD_NUMBER);
    EXPECT_EQ(FileOffsets(), (std::vector<uint32_t>{0x1000, 0x3C7C0}));
    EXPECT_EQ(sim::FlashContents().count(0x3C7C0), 1u);
    EXPECT_TRUE(ContainsInOrder(LogMessages(), {"Pre upload files result : " + StatusWithText(XN_STATUS_OK),
                                                "Clearing sensor firmware upgrade area..",
                                                "Min mem value is not valid number. Failed to Clear Upgrade Area."}));
}

TEST_F(UploadBracket, AreaHoldingTheMarkerDeletesIt)
{
    StartUpgrade("Min=0x30000\nMax=0x40000\nkeep_algo_params=1\n");
    const LoadedLibrary& library = Library();
    EXPECT_EQ(library->PreUploadFiles(), XN_STATUS_OK);
    EXPECT_TRUE(FileIds().empty());
    EXPECT_EQ(library->PostUploadFiles(), XN_STATUS_OK);
    EXPECT_TRUE(
        ContainsInOrder(LogMessages(), {"Clearing file at offset 0X3C7C0...", "Clearing file successful.", POST_DONE}));
}

TEST_F(UploadBracket, NoMarkerClearedBeforeAnyPreUploadSinceLoad)
{
    // a marker chosen by an earlier load does not count
    StartUpgrade("Min=0x1000\nMax=0x2000\nkeep_algo_params=0\n");
    ASSERT_EQ(Library()->PreUploadFiles(), XN_STATUS_OK);
    library_.reset();
    // Drops the first load's log, so that the messages read below come from the second load alone.
    std::filesystem::remove_all("ULog");

    // offset 0, where the marker offset starts at load, holds the sensor's own file
    LoadedLibrary library;
    // File 2 sits where the first load put its marker; it would vanish if that offset outlived the
    // unload.
    StartSession(library, SensorAt(5, 3, 20, {FlashEntry(1, BOOT_SECTOR, 0), FlashEntry(2, SCRATCH_FILE, 0x3C7C0)}));
    EXPECT_EQ(library->PostUploadFiles(), XN_STATUS_INVALID_OPERATION);
    // rfind with position 0 tests for a prefix, so npos means the request is not a deletion.
    for (const std::string& request : DeviceRequests())
        EXPECT_EQ(request.rfind("DeleteFile", 0), std::string::npos) << request;
    EXPECT_EQ(FileIds(), (std::vector<uint16_t>{1, 2}));
    const std::vector<std::string> messages = LogMessages();
    EXPECT_TRUE(ContainsInOrder(messages, {"Post upload files actions..", "Clearing file at offset 0...",
                                           "Clearing file failed.", POST_FAILED}));
    EXPECT_EQ(messages.back(), POST_FAILED);
    EXPECT_FALSE(Contains(messages, POST_DONE));
}

TEST_F(UploadBracket, MarkerThatCannotBeRemovedFailsThePostUpload)
{
    StartUpgrade("Min=0x1000\nMax=0x2000\nkeep_algo_params=0\n");
    const LoadedLibrary& library = Library();
    ASSERT_EQ(library->PreUploadFiles(), XN_STATUS_OK);
    sim::ResetCallCounters();
    // Added only after PreUploadFiles, so the marker gets into flash and its removal is what
    // fails. The area, 0x1000 to 0x2000, leaves the marker at 0x3C7C0 alone.
    sim::AddFault(Fault("SetProperty", "DeleteFile", FAILURE));

    EXPECT_EQ(library->PostUploadFiles(), FAILURE);
    EXPECT_EQ(FileOffsets(), std::vector<uint32_t>{0x3C7C0}) << "the marker stays in flash";
    const std::vector<std::string> messages = LogMessages();
    // Guards the end() - 3 below, which would be undefined with fewer messages.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()),
              (std::vector<std::string>{"Deleting file result rc : " + StatusWithText(FAILURE) + ".",
                                        "Clearing file failed.", POST_FAILED}));
    EXPECT_FALSE(Contains(messages, POST_DONE));
}
