// What an upgrade guarantees, tried as an adversary would: a rehearsal on a
// simulated twin before the first write, a refusal of every package that
// cannot finish, a read-back before "done", and one run at a time. The tool
// runs as a separate process; the real sensor's journal and file tell what
// reached it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/flash_file_types.h"
#include "engine_objects.h"
#include "host/exit_codes.h"
#include "host/host_text.h"
#include "sim_control.h"
#include "temp_dir.h"
#include "tool_run.h"
#include "upgrade_fixture.h"

namespace
{

using Json = nlohmann::json;

constexpr uint16_t kBootSector = BOOT_SECTOR;
constexpr uint16_t kApplication = APPLICATION;
constexpr uint16_t kDescriptors = DESCRIPTORS;
constexpr uint16_t kDepthCmos = DEPTH_CMOS;
constexpr uint16_t kIdParams = ID_PARAMS;
constexpr uint16_t kUpgradeInProgress = UPGRADE_IN_PROGRESS;
constexpr uint32_t kAppCrc = 0x5EED1234;
constexpr uint32_t kDepthCrc = 0x0DE9711C;
constexpr uint32_t kAppOffset = 0x40000;
constexpr uint32_t kDepthOffset = 0x80000;
constexpr const char* kRunRecordPath = "ULog/quarvel-upgrade.runs";
// the application's bytes in the simulated sensor's flash
constexpr const char* kFlashedApp = "sim-sensor.flash/00040000.bin";
constexpr const char* kNothingWritten = "nothing was written to the sensor";

// A package of two images and a Dummy entry for builds 10..25 of 5.3, target
// 5.3.45, and a sensor at 5.3.20 whose area holds its application and depth
// CMOS between read-only files.
struct Package
{
    std::string config = "[Versions]\nFWBuildMin=10\nFWBuildMax=25\nFWBuildTarget=45\n"
                         "[UpgArea]\nMin=0x40000\nMax=0x100000\nkeep_algo_params=0\n"
                         "[Files]\nNumFiles=3\n"
                         "[File1]\nSensorSpecific=0\nName=App.bin\nCRC=" +
                         std::to_string(kAppCrc) +
                         "\nOffset=0x40000\n"
                         "[File2]\nSensorSpecific=0\nName=Dummy\n"
                         "[File3]\nSensorSpecific=0\nName=Depth.bin\nCRC=" +
                         std::to_string(kDepthCrc) + "\nOffset=0x80000\n";
    uint32_t appVersion = FileVersion(5, 3, 45);
    size_t tableFiles = 4;

    Json Sensor() const
    {
        Json files = Json::array({
            {{"id", 1},
             {"type", kBootSector},
             {"version", FileVersion(5, 3, 0)},
             {"offset", 0},
             {"size", 2048},
             {"crc", 17},
             {"attributes", 0x8000}},
            {{"id", 2},
             {"type", kApplication},
             {"version", FileVersion(5, 3, 20)},
             {"offset", kAppOffset},
             {"size", 4096},
             {"crc", 99},
             {"attributes", 0}},
            {{"id", 3},
             {"type", kDepthCmos},
             {"version", FileVersion(5, 3, 20)},
             {"offset", kDepthOffset},
             {"size", 512},
             {"crc", 98},
             {"attributes", 0}},
            {{"id", 4},
             {"type", kIdParams},
             {"version", FileVersion(5, 3, 0)},
             {"offset", 0x110000},
             {"size", 64},
             {"crc", 7},
             {"attributes", 0x8000}},
        });
        // more files outside the area, up to the size asked for
        for (size_t i = files.size(); i < tableFiles; ++i)
            files.push_back({{"id", i + 1},
                             {"type", 1},
                             {"version", 0},
                             {"offset", 0x200000 + 0x100 * i},
                             {"size", 16},
                             {"crc", 0},
                             {"attributes", 0}});
        return {{"firmware", {{"major", 5}, {"minor", 3}, {"build", 20}}}, {"files", files}};
    }

    void Write() const
    {
        MakeDirs("5.3");
        WriteBinaryFile("5.3/App.bin", HeaderedImage(kApplication, appVersion, 300, kAppCrc));
        WriteBinaryFile("5.3/Depth.bin", HeaderedImage(kDepthCmos, FileVersion(5, 3, 45), 200, kDepthCrc));
        WriteBinaryFile("UploadInProgress.bin.fla", HeaderedImage(kUpgradeInProgress, 0, 16, 0x0BADF00D));
        WriteTextFile("5.3/Config.001", config);
        WriteTextFile(kSensorFile, Sensor().dump(2));
    }
};

void Replace(std::string& text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// Nothing but the shutdown's reset reached the real sensor, and its file is
// as it was.
void ExpectSensorUntouched(const Json& before)
{
    EXPECT_EQ(FlashWrites(), std::vector<std::string>{});
    const Json after = ReadSensor();
    EXPECT_EQ(after["firmware"], before["firmware"]);
    EXPECT_EQ(after["files"], before["files"]);
    EXPECT_FALSE(PathExists("sim-sensor.flash")) << "bytes were flashed";
}

class SafeUpgradeTest : public TempDirTest
{
protected:
    static std::vector<std::string> Upgrade(std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--library", LoadedLibrary::Path(), "upgrade", "--allow-unsigned", "--yes"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

struct HostileCase
{
    const char* name;
    std::function<void(Package&)> change; // before the package is written
    std::function<void()> after;          // after
    int exitCode;
    const char* message;       // a part of the one error line
    bool refusal = true;       // false: an error found while reading the package, before any plan
    bool specialFiles = false; // a FIFO or a link to a device in the package (POSIX)
    // Sound where OpenNI's INI reader is Windows' profile reader, which trims
    // the blanks around a key and its value and finds a key whatever its
    // case: there the package says what it means to, and is upgraded.
    bool soundForTheProfileReader = false;
};

void PrintTo(const HostileCase& c, std::ostream* out)
{
    *out << c.name;
}

class HostilePackageTest : public SafeUpgradeTest, public ::testing::WithParamInterface<HostileCase>
{
};

// Every hostile package is refused before the first write, with its own code
// and a line that names what is wrong; one that the system's INI reader reads
// as sound is upgraded and verified instead.
TEST_P(HostilePackageTest, IsRefusedBeforeAnyWrite)
{
    const HostileCase& c = GetParam();
    if (c.specialFiles && !kCanPlantFifosAndLinks)
        GTEST_SKIP() << "needs a FIFO or a link to a device in the package, which Windows has no form of";
    Package package;
    if (c.change)
        c.change(package);
    package.Write();
    if (c.after)
        c.after();
    const Json before = ReadSensor();

    const ToolRun run = RunTool(Upgrade({"--json"}));
    if (c.soundForTheProfileReader && kOpenNIWin32)
    {
        EXPECT_EQ(run.exitCode, host::kExitDone) << run.err;
        const Json report = ParseJson(run.out);
        EXPECT_EQ(report["result"], "upgraded");
        EXPECT_EQ(report["verification"], Json::array());
        EXPECT_EQ(ReadBinaryFile("sim-sensor.flash/00040000.bin"), ReadBinaryFile("5.3/App.bin"));
        return;
    }
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    const std::vector<std::string> errors = Lines(run.err);
    ASSERT_EQ(errors.size(), 1u) << run.err;
    EXPECT_NE(errors[0].find(Native(c.message)), std::string::npos) << errors[0];
    const Json report = ParseJson(run.out);
    EXPECT_EQ(report["exit_code"], c.exitCode);
    if (c.refusal)
    {
        EXPECT_NE(errors[0].find(kNothingWritten), std::string::npos) << errors[0];
        EXPECT_EQ(report["result"], "refused");
    }
    ExpectSensorUntouched(before);
}

void SetNumFiles(Package& p, const std::string& text)
{
    Replace(p.config, "NumFiles=3", "NumFiles=" + text);
}

void SetAppName(Package& p, const std::string& line)
{
    Replace(p.config, "Name=App.bin", line);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, HostilePackageTest,
    ::testing::Values(
        HostileCase{"NumFilesZero", [](Package& p) { SetNumFiles(p, "0"); }, nullptr, host::kExitNothingToWrite,
                    "writes no image"},
        HostileCase{"NumFilesNegative", [](Package& p) { SetNumFiles(p, "-1"); }, nullptr, host::kExitNothingToWrite,
                    "writes no image"},
        HostileCase{"NumFilesInLetters", [](Package& p) { SetNumFiles(p, "seven"); }, nullptr,
                    host::kExitNothingToWrite, "writes no image"},
        HostileCase{"ImageOfAnotherVersion", [](Package& p) { p.appVersion = FileVersion(5, 3, 44); }, nullptr,
                    host::kExitWrongTarget, "the twin reports 5.3.44, not the target 5.3.45"},
        HostileCase{"MissingImage", nullptr, [] { std::remove("5.3/Depth.bin"); }, host::kExitRehearsalFailed,
                    "at File3 of 5.3/Config.001, image \"5.3/Depth.bin\""},
        HostileCase{"CrcMismatch", nullptr, [] { WriteBinaryFile("5.3/Depth.bin", PatternBytes(216, 3)); },
                    host::kExitRehearsalFailed, "status 198651"},
        HostileCase{"ImageIsAFifo", nullptr,
                    [] {
                        std::remove("5.3/App.bin");
                        ASSERT_TRUE(MakeFifo("5.3/App.bin"));
                    },
                    host::kExitRehearsalFailed, "cannot take the package's snapshot: 5.3/App.bin is not a regular file",
                    true, true},
        HostileCase{"ImageIsADirectory", nullptr,
                    [] {
                        std::remove("5.3/App.bin");
                        MakeDirs("5.3/App.bin");
                    },
                    host::kExitRehearsalFailed, "image \"5.3/App.bin\""},
        // as root a device node of its own in the package, since a run as
        // root follows no link out of it
        HostileCase{"ImageIsDevZero", nullptr,
                    [] {
                        std::remove("5.3/App.bin");
                        ASSERT_TRUE(RunsAsSuperuser() ? ProgramOutput("mknod 5.3/App.bin c 1 5 && echo ok") == "ok\n"
                                                      : MakeSymlink("/dev/zero", "5.3/App.bin"));
                    },
                    host::kExitRehearsalFailed, "cannot take the package's snapshot: 5.3/App.bin is not a regular file",
                    true, true},
        HostileCase{"NameWithATrailingSpace", [](Package& p) { SetAppName(p, "Name=App.bin "); }, nullptr,
                    host::kExitRehearsalFailed, "image \"5.3/App.bin \"", true, false, true},
        HostileCase{"NameWithBlanksAroundTheEqualsSign", [](Package& p) { SetAppName(p, "Name = App.bin"); }, nullptr,
                    host::kExitRehearsalFailed,
                    "at File1 of 5.3/Config.001: the library logged \"Reading name of the file", true, false, true},
        HostileCase{"KeyInLowercase", [](Package& p) { SetAppName(p, "name=App.bin"); }, nullptr,
                    host::kExitRehearsalFailed,
                    "at File1 of 5.3/Config.001: the library logged \"Reading name of the file", true, false, true},
        HostileCase{"TableWithoutRoomForTheMarker", [](Package& p) { p.tableFiles = 100; }, nullptr,
                    host::kExitNoMarkerRoom, "holds 100 files"},
        HostileCase{"ImageLargerThanTheFlash", nullptr,
                    [] {
                        WriteBinaryFile("5.3/Depth.bin", HeaderedImage(kDepthCmos, FileVersion(5, 3, 45),
                                                                       sim::kDefaultFlashSize, kDepthCrc));
                    },
                    host::kExitRehearsalFailed, "at File3 of 5.3/Config.001, image \"5.3/Depth.bin\""},
        // the marker must stand through the upload, or an upgrade that stops
        // midway looks finished
        HostileCase{"AreaThatCoversTheMarker", [](Package& p) { Replace(p.config, "Min=0x40000", "Min=0x3C000"); },
                    nullptr, host::kExitRehearsalFailed,
                    "marker's offset 0x3C7C0 after the clearing: the upgrade area of 5.3/Config.001 covers it"},
        HostileCase{"MarkerImageEmpty", nullptr, [] { WriteBinaryFile("UploadInProgress.bin.fla", {}); },
                    host::kExitRehearsalFailed,
                    "marker's offset 0x3C7C0 after the clearing: the marker image UploadInProgress.bin.fla flashed a "
                    "file of type"},
        HostileCase{"MarkerImageOfAnotherType", nullptr,
                    [] {
                        WriteBinaryFile("UploadInProgress.bin.fla",
                                        HeaderedImage(kDescriptors, FileVersion(5, 3, 45), 16, 0x0BADF00D));
                    },
                    host::kExitRehearsalFailed, "flashed a file of type DESCRIPTORS, not an upload-in-progress file"},
        HostileCase{"LineTooLongForTheIniReader",
                    [](Package& p) { p.config = "[" + std::string(300, 'x') + "]\n" + p.config; }, nullptr,
                    host::kExitConfigUnreadable, "Internal buffer is too small!", false},
        HostileCase{"LogThatCannotBeWritten", nullptr,
                    [] { WriteTextFile("ULog", "a file where the log directory belongs"); }, host::kExitLogUnwritable,
                    "the upgrade log cannot be written"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// The plan marks each read-only file that it deletes, "replaced" where an
// image of the plan takes its place; every offset is in hex, and the plan
// and info (of a sensor with an upload marker) fit a terminal of 80 columns
// (the log's path aside).
TEST_F(SafeUpgradeTest, ThePlanMarksReadOnlyFilesAndFitsEightyColumns)
{
    Package package;
    // the depth CMOS stays in the area with no image of the plan for it
    Replace(package.config,
            "[File3]\nSensorSpecific=0\nName=Depth.bin\nCRC=" + std::to_string(kDepthCrc) + "\nOffset=0x80000\n",
            "[File3]\nSensorSpecific=0\nName=Dummy\n");
    package.Write();
    Json sensor = ReadSensor();
    for (Json& file : sensor["files"])
        if (file["offset"] == kAppOffset || file["offset"] == kDepthOffset)
            file["attributes"] = 0x8000;
    WriteTextFile(kSensorFile, sensor.dump(2));

    const ToolRun plan = RunTool(Upgrade({"--dry-run"}));
    ASSERT_EQ(plan.exitCode, host::kExitDone) << plan.err;
    // info of a sensor with an upload marker, which it says what to do about
    sensor["files"].push_back({{"id", 9},
                               {"type", kUpgradeInProgress},
                               {"version", 0},
                               {"offset", 0x3C7C0},
                               {"size", 32},
                               {"crc", 1},
                               {"attributes", 0}});
    WriteTextFile(kSensorFile, sensor.dump(2));
    const ToolRun info = RunTool({"--library", LoadedLibrary::Path(), "info"});
    ASSERT_EQ(info.exitCode, host::kExitDone) << info.err;
    EXPECT_NE(info.out.find("run quarvel-upgrade upgrade again"), std::string::npos) << info.out;
    const std::vector<std::string> lines = Lines(plan.out);
    const auto row = [&](const std::string& start) {
        const auto line = std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string& text) { return text.rfind(start, 0) == 0; });
        return line == lines.end() ? std::string() : *line;
    };
    EXPECT_EQ(row("    id 2 "), "    id 2    APPLICATION        5.3.20  at 0x40000  (read-only, replaced)") << plan.out;
    EXPECT_EQ(row("    id 3 "), "    id 3    DEPTH_CMOS         5.3.20  at 0x80000  (read-only)") << plan.out;
    EXPECT_EQ(row("    File1 "), "    File1 App.bin                APPLICATION        at 0x40000  320 bytes")
        << plan.out;
    for (const ToolRun* run : {&plan, &info})
        for (const std::string& line : Lines(run->out))
            if (line.find(Dir()) == std::string::npos)
            {
                EXPECT_LE(line.size(), 79u) << line;
            }
}

// The plan is shown and carried by --json; a dry run stops there, and the
// real sensor sees nothing but the reads and the shutdown.
TEST_F(SafeUpgradeTest, DryRunShowsThePlanAndWritesNothing)
{
    Package package;
    package.Write();
    const Json before = ReadSensor();

    const ToolRun text = RunTool(Upgrade({"--dry-run"}));
    EXPECT_EQ(text.exitCode, host::kExitDone) << text.err;
    for (const char* part :
         {"Delete 2 file(s):", "Write 2 image(s):", "Keep 2 file(s):", "App.bin", "Depth.bin", "reports 5.3.45",
          "The upload marker stands at 0x3C7C0", "Dry run: nothing was written to the sensor."})
        EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
    ExpectSensorUntouched(before);

    const ToolRun json = RunTool(Upgrade({"--dry-run", "--json"}));
    EXPECT_EQ(json.exitCode, host::kExitDone) << json.err;
    const Json plan = ParseJson(json.out)["plan"];
    EXPECT_EQ(plan["marker_offset"], 0x3C7C0);
    ASSERT_EQ(plan["write"].size(), 2u);
    EXPECT_EQ(plan["write"][0]["file"], "App.bin");
    EXPECT_EQ(plan["write"][0]["type_name"], "APPLICATION");
    EXPECT_EQ(plan["write"][0]["offset"], kAppOffset);
    EXPECT_EQ(plan["write"][1]["entry"], 3);
    ASSERT_EQ(plan["delete"].size(), 2u);
    EXPECT_EQ(plan["delete"][0]["offset"], kAppOffset);
    ASSERT_EQ(plan["keep"].size(), 2u);
    EXPECT_EQ(plan["keep"][0]["why"], "read-only");
    EXPECT_EQ(plan["version_after"], "5.3.45");
    ExpectSensorUntouched(before);
    // the journal is the real sensor's: the rehearsal kept none of its own in it
    const std::vector<Json> journal = ReadJournal();
    EXPECT_EQ(
        std::count_if(journal.begin(), journal.end(), [](const Json& call) { return call["call"] == "CreateSensor"; }),
        2);
}

// "done" follows the read-back: the version and every planned image at its
// offset with its size and CRC.
TEST_F(SafeUpgradeTest, DoneOnlyAfterTheSensorWasReadBack)
{
    Package package;
    package.Write();
    const ToolRun run = RunTool(Upgrade({"--json"}));
    EXPECT_EQ(run.exitCode, host::kExitDone) << run.err;
    const Json report = ParseJson(run.out);
    EXPECT_EQ(report["result"], "upgraded");
    EXPECT_EQ(report["firmware_after"], "5.3.45");
    EXPECT_EQ(report["verification"], Json::array());
    EXPECT_EQ(ReadBinaryFile("sim-sensor.flash/00040000.bin"), ReadBinaryFile("5.3/App.bin"));
    // the read-back is a connection of its own after the upgrade's shutdown
    std::vector<std::string> calls;
    for (const Json& call : ReadJournal())
        calls.push_back(CallName(call));
    const auto lastWrite = std::find(calls.rbegin(), calls.rend(), "SetProperty DeleteFile");
    ASSERT_NE(lastWrite, calls.rend());
    const std::vector<std::string> tail(lastWrite.base(), calls.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"GetProperty FileList", "SetProperty Reset", "Close", "EngineShutdown",
                                        "EngineInit", "CreateSensor", "GetProperty FileList", "GetProperty Version",
                                        "GetProperty FileList", "SetProperty Reset", "Close", "EngineShutdown"}));
}

// An image that changes between the library's check and the engine's own
// read of it is caught by the read-back: exit code, and what differs.
TEST_F(SafeUpgradeTest, ReadBackCatchesAnImageChangedAfterItsCheck)
{
    Package package;
    package.Write();
    WriteBinaryFile("other.bin", HeaderedImage(kApplication, FileVersion(5, 3, 45), 300, 0x12345678));
    Json sensor = ReadSensor();
    // the second flash write is File1's, after the marker's
    sensor["swap_images"] = Json::array({{{"nth", 2}, {"with", Dir() + "/other.bin"}}});
    WriteTextFile(kSensorFile, sensor.dump(2));

    const ToolRun run = RunTool(Upgrade({"--json"}));
    EXPECT_EQ(run.exitCode, host::kExitNotVerified) << run.err;
    EXPECT_NE(run.err.find(Native("File1 (5.3/App.bin) at 0x40000 has the CRC 0x5678 in the flash, not 0x1234")),
              std::string::npos)
        << run.err;
    const Json report = ParseJson(run.out);
    EXPECT_EQ(report["result"], "not verified");
    ASSERT_EQ(report["verification"].size(), 1u);
}

// The sensor held by another process: the connection fails as busy, and
// nothing reaches the flash; once the holder is gone the upgrade runs.
TEST_F(SafeUpgradeTest, SensorHeldByAnotherProcessIsNotTouched)
{
    Package package;
    package.Write();
    const Json before = ReadSensor();
    SensorHolder holder;
    ASSERT_TRUE(HoldSensor(holder)) << "the holder could not open the sensor";

    const ToolRun busy = RunTool(Upgrade());
    EXPECT_EQ(busy.exitCode, host::kExitNoSensor) << busy.err;
    EXPECT_NE(busy.err.find("A device is already opened!"), std::string::npos) << busy.err;
    // who holds it, where the system tells (the holder of the hold's lock), and what to do
    EXPECT_NE(busy.err.find(kFileLocksListed ? "another program (process " : "another program"), std::string::npos)
        << busy.err;
    if (kFileLocksListed)
    {
        EXPECT_NE(busy.err.find(", sim_hold_probe, user "), std::string::npos) << busy.err;
    }
    EXPECT_NE(busy.err.find("holds the sensor"), std::string::npos) << busy.err;
    EXPECT_NE(busy.err.find("close that program or wait until it ends, then run this command again"), std::string::npos)
        << busy.err;
    ExpectSensorUntouched(before);

    ReleaseSensor(holder);
    const ToolRun run = RunTool(Upgrade());
    EXPECT_EQ(run.exitCode, host::kExitDone) << run.err;
    EXPECT_EQ(ReadSensor()["firmware"]["build"], 45);
}

// The package changed while the question waits: the image grown by a byte,
// the configuration edited, the version directory replaced by another with
// the same configuration and one image changed. The run reads a snapshot of
// what was rehearsed, so no change can reach the sensor; and one made before
// the first write is refused, named.
TEST_F(SafeUpgradeTest, PackageChangedAfterTheRehearsalIsNotWritten)
{
    if (!kToolTerminal)
        GTEST_SKIP()
            << "needs a terminal of the tool's own (a pty) to answer its question, which Windows has no form of";
    const struct
    {
        const char* name;
        std::function<void()> change;
        const char* named; // the file the refusal names
    } cases[] = {
        {"an image grown by a byte",
         [] {
             std::vector<uint8_t> depth = ReadBinaryFile("5.3/Depth.bin");
             depth.push_back(0);
             WriteBinaryFile("5.3/Depth.bin", depth);
         },
         "5.3/Depth.bin"},
        {"the configuration edited",
         [] {
             std::string config = ReadTextFile("5.3/Config.001");
             Replace(config, "NumFiles=3", "NumFiles=0");
             WriteTextFile("5.3/Config.001", config);
         },
         "5.3/./Config.001"},
        {"the version directory replaced",
         [] {
             const std::string config = ReadTextFile("5.3/Config.001");
             ASSERT_EQ(std::rename("5.3", "5.3.old"), 0);
             MakeDirs("5.3");
             WriteTextFile("5.3/Config.001", config);
             WriteBinaryFile("5.3/App.bin", ReadBinaryFile("5.3.old/App.bin"));
             WriteBinaryFile("5.3/Depth.bin", HeaderedImage(kDepthCmos, FileVersion(5, 3, 45), 201, kDepthCrc));
         },
         "5.3/Depth.bin"},
        {"the marker image emptied", [] { WriteBinaryFile("UploadInProgress.bin.fla", {}); },
         "UploadInProgress.bin.fla"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        Package package;
        package.Write();
        const Json before = ReadSensor();
        const ToolRun run = RunOnTerminal({"--library", LoadedLibrary::Path(), "upgrade", "--allow-unsigned"}, "y\n",
                                          "[y/N]", c.change);
        EXPECT_EQ(run.exitCode, host::kExitPackageChanged) << run.out;
        EXPECT_NE(run.out.find(Native(c.named) + " changed in the package after the rehearsal"), std::string::npos)
            << run.out;
        ExpectSensorUntouched(before);
    }
}

// The package directory swapped for another by renames while the question
// waits: the run works in the directory it was started in, on the bytes it
// rehearsed, and ends done and verified with them.
TEST_F(SafeUpgradeTest, PackageDirectorySwappedAtTheQuestionUpgradesWhatWasRehearsed)
{
    if (!kToolTerminal)
        GTEST_SKIP()
            << "needs a terminal of the tool's own (a pty) to answer its question, which Windows has no form of";
    Package package;
    package.Write();
    const std::vector<uint8_t> rehearsed = ReadBinaryFile("5.3/Depth.bin");
    // two package directories beside the one sensor of this directory
    for (const char* dir : {"pkg", "other"})
    {
        MakeDirs(std::string(dir) + "/5.3");
        WriteTextFile(std::string(dir) + "/5.3/Config.001", package.config);
        WriteBinaryFile(std::string(dir) + "/5.3/App.bin", ReadBinaryFile("5.3/App.bin"));
        WriteBinaryFile(std::string(dir) + "/UploadInProgress.bin.fla", ReadBinaryFile("UploadInProgress.bin.fla"));
    }
    WriteBinaryFile("pkg/5.3/Depth.bin", rehearsed);
    WriteBinaryFile("other/5.3/Depth.bin", HeaderedImage(kDepthCmos, FileVersion(5, 3, 45), 201, kDepthCrc));
    const ToolRun run =
        RunOnTerminal({"--library", LoadedLibrary::Path(), "-C", "pkg", "upgrade", "--allow-unsigned"}, "y\n", "[y/N]",
                      [] {
                          ASSERT_EQ(std::rename("pkg", "pkg.old"), 0);
                          ASSERT_EQ(std::rename("other", "pkg"), 0);
                      },
                      {{"XNEE_SENSOR_FILE", Dir() + "/" + kSensorFile}});
    EXPECT_EQ(run.exitCode, host::kExitDone) << run.out;
    EXPECT_NE(run.out.find(Native("pkg.old/ULog/quarvel_log_")), std::string::npos)
        << "the log stays where it is written";
    EXPECT_EQ(ReadBinaryFile("sim-sensor.flash/00080000.bin"), rehearsed);
    EXPECT_EQ(ReadSensor()["firmware"]["build"], 45);
}

// The same swap while the flash is written, with the simulated sensor in
// the package directory as the demo keeps it: the run's sensor is the file
// it opened, wherever its directory's name goes, and the other directory's
// sensor is never touched.
TEST_F(SafeUpgradeTest, PackageDirectorySwappedWhileItsSensorIsWrittenKeepsToThatSensor)
{
    if (!kDirectoriesInUseCanBeRenamed)
        GTEST_SKIP() << "a directory in use can't be renamed on Windows (Wine allows it, which Windows never does)";
    const std::string root = Dir();
    for (const char* dir : {"/pkg", "/other"})
    {
        MakeDirs(root + dir);
        std::filesystem::current_path(root + dir);
        Package().Write();
    }
    std::filesystem::current_path(root);
    const std::string journal = root + "/journal.jsonl";
    ToolProcess run =
        StartTool({"--library", LoadedLibrary::Path(), "-C", "pkg", "upgrade", "--allow-unsigned", "--yes"}, "run.out",
                  {{"XNEE_DELAY_MS", "200"}, {"XNEE_JOURNAL", journal}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadTextFile(journal).find("\"FlashFile\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(std::rename("pkg", "pkg.away"), 0);
    ASSERT_EQ(std::rename("other", "pkg"), 0);
    ASSERT_EQ(std::rename("pkg.away", "other"), 0);
    EXPECT_EQ(WaitTool(run), host::kExitDone) << ReadTextFile("run.out");
    EXPECT_EQ(ReadSensor("other")["firmware"]["build"], 45) << "the run's own sensor";
    EXPECT_EQ(ReadBinaryFile("other/sim-sensor.flash/00080000.bin"), ReadBinaryFile("other/5.3/Depth.bin"));
    EXPECT_EQ(ReadSensor("pkg")["firmware"]["build"], 20) << "the other sensor";
    EXPECT_FALSE(PathExists("pkg/sim-sensor.flash")) << "bytes were flashed to the other sensor";
}

// The rehearsal's child is the tool's own step: run by hand it refuses, and
// a relative TMPDIR still gives the child a directory it can find.
TEST_F(SafeUpgradeTest, RehearsalIsTheToolsOwnStep)
{
    Package package;
    package.Write();
    const Json before = ReadSensor();
    const ToolRun byHand = RunTool({"--library", LoadedLibrary::Path(), "rehearse"});
    EXPECT_EQ(byHand.exitCode, host::kExitUsage) << byHand.err;
    EXPECT_NE(byHand.err.find("run quarvel-upgrade upgrade"), std::string::npos) << byHand.err;
    ExpectSensorUntouched(before);

    const int dryRun = WaitTool(StartTool(Upgrade({"--dry-run"}), "dry-run.out", {{kToolTemporaryVariable, "."}}));
    EXPECT_EQ(dryRun, host::kExitDone) << ReadTextFile("dry-run.out");
    // the scratch directory went with the run
    ASSERT_TRUE(PathExists(ToolPrivateDirectoryName()));
    EXPECT_EQ(ListDir(ToolPrivateDirectoryName()), std::vector<std::string>{});
}

// A directory of victim files that an attack would have the tool delete.
constexpr int kVictimFiles = 200;
void WriteVictim()
{
    MakeDirs("victim");
    for (int i = 0; i < kVictimFiles; ++i)
        WriteTextFile("victim/f" + std::to_string(i), "keep");
}

// A process id that no process has: a run of it was killed.
constexpr const char* kDeadPid = "999999999";

// The scratch directories live in the tool's private directory, which it
// makes for the user who runs it. A name that another user could have a
// hand in (a link planted in its place, open to others, another's: a squat
// in a shared temporary folder) is left as it is and refuses nothing: the
// run makes a directory of its own beside it, and removes it at its end.
// Stale scratch directories elsewhere are not the tool's, and are not
// touched; its own are removed without following a link inside them.
TEST_F(SafeUpgradeTest, ScratchDirectoriesAreTheUsersOwnAlone)
{
    if (!kCanPlantFifosAndLinks)
        GTEST_SKIP() << "plants links and sets POSIX modes and owners, which Windows has no form of";
    const std::string mine = ToolPrivateDirectoryName();
    const struct
    {
        const char* name;
        std::function<void()> plant;
        const char* squat; // what stays at the private directory's name; nullptr: the tool's own
        // in the package (the tests' temporary folder), an entry that another
        // user owns or may write, which a run as root does not trust
        bool untrustedAsRoot = false;
    } cases[] = {
        {"its place taken by a link", [&] { ASSERT_TRUE(MakeSymlink(Dir() + "/victim", mine)); },
         "symbolic link root 777"},
        {"open to other users",
         [&] {
             MakeDirs(mine);
             ASSERT_TRUE(SetDirectoryMode(mine, 0777));
         },
         "directory root 777", true},
        {"another user's",
         [&] {
             MakeDirs(mine);
             ASSERT_TRUE(SetDirectoryMode(mine, 0700));
             std::string uid;
             if (!GiveToAnotherUser(mine, uid))
                 GTEST_SKIP() << "giving a directory to another user needs root";
         },
         "directory nobody 700", true},
        {"stale scratch of another user in the temporary folder",
         [&] {
             MakeDirs(std::string("quarvel-rehearsal-") + kDeadPid + "-a");
             WriteTextFile(std::string("quarvel-rehearsal-") + kDeadPid + "-a/file", "theirs");
             ASSERT_TRUE(MakeSymlink(Dir() + "/victim", std::string("quarvel-rehearsal-") + kDeadPid + "-b"));
         },
         nullptr},
        {"its own stale scratch, a link inside",
         [&] {
             const std::string stale = mine + "/rehearsal-" + kDeadPid + "-c";
             MakeDirs(stale + "/deeper");
             ASSERT_TRUE(SetDirectoryMode(mine, 0700));
             ASSERT_TRUE(MakeSymlink(Dir() + "/victim", stale + "/sub"));
             ASSERT_TRUE(MakeSymlink(Dir() + "/victim", stale + "/deeper/sub"));
         },
         nullptr},
        {"the seat of a killed run's log, its link inside",
         [&] {
             const std::string seat = mine + "/log-seat-" + kDeadPid + "-d";
             MakeDirs(seat);
             ASSERT_TRUE(SetDirectoryMode(mine, 0700));
             ASSERT_TRUE(MakeSymlink(Dir() + "/victim", seat + "/ULog"));
         },
         nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        Package package;
        package.Write();
        WriteVictim();
        c.plant();
        if (::testing::Test::IsSkipped())
            return;
        const Json before = ReadSensor();
        const ToolRun run = RunTool(Upgrade({"--dry-run"}));
        const bool refusedAsRoot = c.untrustedAsRoot && RunsAsSuperuser();
        EXPECT_EQ(run.exitCode, refusedAsRoot ? host::kExitUntrustedPackage : host::kExitDone) << run.err;
        if (refusedAsRoot)
        {
            EXPECT_NE(run.err.find(Dir() + "/" + mine), std::string::npos) << run.err;
        }
        else
        {
            const ToolRun verify = RunTool({"--library", LoadedLibrary::Path(), "verify"});
            EXPECT_NE(verify.exitCode, host::kExitRehearsalFailed) << verify.err;
            EXPECT_EQ(verify.err.find(mine), std::string::npos) << verify.err;
        }
        if (c.squat == nullptr)
        {
            EXPECT_EQ(ListDir(mine), std::vector<std::string>{}) << "the stale scratch directory went";
        }
        else
        {
            EXPECT_EQ(ProgramOutput("stat -c '%F %U %a' " + mine), std::string(c.squat) + "\n");
            // the run's own directory beside it went with the run
            for (const std::string& name : ListDir("."))
                EXPECT_NE(name.rfind(mine + "-", 0), 0u) << name << " outlived its run";
        }
        EXPECT_EQ(ListDir("victim").size(), static_cast<size_t>(kVictimFiles)) << "the victim's files stay";
        if (std::string(c.name).find("another user in the temporary folder") != std::string::npos)
        {
            EXPECT_EQ(ReadTextFile(std::string("quarvel-rehearsal-") + kDeadPid + "-a/file"), "theirs");
        }
        ExpectSensorUntouched(before);
        // a directory that another user owns is not the test's to clear
        TakeBackFromAnotherUser(mine);
        if (std::string(c.name) == "open to other users")
        {
            ASSERT_TRUE(SetDirectoryMode(mine, 0700));
        }
    }
}

// A scratch directory whose run is alive but has not locked it yet (made,
// its lock a moment away) is that run's: the clean-up of a run beside it, an
// upgrade of another sensor of the same user, leaves it. Once its run is
// gone the next upgrade removes it (kDeadPid above).
TEST_F(SafeUpgradeTest, AScratchDirectoryOfALiveRunStaysBeforeItsLock)
{
    if (!kCanPlantFifosAndLinks)
        GTEST_SKIP() << "sets POSIX modes; on Windows a directory without its lock file is its live owner's already";
    Package package;
    package.Write();
    const std::string mine = ToolPrivateDirectoryName();
    // this test's process stands for the run that made it
    const std::string live = mine + "/rehearsal-" + std::to_string(getpid()) + "-live";
    MakeDirs(live);
    ASSERT_TRUE(SetDirectoryMode(mine, 0700));
    WriteTextFile(live + "/snapshot", "its own");
    const ToolRun run = RunTool(Upgrade({"--dry-run"}));
    EXPECT_EQ(run.exitCode, host::kExitDone) << run.err;
    EXPECT_EQ(ReadTextFile(live + "/snapshot"), "its own");
}

// The race of the clean-up: a stale scratch directory that holds files named
// like the victim's, swapped for a link to the victim and back, again and
// again, while the tool removes it. The walk opens each directory through its
// parent's descriptor without following a link and removes names through
// that descriptor, so nothing of the victim goes, however the swaps fall.
TEST_F(SafeUpgradeTest, StaleScratchSwappedForALinkDuringItsRemovalKeepsTheLinkedFiles)
{
    if (!kCanPlantFifosAndLinks)
        GTEST_SKIP() << "plants links, which Windows has no form of";
    Package package;
    package.Write();
    WriteVictim();
    const std::string mine = ToolPrivateDirectoryName();
    MakeDirs(mine);
    ASSERT_TRUE(SetDirectoryMode(mine, 0700));
    const std::string stale = Dir() + "/" + mine + "/rehearsal-" + kDeadPid + "-race";
    const std::string aside = stale + ".aside";
    const std::string victim = Dir() + "/victim";
    constexpr int kTries = 8;
    for (int i = 0; i < kTries; ++i)
    {
        SCOPED_TRACE(i);
        RemoveAll(aside);
        RemoveAll(stale);
        MakeDirs(stale);
        for (int f = 0; f < kVictimFiles; ++f)
            WriteTextFile(stale + "/f" + std::to_string(f), "stale");
        ToolProcess run = StartTool(Upgrade({"--dry-run"}), "run.out");
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            while (!done)
            {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (std::rename(stale.c_str(), aside.c_str()) != 0)
                    continue;
                MakeSymlink(victim, stale);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                std::remove(stale.c_str());
                std::rename(aside.c_str(), stale.c_str());
            }
        });
        const int code = WaitTool(run);
        done = true;
        swapper.join();
        EXPECT_EQ(code, host::kExitDone) << ReadTextFile("run.out");
        ASSERT_EQ(ListDir("victim").size(), static_cast<size_t>(kVictimFiles)) << "the victim's files stay";
    }
}

// Two runs of one package started together: one upgrades, the other refuses
// at once, before any engine call.
TEST_F(SafeUpgradeTest, TwoRunsOfOnePackageUpgradeOnce)
{
    Package package;
    package.Write();
    // a paced flash keeps the first run busy while the second starts
    std::vector<ToolProcess> runs;
    for (int i = 0; i < 2; ++i)
        runs.push_back(StartTool(Upgrade(), "run" + std::to_string(i) + ".out", {{"XNEE_DELAY_MS", "100"}}));
    std::vector<int> codes;
    for (const ToolProcess run : runs)
        codes.push_back(WaitTool(run));
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{host::kExitDone, host::kExitPackageBusy}))
        << ReadTextFile("run0.out") << ReadTextFile("run1.out");
    const std::string outputs = ReadTextFile("run0.out") + ReadTextFile("run1.out");
    EXPECT_NE(outputs.find("an upgrade is running in " + Native(Dir())), std::string::npos) << outputs;
    // one run's engine calls: its connection and its read-back
    const std::vector<Json> journal = ReadJournal();
    EXPECT_EQ(
        std::count_if(journal.begin(), journal.end(), [](const Json& call) { return call["call"] == "EngineInit"; }),
        2);
    EXPECT_EQ(ReadSensor()["firmware"]["build"], 45);
    EXPECT_EQ(ReadBinaryFile("sim-sensor.flash/00040000.bin"), ReadBinaryFile("5.3/App.bin"));
    EXPECT_EQ(ReadBinaryFile("sim-sensor.flash/00080000.bin"), ReadBinaryFile("5.3/Depth.bin"));
}

// An upload marker in the table: an earlier upgrade stopped midway.
TEST_F(SafeUpgradeTest, CheckTellsOfAnUnfinishedUpgrade)
{
    Package package;
    package.Write();
    Json sensor = ReadSensor();
    sensor["files"].push_back({{"id", 9},
                               {"type", kUpgradeInProgress},
                               {"version", 0},
                               {"offset", 0x3C7C0},
                               {"size", 8},
                               {"crc", 1},
                               {"attributes", 0}});
    WriteTextFile(kSensorFile, sensor.dump(2));

    const ToolRun text = RunTool({"--library", LoadedLibrary::Path(), "check"});
    EXPECT_EQ(text.exitCode, host::kExitUnfinishedRun) << text.err;
    EXPECT_NE(text.out.find("an upload marker is in the flash"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("run quarvel-upgrade upgrade again"), std::string::npos) << text.out;
    const ToolRun json = RunTool({"--library", LoadedLibrary::Path(), "--json", "check"});
    EXPECT_EQ(ParseJson(json.out)["unfinished_upgrade"], true);

    std::remove(kSensorFile);
    package.Write();
    EXPECT_EQ(ParseJson(RunTool({"--library", LoadedLibrary::Path(), "--json", "check"}).out)["unfinished_upgrade"],
              false);
}

// The output may go nowhere: a closed pipe or a full device ends no upgrade
// midway.
TEST_F(SafeUpgradeTest, OutputThatCannotBeWrittenStopsNoUpgrade)
{
    for (const bool pipeOutput : {true, false})
    {
        SCOPED_TRACE(pipeOutput ? "closed pipe" : "/dev/full");
        if (!pipeOutput && !kToolFullDevice)
            GTEST_SKIP() << "the closed pipe passed; a full device (/dev/full) has no Windows form";
        Package package;
        package.Write();
        EXPECT_EQ(RunToolWithOutput(Upgrade(), pipeOutput ? ToolOutput::kClosedPipe : ToolOutput::kFullDevice),
                  host::kExitDone);
        EXPECT_EQ(ReadSensor()["firmware"]["build"], 45);
        std::remove(kSensorFile);
        std::remove(kJournal);
        RemoveAll("sim-sensor.flash");
        RemoveAll("ULog");
    }
}

// The lines of the tool's run record in this package directory: its "began"
// and "ended" lines, with the "plan" that follows a "began" and the
// "detail" that follows each "ended" too when asked for.
std::vector<std::vector<std::string>> RecordLines(bool withDetails = false)
{
    std::vector<std::vector<std::string>> lines;
    for (const std::string& line : Lines(ReadTextFile("ULog/quarvel-upgrade.runs")))
    {
        std::vector<std::string> fields(1);
        for (char c : line)
            if (c == '\t')
                fields.emplace_back();
            else
                fields.back() += c;
        if (withDetails || (fields[0] != "detail" && fields[0] != "plan" && fields[0] != "signer"))
            lines.push_back(fields);
    }
    return lines;
}

// The tool's run record: "began" on the disk before the first write, "ended"
// with the outcome and exit code. An upgrade that began writing and did not
// end done and verified is reported by check, marker or no marker: a run whose
// read-back failed (the marker removed), a run killed while it wrote. A later
// run that ends done and verified clears it.
TEST_F(SafeUpgradeTest, CheckReportsEveryUpgradeThatBeganWritingAndDidNotEndDone)
{
    const struct
    {
        const char* name;
        std::function<void()> run;
        const char* told;
    } cases[] = {
        {"read-back failed (exit 15, the marker removed)",
         [this] {
             WriteBinaryFile("other.bin", HeaderedImage(kApplication, FileVersion(5, 3, 45), 300, 0x12345678));
             Json sensor = ReadSensor();
             sensor["swap_images"] = Json::array({{{"nth", 2}, {"with", Dir() + "/other.bin"}}});
             WriteTextFile(kSensorFile, sensor.dump(2));
             EXPECT_EQ(RunTool(Upgrade()).exitCode, host::kExitNotVerified);
             // the sensor reports the target now, yet the upgrade runs again, and
             // the swap that stays in the sensor file makes it differ once more
             const ToolRun again = RunTool(Upgrade());
             EXPECT_EQ(again.exitCode, host::kExitNotVerified) << again.out << again.err;
             EXPECT_NE(again.out.find("did not end done and verified"), std::string::npos) << again.out << again.err;
         },
         "ended not verified with exit code 15"},
        {"killed while it wrote",
         [] {
             ToolProcess run = StartTool(Upgrade(), "run.out", {{"XNEE_DELAY_MS", "200"}});
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             while (FlashWrites().size() < 2 && std::chrono::steady_clock::now() < deadline)
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
             KillProcess(run.process);
             WaitTool(run);
         },
         "ended from outside: the run record has no end (killed, a power cut, or a Ctrl-C that ended the tool at "
         "once)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        Package package;
        package.Write();
        c.run();
        const ToolRun text = RunTool({"--library", LoadedLibrary::Path(), "check"});
        EXPECT_NE(text.out.find("began writing to the flash"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find(c.told), std::string::npos) << text.out;
        const Json report = ParseJson(RunTool({"--library", LoadedLibrary::Path(), "--json", "check"}).out);
        EXPECT_EQ(report["unfinished_upgrade"], true);
        EXPECT_TRUE(report["unfinished_run"].is_object()) << report.dump(2);

        // the upgrade finished: nothing unfinished any more
        std::remove(kSensorFile);
        package.Write();
        EXPECT_EQ(RunTool(Upgrade()).exitCode, host::kExitDone);
        const Json after = ParseJson(RunTool({"--library", LoadedLibrary::Path(), "--json", "check"}).out);
        EXPECT_EQ(after["unfinished_upgrade"], false);
        EXPECT_EQ(after["unfinished_run"], nullptr);
    }
}

// An upgrade whose read-back differs (exit 15): the twin's application image
// is swapped for another of the same version as the engine reads it, so the
// sensor reports the target and the marker is gone, but its flash does not
// hold the rehearsed image.
void UpgradeThatFailsItsReadBack(const std::vector<std::string>& upgrade, const std::string& dir)
{
    WriteBinaryFile("other.bin", HeaderedImage(kApplication, FileVersion(5, 3, 45), 300, 0x12345678));
    Json sensor = ReadSensor();
    sensor["swap_images"] = Json::array({{{"nth", 2}, {"with", dir + "/other.bin"}}});
    WriteTextFile(kSensorFile, sensor.dump(2));
    ASSERT_EQ(RunTool(upgrade).exitCode, host::kExitNotVerified);
    // the sensor keeps what it got; the swap was once
    sensor = ReadSensor();
    sensor.erase("swap_images");
    WriteTextFile(kSensorFile, sensor.dump(2));
}

// check says "run quarvel-upgrade upgrade again" after a read-back that
// differed; that run must then upgrade, or at least not end "up to date"
// with the flash still not holding the rehearsed image and check still
// telling of the unfinished run.
TEST_F(SafeUpgradeTest, TheReRunThatCheckAdvisesFinishesAnUpgradeWhoseReadBackDiffered)
{
    Package package;
    package.Write();
    UpgradeThatFailsItsReadBack(Upgrade(), Dir());
    const ToolRun check = RunTool({"--library", LoadedLibrary::Path(), "check"});
    ASSERT_NE(check.out.find("run quarvel-upgrade upgrade again"), std::string::npos) << check.out;

    const ToolRun again = RunTool(Upgrade());
    const Json after = ParseJson(RunTool({"--library", LoadedLibrary::Path(), "--json", "check"}).out);
    if (again.exitCode == host::kExitDone)
    {
        EXPECT_EQ(ReadBinaryFile("sim-sensor.flash/00040000.bin"), ReadBinaryFile("5.3/App.bin"))
            << "exit 0, and the flash lacks the rehearsed application: " << again.out << again.err;
        EXPECT_EQ(after["unfinished_run"], nullptr) << "exit 0, and check still tells an unfinished run";
    }
    else
        EXPECT_EQ(after["unfinished_upgrade"], true);
}

// A sensor that reports the target after an upgrade of this package that
// did not end done and verified: the upgrade runs again, rehearsed on a twin
// that is up to date as well, with the reason in its plan and report, and
// clears the record; a dry run shows that plan and writes nothing; a record
// whose unfinished run had another target is refused, as check says.
TEST_F(SafeUpgradeTest, AnUpToDateSensorAfterAnUnfinishedRunIsUpgradedAgainOrRefused)
{
    const struct
    {
        const char* name;
        const char* recordedTarget;
        std::vector<std::string> options;
        int exitCode;
        const char* checkSays;
        bool written;
        bool stillUnfinished;
    } cases[] = {
        {"the configuration's target", "5.3.45", {}, host::kExitDone, "runs the upgrade to 5.3.45 again", true, false},
        {"a dry run", "5.3.45", {"--dry-run"}, host::kExitDone, "runs the upgrade to 5.3.45 again", false, true},
        {"another target",
         "5.3.50",
         {},
         host::kExitWrongTarget,
         "refuses: the unfinished run was to 5.3.50",
         false,
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        Package package;
        package.Write();
        UpgradeThatFailsItsReadBack(Upgrade(), Dir());
        std::string record = ReadTextFile(kRunRecordPath);
        for (int line = 0; line < 2; ++line) // began and ended
            Replace(record, "\t5.3.20\t5.3.45\t", std::string("\t5.3.20\t") + c.recordedTarget + "\t");
        WriteTextFile(kRunRecordPath, record);
        const ToolRun check = RunTool({"--library", LoadedLibrary::Path(), "check"});
        EXPECT_NE(check.out.find(c.checkSays), std::string::npos) << check.out;
        const auto flashed = ReadBinaryFile(kFlashedApp);
        const size_t writes = FlashWrites().size();

        std::vector<std::string> options = c.options;
        options.push_back("--json");
        const ToolRun run = RunTool(Upgrade(options));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        const Json report = ParseJson(run.out);
        if (c.exitCode == host::kExitDone)
        {
            EXPECT_EQ(report["rehearsal"]["result"], "rehearsed") << "the twin is up to date too, and goes on";
            ASSERT_TRUE(report["rerun"].is_object()) << report.dump(2);
            EXPECT_NE(report["rerun"]["reason"].get<std::string>().find("an earlier upgrade began writing at " +
                                                                        report["rerun"]["began"].get<std::string>() +
                                                                        " and did not end done and verified"),
                      std::string::npos);
            EXPECT_EQ(report["rerun"]["outcome"], "not verified");
        }
        else
        {
            EXPECT_EQ(report["rerun"], nullptr);
            EXPECT_NE(report["error"]["message"].get<std::string>().find("shows an upgrade to 5.3.50"),
                      std::string::npos)
                << report.dump(2);
        }
        if (c.written)
            EXPECT_EQ(ReadBinaryFile(kFlashedApp), ReadBinaryFile("5.3/App.bin"));
        else
        {
            EXPECT_EQ(FlashWrites().size(), writes);
            EXPECT_EQ(ReadBinaryFile(kFlashedApp), flashed);
        }
        const Json after = ParseJson(RunTool({"--library", LoadedLibrary::Path(), "--json", "check"}).out);
        EXPECT_EQ(after["unfinished_run"].is_object(), c.stillUnfinished) << after.dump(2);
    }
}

// An unfinished run whose fault fell after every image was in the flash
// (its read-back failed; it was killed before its end was recorded) leaves
// a sensor that reports the target: the next run reads the flash back
// against the plan that run recorded and, where every image is in place,
// ends that upgrade done without writing, as check says it will. A record
// without a plan is upgraded again; a recorded image that differs from the
// flash and from what the package writes is refused, since the upgrade
// would not restore it.
TEST_F(SafeUpgradeTest, AnUnfinishedRunWhoseImagesAreAllInPlaceIsVerifiedByTheNextRun)
{
    const auto writeRecord = [](const std::vector<std::vector<std::string>>& lines) {
        std::string record;
        for (const std::vector<std::string>& fields : lines)
        {
            for (size_t i = 0; i < fields.size(); ++i)
                record += (i == 0 ? "" : "\t") + fields[i];
            record += "\n";
        }
        WriteTextFile(kRunRecordPath, record);
    };
    // a clean upgrade whose "ended" line is lost, as when it is killed
    // right after its read-back; edit changes its "began" line
    const auto killedAfterReadBack = [&](std::function<void(std::vector<std::string>&)> edit) {
        ASSERT_EQ(RunTool(Upgrade()).exitCode, host::kExitDone);
        std::vector<std::vector<std::string>> lines = RecordLines();
        ASSERT_EQ(lines.size(), 2u);
        lines.pop_back();
        edit(lines[0]);
        writeRecord(lines);
    };
    const struct
    {
        const char* name;
        std::function<void()> leave;
        bool verifiedNow;
        // the package can't give the flash what the record's plan holds:
        // refused, nothing written, and the run stays unfinished
        bool refused = false;
    } cases[] = {
        {"its read-back failed",
         [] {
             // the fifth listing of the table is the read-back's
             Json sensor = ReadSensor();
             sensor["faults"] =
                 Json::array({{{"call", "GetProperty"}, {"property", "FileList"}, {"nth", 5}, {"status", 65570}}});
             WriteTextFile(kSensorFile, sensor.dump(2));
             ASSERT_EQ(RunTool(Upgrade()).exitCode, host::kExitNotVerified);
             sensor = ReadSensor();
             sensor.erase("faults");
             WriteTextFile(kSensorFile, sensor.dump(2));
         },
         true},
        {"it was killed after its read-back", [&] { killedAfterReadBack([](std::vector<std::string>&) {}); }, true},
        {"one recorded image differs",
         [&] {
             killedAfterReadBack([](std::vector<std::string>& began) {
                 ASSERT_EQ(began.size(), 8u);
                 // the first image's CRC, the last hex digit changed
                 const size_t end = began[7].find_first_of(",", 0);
                 std::string& images = began[7];
                 char& digit = images[(end == std::string::npos ? images.size() : end) - 1];
                 digit = digit == '0' ? '1' : '0';
             });
         },
         false, true},
        {"an older record without a plan",
         [&] { killedAfterReadBack([](std::vector<std::string>& began) { began.resize(7); }); }, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        Package package;
        package.Write();
        c.leave();
        ASSERT_EQ(ReadSensor()["firmware"]["build"], 45) << "the sensor reports the target";
        const ToolRun check = RunTool({"--library", LoadedLibrary::Path(), "check"});
        EXPECT_EQ(check.out.find("ends as up to date: every image that the earlier upgrade planned is in place") !=
                      std::string::npos,
                  c.verifiedNow)
            << check.out;
        const size_t writes = FlashWrites().size();

        const ToolRun run = RunTool(Upgrade({"--json"}));
        const Json report = ParseJson(run.out);
        if (c.refused)
        {
            EXPECT_EQ(run.exitCode, host::kExitRehearsalFailed) << run.out << run.err;
            EXPECT_EQ(report["result"], "refused");
            EXPECT_EQ(FlashWrites().size(), writes);
            const Json after = ParseJson(RunTool({"--library", LoadedLibrary::Path(), "--json", "check"}).out);
            EXPECT_TRUE(after["unfinished_run"].is_object()) << after.dump(2);
            continue;
        }
        EXPECT_EQ(run.exitCode, host::kExitDone) << run.out << run.err;
        ASSERT_TRUE(report["rerun"].is_object()) << report.dump(2);
        EXPECT_EQ(report["rerun"]["verified_now"], c.verifiedNow) << report.dump(2);
        EXPECT_EQ(report["result"], c.verifiedNow ? "up to date" : "upgraded");
        EXPECT_EQ(FlashWrites().size() == writes, c.verifiedNow) << "written only to finish the upgrade again";
        const Json after = ParseJson(RunTool({"--library", LoadedLibrary::Path(), "--json", "check"}).out);
        EXPECT_EQ(after["unfinished_run"], nullptr) << after.dump(2);
        EXPECT_EQ(after["unfinished_upgrade"], false) << after.dump(2);
        if (c.verifiedNow)
        {
            const ToolRun text = RunTool(Upgrade());
            EXPECT_NE(text.out.find("The sensor is up to date at 5.3.45; nothing to do."), std::string::npos)
                << "the record cleared: " << text.out;
        }
    }
}

// A release of four images to 5.3.45 in two configurations: Config.001 for
// builds 30..40 (the one that applies at the target, 5.3.45 being its
// target), which writes atTarget, and Config.002 for builds 0..25, which
// writes all four. The sensor at 5.3.20 holds older files at their offsets,
// all inside the upgrade area, which keeps algorithm parameters.
struct Release
{
    struct Image
    {
        const char* name;
        uint16_t type;
        uint32_t version;
        uint32_t offset;
        uint32_t crc;
        size_t payload;
    };
    std::vector<Image> images = {
        {"App.bin", kApplication, FileVersion(5, 3, 45), 0x40000, 0x5EED1234, 300},
        {"Depth.bin", kDepthCmos, FileVersion(5, 3, 45), 0x80000, 0x0DE9711C, 200},
        {"Fixed.bin", FIXED_PARAMS, FileVersion(5, 3, 45), 0xA0000, 0x0F1AED00, 120},
        {"Descriptors.bin", kDescriptors, FileVersion(5, 3, 45), 0xB0000, 0x0DE5C000, 90},
    };
    std::vector<Image> atTarget = {images[0]};
    // the end of Config.001's upgrade area
    std::string atTargetAreaEnd = "0x100000";

    static std::string Config(unsigned buildMin, unsigned buildMax, const std::vector<Image>& entries,
                              const std::string& areaEnd = "0x100000")
    {
        std::string text = "[Versions]\nFWBuildMin=" + std::to_string(buildMin) +
                           "\nFWBuildMax=" + std::to_string(buildMax) +
                           "\nFWBuildTarget=45\n[UpgArea]\nMin=0x40000\nMax=" + areaEnd +
                           "\nkeep_algo_params=1\n[Files]\nNumFiles=" + std::to_string(entries.size()) + "\n";
        for (size_t i = 0; i < entries.size(); ++i)
            text += "[File" + std::to_string(i + 1) + "]\nSensorSpecific=0\nName=" + entries[i].name +
                    "\nCRC=" + std::to_string(entries[i].crc) + "\nOffset=" + std::to_string(entries[i].offset) + "\n";
        return text;
    }

    void WriteImages(const std::vector<Image>& list) const
    {
        for (const Image& image : list)
            WriteBinaryFile(std::string("5.3/") + image.name,
                            HeaderedImage(image.type, image.version, image.payload, image.crc));
    }

    void Write() const
    {
        MakeDirs("5.3");
        WriteImages(images);
        WriteImages(atTarget);
        WriteBinaryFile("UploadInProgress.bin.fla", HeaderedImage(kUpgradeInProgress, 0, 16, 0x0BADF00D));
        WriteTextFile("5.3/Config.001", Config(30, 40, atTarget, atTargetAreaEnd));
        WriteTextFile("5.3/Config.002", Config(0, 25, images));
        Json files = Json::array({{{"id", 1},
                                   {"type", kBootSector},
                                   {"version", FileVersion(5, 3, 0)},
                                   {"offset", 0},
                                   {"size", 2048},
                                   {"crc", 17},
                                   {"attributes", 0x8000}}});
        for (const Image& image : images)
            files.push_back({{"id", files.size() + 1},
                             {"type", image.type},
                             {"version", FileVersion(5, 3, 20)},
                             {"offset", image.offset},
                             {"size", 256},
                             {"crc", 90 + files.size()},
                             {"attributes", 0}});
        files.push_back({{"id", files.size() + 1},
                         {"type", ALGORITHM_PARAMS},
                         {"version", FileVersion(5, 3, 20)},
                         {"offset", 0x90000},
                         {"size", 64},
                         {"crc", 7},
                         {"attributes", 0}});
        WriteTextFile(kSensorFile,
                      Json{{"firmware", {{"major", 5}, {"minor", 3}, {"build", 20}}}, {"files", files}}.dump(2));
    }
};

// The first upgrade ends unfinished: one of its flash writes (counted from
// the marker's, the first) gets another image (the read-back differs, exit
// 15, the sensor reports the target), or fails (exit 1, the marker stays and
// the sensor reports 5.3.20). The sensor keeps what it got; the fault was
// once.
void UnfinishedFirstUpgrade(const std::vector<std::string>& upgrade, const std::string& dir, bool swap, int nth)
{
    Json sensor = ReadSensor();
    if (swap)
    {
        // the second write is the application's: its stand-in sets the version too
        WriteBinaryFile("other.bin",
                        HeaderedImage(nth == 2 ? kApplication : kDepthCmos, FileVersion(5, 3, 45), 200, 0x12345678));
        sensor["swap_images"] = Json::array({{{"nth", nth}, {"with", dir + "/other.bin"}}});
    }
    else
        sensor["faults"] =
            Json::array({{{"call", "SetProperty"}, {"property", "FlashFile"}, {"nth", nth}, {"status", 65537}}});
    WriteTextFile(kSensorFile, sensor.dump(2));
    const ToolRun first = RunTool(upgrade);
    ASSERT_EQ(first.exitCode, swap ? host::kExitNotVerified : host::kExitUpgradeFailed) << first.out << first.err;
    sensor = ReadSensor();
    sensor.erase("swap_images");
    sensor.erase("faults");
    WriteTextFile(kSensorFile, sensor.dump(2));
}

// The upgrade that finishes an unfinished one must end with every image of
// the plan that the unfinished one recorded in the flash: the same image,
// or a newer one of the same type from the same configuration. Where the
// package can't give that (the configuration that applies at the target
// clears the area and writes less; the record names images that this
// package lacks), it is refused before any write, the run stays unfinished,
// and check and verify judge the sensor by that plan too.
TEST_F(SafeUpgradeTest, ARepairNeverUndoesWhatAnUnfinishedUpgradeWroteRight)
{
    using Image = Release::Image;
    const Image newerDepth = {"Depth46.bin", kDepthCmos, FileVersion(5, 3, 46), 0x80000, 0x0DE97146, 210};
    const Image olderDepth = {"Depth10.bin", kDepthCmos, FileVersion(5, 3, 10), 0x80000, 0x0DE97110, 190};
    // the first upgrade's "began" line: its images field changed
    const auto editPlan = [](std::function<void(std::string&)> edit) {
        std::string record = ReadTextFile(kRunRecordPath);
        const size_t at = record.find("\timages=");
        ASSERT_NE(at, std::string::npos) << record;
        const size_t end = record.find('\n', at);
        std::string images = record.substr(at, end - at);
        edit(images);
        record.replace(at, end - at, images);
        WriteTextFile(kRunRecordPath, record);
    };
    // a repair that keeps the earlier images fails at its application, and
    // the package's configuration at the target clears the whole area since
    const auto repairFailsThenAreaGrows = [] {
        Json sensor = ReadSensor();
        sensor["faults"] =
            Json::array({{{"call", "SetProperty"}, {"property", "FlashFile"}, {"nth", 2}, {"status", 65537}}});
        WriteTextFile(kSensorFile, sensor.dump(2));
        ASSERT_EQ(RunTool(Upgrade()).exitCode, host::kExitUpgradeFailed);
        sensor = ReadSensor();
        sensor.erase("faults");
        WriteTextFile(kSensorFile, sensor.dump(2));
        WriteTextFile("5.3/Config.001", Release::Config(30, 40, {Release().images[0]}));
    };
    const auto depthOfConfig002 = [](const Image& depth) {
        Release release;
        release.images[1] = depth;
        release.WriteImages({depth});
        WriteTextFile("5.3/Config.002", Release::Config(0, 25, release.images));
    };
    const struct
    {
        const char* name;
        bool swap; // the first upgrade's read-back differs; else a write fails
        int nth;
        std::function<void(Release&)> package;
        std::function<void()> after; // after the first upgrade
        int exitCode;
        std::vector<const char*> told; // parts of the refusal
        const Image* depth = nullptr;  // in the flash at 0x80000 after a repair, when not Depth.bin
        // the repair keeps images of the earlier plan without writing them:
        // it says so, and records them with its own plan
        bool keeps = false;
    } cases[] = {
        {"the depth image differs, and the configuration at the target writes the application alone",
         true,
         3,
         [](Release&) {},
         [] {},
         host::kExitRehearsalFailed,
         {"the sensor lacks 0x80000 (DEPTH_CMOS, 110 words, CRC 0x711C), and 5.3/./Config.001 does not write it",
          "5.3/./Config.001 would delete or replace 0xA0000 (FIXED_PARAMS, 70 words, CRC 0xED00), 0xB0000 "
          "(DESCRIPTORS, 55 words, CRC 0xC000), which are in place, and not write them again",
          "so the run stays unfinished"}},
        {"the application differs, and the configuration at the target writes the application alone",
         true,
         2,
         [](Release&) {},
         [] {},
         host::kExitRehearsalFailed,
         {"would delete or replace 0x80000 (DEPTH_CMOS", "0xA0000", "0xB0000"}},
        {"the application differs, and the configuration at the target clears and writes its place alone",
         true,
         2,
         [](Release& release) { release.atTargetAreaEnd = "0x80000"; },
         [] {},
         host::kExitDone,
         {},
         nullptr,
         true},
        {"the depth image differs, and the configuration at the target clears and writes the application's place",
         true,
         3,
         [](Release& release) { release.atTargetAreaEnd = "0x80000"; },
         [] {},
         host::kExitRehearsalFailed,
         {"the sensor lacks 0x80000 (DEPTH_CMOS, 110 words, CRC 0x711C), and 5.3/./Config.001 does not write it"}},
        {"a repair of a repair that kept them",
         true,
         2,
         [](Release& release) { release.atTargetAreaEnd = "0x80000"; },
         repairFailsThenAreaGrows,
         host::kExitRehearsalFailed,
         {"would delete or replace 0x80000 (DEPTH_CMOS, 110 words, CRC 0x711C), 0xA0000 (FIXED_PARAMS, 70 words, CRC "
          "0xED00), 0xB0000"}},
        {"the configuration at the target writes every image",
         true,
         3,
         [](Release& release) { release.atTarget = release.images; },
         [] {},
         host::kExitDone,
         {}},
        {"a newer depth image, of another configuration than the recorded one",
         true,
         3,
         [&](Release& release) {
             release.atTarget = release.images;
             release.atTarget[1] = newerDepth;
         },
         [] {},
         host::kExitRehearsalFailed,
         {"the sensor lacks 0x80000 (DEPTH_CMOS"}},
        {"a record from another package (another image at 0xA0000)",
         true,
         3,
         [](Release& release) { release.atTarget = release.images; },
         [&] { editPlan([](std::string& images) { Replace(images, ":0xED00", ":0xED01"); }); },
         host::kExitRehearsalFailed,
         {"the sensor lacks 0xA0000 (FIXED_PARAMS, 70 words, CRC 0xED01)"}},
        {"a record whose plan no image of the package meets",
         true,
         3,
         [](Release& release) { release.atTarget = release.images; },
         [&] { editPlan([](std::string& images) { images += ",0xD0000:8:0x1234"; }); },
         host::kExitRehearsalFailed,
         {"the sensor lacks 0xD0000 (8 words, CRC 0x1234)"}},
        {"a write failed (the marker stays), and the package has a newer depth image since",
         false,
         4,
         [](Release&) {},
         [&] { depthOfConfig002(newerDepth); },
         host::kExitDone,
         {},
         &newerDepth},
        {"a write failed (the marker stays), and the package has an older depth image since",
         false,
         4,
         [](Release&) {},
         [&] { depthOfConfig002(olderDepth); },
         host::kExitRehearsalFailed,
         {"this run would not keep what the earlier upgrade to 5.3.45",
          "5.3/./Config.002 would delete or replace 0x80000 (DEPTH_CMOS, 110 words, CRC 0x711C), which is in place"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        Release release;
        c.package(release);
        release.Write();
        UnfinishedFirstUpgrade(Upgrade(), Dir(), c.swap, c.nth);
        c.after();
        const Json before = ReadSensor();
        const size_t writes = FlashWrites().size();

        const ToolRun repair = RunTool(Upgrade());
        EXPECT_EQ(repair.exitCode, c.exitCode) << repair.out << repair.err;
        const Json check = ParseJson(RunTool({"--library", LoadedLibrary::Path(), "--json", "check"}).out);
        const ToolRun verify = RunTool({"--library", LoadedLibrary::Path(), "verify"});
        if (c.exitCode == host::kExitDone)
        {
            // every image of both plans is in place, as the read-back and
            // verify say, and the record holds no unfinished run
            EXPECT_EQ(check["unfinished_run"], nullptr) << check.dump(2);
            EXPECT_EQ(verify.exitCode, host::kExitDone) << verify.out << verify.err;
            const std::vector<std::string> began = RecordLines().end()[-2];
            ASSERT_EQ(began.size(), 8u);
            EXPECT_EQ(std::count(began[7].begin(), began[7].end(), ','), 3) << "the repair's record holds all four";
            EXPECT_EQ(
                repair.out.find("Kept as the earlier upgrade wrote them, and read back with the rest:\n    0x80000 "
                                "(DEPTH_CMOS, 110 words, CRC 0x711C)\n    0xA0000") != std::string::npos,
                c.keeps)
                << repair.out;
            for (const Image& image : release.images)
            {
                const Image& expected = image.offset == 0x80000 && c.depth != nullptr ? *c.depth : image;
                char flashed[64];
                std::snprintf(flashed, sizeof(flashed), "sim-sensor.flash/%08x.bin", expected.offset);
                EXPECT_EQ(ReadBinaryFile(flashed), ReadBinaryFile(std::string("5.3/") + expected.name)) << flashed;
            }
            continue;
        }
        for (const char* part : c.told)
            EXPECT_NE(repair.err.find(Native(part)), std::string::npos) << part << "\n" << repair.err;
        EXPECT_NE(repair.err.find(kNothingWritten), std::string::npos) << repair.err;
        EXPECT_EQ(FlashWrites().size(), writes) << "refused before any write";
        EXPECT_EQ(ReadSensor()["files"], before["files"]);
        ASSERT_TRUE(check["unfinished_run"].is_object()) << "the run stays unfinished: " << check.dump(2);
        EXPECT_EQ(check["unfinished_run"]["plan_in_place"], false) << check.dump(2);
        EXPECT_EQ(verify.exitCode, host::kExitNotVerified) << verify.out << verify.err;
        EXPECT_NE(verify.err.find("did not end done and verified"), std::string::npos) << verify.err;
    }
}

// The earlier run's message, in the text output.
TEST_F(SafeUpgradeTest, TheNextRunSaysThatTheEarlierUpgradeIsVerifiedNow)
{
    Package package;
    package.Write();
    ASSERT_EQ(RunTool(Upgrade()).exitCode, host::kExitDone);
    std::vector<std::vector<std::string>> lines = RecordLines();
    ASSERT_EQ(lines.size(), 2u);
    WriteTextFile(kRunRecordPath,
                  ReadTextFile(kRunRecordPath).substr(0, ReadTextFile(kRunRecordPath).find("\nended") + 1));
    const ToolRun run = RunTool(Upgrade());
    EXPECT_EQ(run.exitCode, host::kExitDone) << run.err;
    EXPECT_NE(run.out.find("The earlier upgrade that began writing at " + lines[0][2] +
                           " is verified now: every image is in place; nothing to do."),
              std::string::npos)
        << run.out;
    lines = RecordLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1][1], lines[0][1]) << "the earlier run's end";
    EXPECT_EQ(std::vector<std::string>(lines[1].begin() + 3, lines[1].end()),
              (std::vector<std::string>{"upgrade (verified by a later read-back)", "5.3.20", "5.3.45", lines[0][6],
                                        "upgraded", "0"}));
    EXPECT_EQ(lines[2][7], "up to date");
}

// The plan of such a run says why a sensor at the target is upgraded, and
// the question before the first write does too.
TEST_F(SafeUpgradeTest, ThePlanSaysWhyAnUpToDateSensorIsUpgraded)
{
    Package package;
    package.Write();
    UpgradeThatFailsItsReadBack(Upgrade(), Dir());
    const ToolRun run = RunTool(Upgrade({"--dry-run"}));
    EXPECT_EQ(run.exitCode, host::kExitDone) << run.err;
    for (const char* part :
         {"Why: the sensor reports the target 5.3.45 already, and is upgraded again because an "
          "earlier upgrade began writing at ",
          "After its reset the sensor reports 5.3.45.", "Dry run: nothing was written to the sensor."})
        EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
    EXPECT_EQ(run.out.find("nothing to do"), std::string::npos) << run.out;
}

// The record's last line torn by a power cut (no line end): the next run's
// lines are its own, and check tells that run when it did not end done.
TEST_F(SafeUpgradeTest, RunRecordEndingInATornLineStillTellsTheNextUnfinishedRun)
{
    Package package;
    package.Write();
    MakeDirs("ULog");
    WriteTextFile("ULog/quarvel-upgrade.runs", "ended\t77-0123456789ab\t2026-12-25T18:00:00Z\tupg");
    UpgradeThatFailsItsReadBack(Upgrade(), Dir());
    const Json report = ParseJson(RunTool({"--library", LoadedLibrary::Path(), "--json", "check"}).out);
    EXPECT_EQ(report["unfinished_upgrade"], true) << report.dump(2);
    EXPECT_TRUE(report["unfinished_run"].is_object()) << report.dump(2);
}

// Records as an earlier tool, a power cut or another user may leave them:
// check tells the run that began writing and did not end, takes no torn
// line for a whole one, and says "unknown" of a record it can't read.
TEST_F(SafeUpgradeTest, CheckReadsTheRunRecordAsItWasLeft)
{
    const std::string began = "began\t1-0123456789ab\t2026-12-25T18:00:00Z\tupgrade\t5.3.20\t5.3.45\tULog/gone.log";
    const std::string ended = "ended\t1-0123456789ab\t2026-12-25T18:01:00Z\tupgrade\t5.3.20\t5.3.45\tULog/gone.log";
    struct Case
    {
        const char* name;
        std::string record; // empty: a directory in its place
        Json unfinished;    // check's "unfinished_upgrade"
        bool readable;
    };
    const std::vector<Case> cases = {
        {"a began line appended onto a torn one", "ended\t7-0123456789ab\t2026-12-25T17:00:00Z\tupg" + began + "\n",
         true, true},
        {"a line too long for the record before it", std::string(100000, 'x') + "\n" + began + "\n", true, true},
        {"a torn ended line whose exit code is lost", began + "\n" + ended + "\tupgraded\t", true, true},
        {"a torn began line that never reached the disk whole", began, false, true},
        {"a run that ended done", began + "\n" + ended + "\tupgraded\t0\n", false, true},
        {"a directory", "", nullptr, false},
    };
    Package package;
    package.Write();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("ULog");
        MakeDirs("ULog");
        if (c.record.empty())
            MakeDirs("ULog/quarvel-upgrade.runs");
        else
            WriteTextFile("ULog/quarvel-upgrade.runs", c.record);
        const ToolRun check = RunTool({"--library", LoadedLibrary::Path(), "--json", "check"});
        const Json report = ParseJson(check.out);
        // a sensor behind its target with no unfinished run known: an upgrade is available
        EXPECT_EQ(report["exit_code"], c.unfinished == true ? host::kExitUnfinishedRun : host::kExitUpgradeAvailable)
            << check.err;
        EXPECT_EQ(report["unfinished_upgrade"], c.unfinished) << report.dump(2);
        EXPECT_EQ(report["run_record_readable"], c.readable) << report.dump(2);
        // an older tool's time ending in Z, reported with its numeric offset
        if (c.unfinished == true)
        {
            EXPECT_EQ(report["unfinished_run"]["began"], "2026-12-25T18:00:00+00:00") << report.dump(2);
        }
        if (!c.readable)
        {
            const ToolRun upgrade = RunTool(Upgrade());
            EXPECT_EQ(upgrade.exitCode, host::kExitLogUnwritable) << upgrade.out << upgrade.err;
            EXPECT_EQ(FlashWrites(), std::vector<std::string>{});
        }
    }
}

// The record's lines: a run that writes has "began" and "ended" with one id,
// its versions, its log, the outcome and the exit code; a refusal has only
// "ended". Each "ended" is followed by its run's "detail": where its lines
// begin in its log, and the message it ended with; a "began" by its "plan":
// the configuration, and each image's type and version; and by its
// "signer".
TEST_F(SafeUpgradeTest, RunRecordNamesWhatRanItsOutcomeItsExitCodeAndItsLog)
{
    Package package;
    package.Write();
    const ToolRun first = RunTool(Upgrade({"--json"}));
    EXPECT_EQ(first.exitCode, host::kExitDone);
    EXPECT_EQ(RunTool(Upgrade()).exitCode, host::kExitDone) << "up to date";
    std::vector<std::vector<std::string>> lines = RecordLines(true);
    ASSERT_EQ(lines.size(), 7u);
    const std::vector<std::string> planLine = lines[1];
    // the key of what the run wrote, after its "began": an unsigned package here
    EXPECT_EQ(lines[2], (std::vector<std::string>{"signer", lines[0][1], "unsigned"}));
    const std::vector<std::string> firstDetail = lines[4];
    const std::vector<std::string> secondDetail = lines[6];
    lines = {lines[0], lines[3], lines[5]};
    for (const auto& detail : {firstDetail, secondDetail})
    {
        ASSERT_EQ(detail.size(), 4u);
        EXPECT_EQ(detail[0], "detail");
        EXPECT_EQ(detail[3], "") << "a run that ended well has no reason";
    }
    EXPECT_EQ(firstDetail[1], lines[1][1]);
    EXPECT_EQ(secondDetail[1], lines[2][1]);
    // the second run's lines follow the first's in the log of their second,
    // or begin a log of their own
    EXPECT_EQ(firstDetail[2], "0");
    EXPECT_FALSE(secondDetail[2].empty());
    ASSERT_EQ(lines[0].size(), 8u);
    // the plan: each image's offset, its size in words, its CRC's low 16 bits
    const Json plan = ParseJson(first.out)["plan"];
    std::string images = "images=";
    for (const Json& image : plan["write"])
    {
        char item[64];
        std::snprintf(item, sizeof(item), "%s0x%X:%u:0x%X", images == "images=" ? "" : ",",
                      image["offset"].get<unsigned>(), (image["size"].get<unsigned>() + 1) / 2,
                      image["crc"].get<unsigned>() & 0xFFFF);
        images += item;
    }
    EXPECT_NE(images, "images=");
    EXPECT_EQ(lines[0][7], images);
    // the plan's line: the configuration, each image's type and version
    std::string files = "files=";
    for (const Json& image : plan["write"])
    {
        char item[64];
        std::snprintf(item, sizeof(item), "%s0x%X:%u:0x%X", files == "files=" ? "" : ",",
                      image["offset"].get<unsigned>(), image["type"].get<unsigned>(), FileVersion(5, 3, 45));
        files += item;
    }
    EXPECT_EQ(planLine, (std::vector<std::string>{"plan", lines[0][1], Native("5.3/./Config.001"), files}));
    ASSERT_EQ(lines[1].size(), 9u);
    ASSERT_EQ(lines[2].size(), 9u);
    EXPECT_EQ(lines[0][0], "began");
    EXPECT_EQ(lines[1][0], "ended");
    EXPECT_EQ(lines[0][1], lines[1][1]) << "one run";
    EXPECT_NE(lines[2][1], lines[1][1]) << "another run";
    EXPECT_EQ(std::vector<std::string>(lines[1].begin() + 3, lines[1].end()),
              (std::vector<std::string>{"upgrade", "5.3.20", "5.3.45", lines[0][6], "upgraded", "0"}));
    EXPECT_TRUE(PathExists(lines[0][6])) << lines[0][6];
    EXPECT_EQ(lines[2][7], "up to date");
}

// A run record planted as a link (to a file a root run must not append to),
// symbolic or hard, is never written through: the upgrade is refused before
// any write, the file untouched.
TEST_F(SafeUpgradeTest, RunRecordPlantedAsALinkIsNotFollowed)
{
    if (!kCanPlantFifosAndLinks)
        GTEST_SKIP() << "plants a link, which Windows has no form of";
    Package package;
    package.Write();
    const std::string victim = Dir() + "/victim.txt";
    const struct
    {
        const char* name;
        std::function<bool()> plant;
    } cases[] = {
        {"a symbolic link", [&] { return MakeSymlink(victim, "ULog/quarvel-upgrade.runs"); }},
        {"a hard link",
         [&] {
             std::error_code error;
             std::filesystem::create_hard_link(victim, "ULog/quarvel-upgrade.runs", error);
             return !error;
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("ULog");
        MakeDirs("ULog");
        WriteTextFile("victim.txt", "keep\n");
        ASSERT_TRUE(c.plant());
        const Json before = ReadSensor();
        const ToolRun run = RunTool(Upgrade());
        EXPECT_EQ(run.exitCode, host::kExitLogUnwritable) << run.err;
        EXPECT_NE(run.err.find("the tool's run record cannot be written"), std::string::npos) << run.err;
        EXPECT_EQ(ReadTextFile("victim.txt"), "keep\n");
        ExpectSensorUntouched(before);
    }
}

// The twin has the whole 32-bit offset space: the library reports no flash
// size, so the twin must not refuse an image that the real sensor takes. A
// sensor with a flash of 256 MiB takes an image at 50 MiB; one of the default
// 16 MiB refuses that write itself, mid-upload, with the marker left.
TEST_F(SafeUpgradeTest, TheTwinRefusesNoOffsetThatTheSensorMayTake)
{
    constexpr uint32_t kFarOffset = 0x3200000;
    const struct
    {
        const char* name;
        uint64_t flashSize; // 0: the sensor file names none
        int exitCode;
    } cases[] = {
        {"a flash of 256 MiB", 256u << 20, host::kExitDone},
        {"a flash of the default 16 MiB", 0, host::kExitUpgradeFailed},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        Package package;
        Replace(package.config, "Max=0x100000", "Max=0x4000000");
        Replace(package.config, "Offset=0x80000", "Offset=0x3200000");
        package.Write();
        Json sensor = ReadSensor();
        if (c.flashSize != 0)
            sensor["flash_size"] = c.flashSize;
        WriteTextFile(kSensorFile, sensor.dump(2));
        const ToolRun run = RunTool(Upgrade({"--json"}));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        const Json report = ParseJson(run.out);
        EXPECT_EQ(report["rehearsal"]["result"], "rehearsed") << "the twin took the image";
        char farBytes[40];
        std::snprintf(farBytes, sizeof(farBytes), "sim-sensor.flash/%08x.bin", kFarOffset);
        if (c.exitCode == host::kExitDone)
        {
            EXPECT_EQ(ReadBinaryFile(farBytes), ReadBinaryFile("5.3/Depth.bin"));
        }
        else
        {
            EXPECT_NE(run.err.find("Can't perform operation at this position"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("the upload marker stays in the sensor's flash"), std::string::npos) << run.err;
        }
    }
}

// Image names that are not UTF-8 (Latin-1, or a Windows code page, as in a
// package built on Windows): the rehearsal's child hands the tool each path as
// its exact bytes, so the real run finds the image it planned, and the
// upgrade ends done and verified.
TEST_F(SafeUpgradeTest, ImageNamesThatAreNotUtf8UpgradeToDone)
{
    const struct
    {
        const char* name;
        std::string app;
        std::string depth;
    } cases[] = {
        {"Latin-1", "App\xe4.bin", "D\xe4pth.bin"},
        {"bytes no text has", "\xff.bin", "Depth\xfe\xff.bin"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        Package package;
        Replace(package.config, "Name=App.bin", "Name=" + c.app);
        Replace(package.config, "Name=Depth.bin", "Name=" + c.depth);
        package.Write();
        ASSERT_EQ(std::rename("5.3/App.bin", ("5.3/" + c.app).c_str()), 0);
        ASSERT_EQ(std::rename("5.3/Depth.bin", ("5.3/" + c.depth).c_str()), 0);
        const ToolRun run = RunTool(Upgrade({"--json"}));
        EXPECT_EQ(run.exitCode, host::kExitDone) << run.err;
        const Json report = ParseJson(run.out);
        EXPECT_EQ(report["result"], "upgraded");
        EXPECT_EQ(report["uploaded"], 2);
        EXPECT_EQ(ReadBinaryFile("sim-sensor.flash/00080000.bin"), ReadBinaryFile("5.3/" + c.depth));
        EXPECT_EQ(ReadSensor()["firmware"]["build"], 45);
    }
}

// Texts that are not UTF-8 (a package directory's name here) never break the
// JSON; an empty -C is a usage error.
TEST_F(SafeUpgradeTest, JsonSurvivesBytesThatAreNotUtf8AndEmptyDirectoryIsAUsageError)
{
    const std::string odd = "pkg\xff\xfe";
    MakeDirs(odd);
    ASSERT_EQ(chdir(odd.c_str()), 0);
    Package package;
    package.Write();
    ASSERT_EQ(chdir(Dir().c_str()), 0);
    const ToolRun run = RunTool({"--library", LoadedLibrary::Path(), "-C", odd, "--json", "check"});
    EXPECT_EQ(run.exitCode, host::kExitUpgradeAvailable) << run.err;
    const Json report = ParseJson(run.out);
    EXPECT_EQ(report["exit_code"], host::kExitUpgradeAvailable);
    EXPECT_EQ(report["directory"], Native(Dir() + "/pkg\xEF\xBF\xBD\xEF\xBF\xBD"));

    const ToolRun empty = RunTool({"--library", LoadedLibrary::Path(), "-C", "", "check"});
    EXPECT_EQ(empty.exitCode, host::kExitUsage);
    EXPECT_NE(empty.err.find("-C needs a directory"), std::string::npos) << empty.err;
}

// At the question: end of input is no answer, Ctrl-C ends the question;
// nothing is written either way, the sensor is shut down, and the message
// starts a line of its own after the question's (the terminal echoes no
// line end for either key). Ctrl-C there says nothing of steps.
TEST_F(SafeUpgradeTest, EndOfInputAndCtrlCAtTheQuestionWriteNothing)
{
    struct Answer
    {
        const char* name;
        const char* typed;
        int exitCode;
        const char* message;
    };
    if (!kToolTerminal)
        GTEST_SKIP()
            << "needs a terminal of the tool's own (a pty) to type at its question, which Windows has no form of";
    for (const Answer& answer :
         {Answer{"end of input", "\x04", host::kExitNotConfirmed, "no answer (end of input)"},
          Answer{"Ctrl-C", "\x03", host::kExitInterrupted, "stopped on request at the question"}})
    {
        SCOPED_TRACE(answer.name);
        Package package;
        package.Write();
        const Json before = ReadSensor();
        const ToolRun run =
            RunOnTerminal({"--library", LoadedLibrary::Path(), "upgrade", "--allow-unsigned"}, answer.typed, "[y/N]");
        EXPECT_EQ(run.exitCode, answer.exitCode) << run.out;
        const size_t message = run.out.find(std::string("quarvel-upgrade: ") + answer.message);
        ASSERT_NE(message, std::string::npos) << run.out;
        EXPECT_EQ(run.out[message - 1], '\n') << "the message is glued to the question\n" << run.out;
        EXPECT_EQ(run.out.find("stopping after this step"), std::string::npos) << run.out;
        ExpectSensorUntouched(before);
        std::vector<std::string> calls;
        for (const Json& call : ReadJournal())
            calls.push_back(CallName(call));
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.back(), "EngineShutdown") << "the sensor was not shut down";
        std::remove(kJournal);
    }
}

const Json* FileAt(const Json& sensor, uint32_t offset)
{
    for (const Json& file : sensor["files"])
        if (file["offset"] == offset)
            return &file;
    return nullptr;
}

// Ctrl-C while the flash is written, here while its upgrade area is cleared
// (a paced flash): no single key leaves the sensor without its firmware.
// The first says what stopping would leave, and the upgrade goes on to done;
// a second stops after the current step with the upload marker kept; a third
// ends the tool at once, as a power cut would. Either way the next run
// finishes the upgrade.
TEST_F(SafeUpgradeTest, CtrlCWhileTheFlashIsWrittenCannotLeaveItWithoutFirmware)
{
    constexpr uint32_t kMarkerOffset = 0x3C7C0; // firmware below 5.3.25
    constexpr const char* kGoingOn = "the upgrade goes on: stopping now would leave the sensor";
    constexpr const char* kStopping = "stopping after this step, with the upload marker kept";
    if (!kToolTerminal)
        GTEST_SKIP() << "needs a terminal of the tool's own (a pty) to type Ctrl-C on, which Windows has no form of";
    const struct
    {
        const char* name;
        int presses;
        int exitCode;
        const char* says; // a part of what the terminal showed
    } cases[] = {
        {"once: it goes on", 1, host::kExitDone, "Read back and verified"},
        {"twice: it stops after the step", 2, host::kExitUpgradeFailed,
         "the upload marker stays in the sensor's flash"},
        {"three times: it ends at once", 3, host::kExitInterrupted,
         "\nquarvel-upgrade: ended at once; the flash holds an unfinished upgrade and the upload marker"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        Package package;
        package.Write();
        const std::vector<TerminalStep> presses = {
            {"clearing the upgrade area ...", "\x03", 0, nullptr},
            {kGoingOn, "\x03", 0, nullptr},
            {kStopping, "\x03", 0, nullptr},
        };
        const ToolRun run =
            RunOnTerminalSteps(Upgrade(), std::vector<TerminalStep>(presses.begin(), presses.begin() + c.presses), 0,
                               {{"XNEE_DELAY_MS", "500"}});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_NE(run.out.find(kGoingOn), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("stopping after this step ..."), std::string::npos) << run.out;
        if (c.presses == 2)
        {
            const Json stopped = ReadSensor();
            const Json* marker = FileAt(stopped, kMarkerOffset);
            ASSERT_NE(marker, nullptr) << "the marker is gone\n" << run.out;
            EXPECT_EQ((*marker)["type"], kUpgradeInProgress);
        }
        if (c.exitCode == host::kExitInterrupted)
        {
            // one line, ending with the command to run next; then check and
            // history tell the same end, from the run record
            const size_t line = run.out.find("quarvel-upgrade: ended at once;");
            ASSERT_NE(line, std::string::npos) << run.out;
            std::string atOnce = run.out.substr(line, run.out.find('\n', line) - line);
            if (!atOnce.empty() && atOnce.back() == '\r')
                atOnce.pop_back();
            EXPECT_NE(atOnce.find(" -C "), std::string::npos) << atOnce;
            EXPECT_EQ(atOnce.substr(atOnce.size() - std::string(" upgrade").size()), " upgrade") << atOnce;
            const std::string sameEnd = "ended from outside: the run record has no end (killed, a power cut, or a "
                                        "Ctrl-C that ended the tool at once)";
            const ToolRun check = RunTool({"--library", LoadedLibrary::Path(), "check"});
            EXPECT_EQ(check.exitCode, host::kExitUnfinishedRun) << check.out << check.err;
            EXPECT_NE(check.out.find(sameEnd), std::string::npos) << check.out;
            const ToolRun history = RunTool({"history"});
            EXPECT_NE(history.out.find(sameEnd), std::string::npos) << history.out;
        }
        if (c.exitCode != host::kExitDone)
        {
            const ToolRun again = RunTool(Upgrade());
            EXPECT_EQ(again.exitCode, host::kExitDone) << again.err;
        }
        const Json finished = ReadSensor();
        EXPECT_EQ(finished["firmware"]["build"], 45);
        EXPECT_EQ(FileAt(finished, kMarkerOffset), nullptr);
    }

    // During the marker's removal, the last write, no stop could keep the
    // marker: a Ctrl-C there is told so, and the run ends with its read-back.
    ClearDirectory(".");
    Package package;
    package.Write();
    const ToolRun run = RunOnTerminalSteps(Upgrade(), {{"removing the upload marker ...", "\x03", 0, nullptr}}, 0,
                                           {{"XNEE_DELAY_MS", "500"}});
    EXPECT_EQ(run.exitCode, host::kExitDone) << run.out;
    EXPECT_NE(run.out.find("the upload marker is being removed, the flash's last write"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(kStopping), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Read back and verified"), std::string::npos) << run.out;
}

} // namespace

namespace
{

// The README's table of exit codes is the tool's, row for row, and --help
// shows the same.
TEST(ExitCodes, ReadmeAndHelpShowTheToolsTable)
{
    const std::vector<std::string> readme = Lines(ReadTextFile(std::string(QU_SOURCE_DIR) + "/README.md"));
    const auto heading = std::find(readme.begin(), readme.end(), "| code | meaning |");
    ASSERT_NE(heading, readme.end());
    std::vector<std::string> rows;
    for (auto line = heading + 2; line != readme.end() && line->rfind("| ", 0) == 0; ++line)
        rows.push_back(*line);
    std::vector<std::string> expected;
    for (const host::ExitCodeMeaning& row : host::kExitCodes)
        expected.push_back("| " + std::to_string(static_cast<int>(row.code)) + " | " + row.meaning + " |");
    EXPECT_EQ(rows, expected);

    const ToolRun help = RunTool({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find(host::WrapHelp(host::ExitCodeTable(), 80)), std::string::npos) << help.out;
}

} // namespace
