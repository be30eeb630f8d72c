// What an upgrade guarantees, tried as an adversary would: a rehearsal on a
// simulated twin before the first write, a refusal of every package that
// cannot finish, a read-back before "done", and one run at a time. The tool
// runs as a separate process; the real sensor's journal and file tell what
// reached it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "device_engine.h"
#include "host/exit_codes.h"
#include "sim_control.h"
#include "temp_dir.h"
#include "tool_run.h"
#include "upgrade_fixture.h"

namespace
{

using Json = nlohmann::json;

constexpr uint16_t kBootSector = 2;
constexpr uint16_t kApplication = 6;
constexpr uint16_t kDepthCmos = 11;
constexpr uint16_t kIdParams = 20;
constexpr uint16_t kUpgradeInProgress = 25;
constexpr uint32_t kAppCrc = 0x5EED1234;
constexpr uint32_t kDepthCrc = 0x0DE9711C;
constexpr uint32_t kAppOffset = 0x40000;
constexpr uint32_t kDepthOffset = 0x80000;
constexpr const char* kNothingWritten = "nothing was written to the sensor";

// A package of two images and a Dummy entry for builds 10..25 of 5.3, target
// 5.3.45, and a sensor at 5.3.20 whose area holds its application and depth
// CMOS between read-only files.
struct Package
{
    std::string config = "[Versions]\nFWBuildMin=10\nFWBuildMax=25\nFWBuildTarget=45\n"
                         "[UpgArea]\nMin=0x40000\nMax=0x100000\nkeep_algo_params=0\n"
                         "[Files]\nNumFiles=3\n"
                         "[File1]\nSensorSpecific=0\nName=App.bin\nCRC=" + std::to_string(kAppCrc) + "\nOffset=0x40000\n"
                         "[File2]\nSensorSpecific=0\nName=Dummy\n"
                         "[File3]\nSensorSpecific=0\nName=Depth.bin\nCRC=" + std::to_string(kDepthCrc) + "\nOffset=0x80000\n";
    uint32_t appVersion = FileVersion(5, 3, 45);
    size_t tableFiles = 4;

    Json Sensor() const
    {
        Json files = Json::array({
            {{"id", 1}, {"type", kBootSector}, {"version", FileVersion(5, 3, 0)}, {"offset", 0}, {"size", 2048}, {"crc", 17}, {"attributes", 0x8000}},
            {{"id", 2}, {"type", kApplication}, {"version", FileVersion(5, 3, 20)}, {"offset", kAppOffset}, {"size", 4096}, {"crc", 99}, {"attributes", 0}},
            {{"id", 3}, {"type", kDepthCmos}, {"version", FileVersion(5, 3, 20)}, {"offset", kDepthOffset}, {"size", 512}, {"crc", 98}, {"attributes", 0}},
            {{"id", 4}, {"type", kIdParams}, {"version", FileVersion(5, 3, 0)}, {"offset", 0x110000}, {"size", 64}, {"crc", 7}, {"attributes", 0x8000}},
        });
        // more files outside the area, up to the size asked for
        for (size_t i = files.size(); i < tableFiles; ++i)
            files.push_back({{"id", i + 1}, {"type", 1}, {"version", 0}, {"offset", 0x200000 + 0x100 * i}, {"size", 16}, {"crc", 0}, {"attributes", 0}});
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
        std::vector<std::string> args = {"--library", LoadedLibrary::Path(), "upgrade", "--yes"};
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
    const char* message; // a part of the one error line
    bool refusal = true; // false: an error found while reading the package, before any plan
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
        HostileCase{"NumFilesZero", [](Package& p) { SetNumFiles(p, "0"); }, nullptr, host::kExitNothingToWrite, "writes no image"},
        HostileCase{"NumFilesNegative", [](Package& p) { SetNumFiles(p, "-1"); }, nullptr, host::kExitNothingToWrite, "writes no image"},
        HostileCase{"NumFilesInLetters", [](Package& p) { SetNumFiles(p, "seven"); }, nullptr, host::kExitNothingToWrite, "writes no image"},
        HostileCase{"ImageOfAnotherVersion", [](Package& p) { p.appVersion = FileVersion(5, 3, 44); }, nullptr,
                    host::kExitWrongTarget, "the twin reports 5.3.44, not the target 5.3.45"},
        HostileCase{"MissingImage", nullptr, [] { std::remove("5.3/Depth.bin"); }, host::kExitRehearsalFailed,
                    "at File3 of 5.3/./Config.001, image \"5.3/Depth.bin\""},
        HostileCase{"CrcMismatch", nullptr, [] { WriteBinaryFile("5.3/Depth.bin", PatternBytes(216, 3)); },
                    host::kExitRehearsalFailed, "status 198651"},
        HostileCase{"ImageIsAFifo", nullptr, [] { std::remove("5.3/App.bin"); ASSERT_TRUE(MakeFifo("5.3/App.bin")); },
                    host::kExitRehearsalFailed, "at File1 of 5.3/./Config.001, image \"5.3/App.bin\"", true, true},
        HostileCase{"ImageIsADirectory", nullptr, [] { std::remove("5.3/App.bin"); MakeDirs("5.3/App.bin"); },
                    host::kExitRehearsalFailed, "image \"5.3/App.bin\""},
        HostileCase{"ImageIsDevZero", nullptr, [] { std::remove("5.3/App.bin"); ASSERT_TRUE(MakeSymlink("/dev/zero", "5.3/App.bin")); },
                    host::kExitRehearsalFailed, "image \"5.3/App.bin\"", true, true},
        HostileCase{"NameWithATrailingSpace", [](Package& p) { SetAppName(p, "Name=App.bin "); }, nullptr,
                    host::kExitRehearsalFailed, "image \"5.3/App.bin \"", true, false, true},
        HostileCase{"NameWithBlanksAroundTheEqualsSign", [](Package& p) { SetAppName(p, "Name = App.bin"); }, nullptr,
                    host::kExitRehearsalFailed, "at File1 of 5.3/./Config.001: the library logged \"Reading name of the file",
                    true, false, true},
        HostileCase{"KeyInLowercase", [](Package& p) { SetAppName(p, "name=App.bin"); }, nullptr,
                    host::kExitRehearsalFailed, "at File1 of 5.3/./Config.001: the library logged \"Reading name of the file",
                    true, false, true},
        HostileCase{"TableWithoutRoomForTheMarker", [](Package& p) { p.tableFiles = 100; }, nullptr,
                    host::kExitNoMarkerRoom, "holds 100 files"},
        HostileCase{"ImageLargerThanTheFlash",
                    nullptr, [] { WriteBinaryFile("5.3/Depth.bin", HeaderedImage(kDepthCmos, FileVersion(5, 3, 45), sim::kDefaultFlashSize, kDepthCrc)); },
                    host::kExitRehearsalFailed, "at File3 of 5.3/./Config.001, image \"5.3/Depth.bin\""},
        HostileCase{"LineTooLongForTheIniReader", [](Package& p) { p.config += "; " + std::string(300, 'x') + "\n"; },
                    nullptr, host::kExitConfigUnreadable, "Internal buffer is too small!", false},
        HostileCase{"LogThatCannotBeWritten", nullptr, [] { WriteTextFile("ULog", "a file where the log directory belongs"); },
                    host::kExitLogUnwritable, "the upgrade log cannot be written"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// The plan is shown and carried by --json; a dry run stops there, and the
// real sensor sees nothing but the reads and the shutdown.
TEST_F(SafeUpgradeTest, DryRunShowsThePlanAndWritesNothing)
{
    Package package;
    package.Write();
    const Json before = ReadSensor();

    const ToolRun text = RunTool(Upgrade({"--dry-run"}));
    EXPECT_EQ(text.exitCode, host::kExitDone) << text.err;
    for (const char* part : {"Delete 2 file(s):", "Write 2 image(s):", "Keep 2 file(s):", "App.bin", "Depth.bin",
                             "reports 5.3.45", "Dry run: nothing was written to the sensor."})
        EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
    ExpectSensorUntouched(before);

    const ToolRun json = RunTool(Upgrade({"--dry-run", "--json"}));
    EXPECT_EQ(json.exitCode, host::kExitDone) << json.err;
    const Json plan = ParseJson(json.out)["plan"];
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
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const Json& call) { return call["call"] == "CreateSensor"; }), 2);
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
    EXPECT_EQ(tail, (std::vector<std::string>{"GetProperty FileList", "SetProperty Reset", "Close", "EngineShutdown",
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
    EXPECT_NE(run.err.find(Native("File1 (5.3/App.bin) at 0x40000 has the CRC 0x5678 in the flash, not 0x1234")), std::string::npos)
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
    ExpectSensorUntouched(before);

    ReleaseSensor(holder);
    const ToolRun run = RunTool(Upgrade());
    EXPECT_EQ(run.exitCode, host::kExitDone) << run.err;
    EXPECT_EQ(ReadSensor()["firmware"]["build"], 45);
}

// The package edited while the question waits: what was rehearsed is not
// what would be written, so nothing is.
TEST_F(SafeUpgradeTest, PackageChangedAfterTheRehearsalIsNotWritten)
{
    if (!kToolTerminal)
        GTEST_SKIP() << "needs a terminal of the tool's own (a pty) to answer its question, which Windows has no form of";
    Package package;
    package.Write();
    const Json before = ReadSensor();
    const ToolRun run = RunOnTerminal({"--library", LoadedLibrary::Path(), "upgrade"}, "y\n", "[y/N]", [] {
        std::string config = ReadTextFile("5.3/Config.001");
        Replace(config, "NumFiles=3", "NumFiles=0");
        WriteTextFile("5.3/Config.001", config);
    });
    EXPECT_EQ(run.exitCode, host::kExitPackageChanged) << run.out;
    EXPECT_NE(run.out.find("the configuration 5.3/./Config.001 changed after the rehearsal"), std::string::npos) << run.out;
    ExpectSensorUntouched(before);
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
    // the scratch directory went with the rehearsal
    for (const std::string& name : ListDir("."))
        EXPECT_EQ(name.rfind("quarvel-rehearsal-", 0), std::string::npos) << name;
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
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const Json& call) { return call["call"] == "EngineInit"; }), 2);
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
    sensor["files"].push_back({{"id", 9}, {"type", kUpgradeInProgress}, {"version", 0}, {"offset", 0x3C7C0}, {"size", 8}, {"crc", 1}, {"attributes", 0}});
    WriteTextFile(kSensorFile, sensor.dump(2));

    const ToolRun text = RunTool({"--library", LoadedLibrary::Path(), "check"});
    EXPECT_EQ(text.exitCode, host::kExitDone) << text.err;
    EXPECT_NE(text.out.find("an upload marker is in the flash"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("run quarvel-upgrade upgrade again"), std::string::npos) << text.out;
    const ToolRun json = RunTool({"--library", LoadedLibrary::Path(), "--json", "check"});
    EXPECT_EQ(ParseJson(json.out)["unfinished_upgrade"], true);

    std::remove(kSensorFile);
    package.Write();
    EXPECT_EQ(ParseJson(RunTool({"--library", LoadedLibrary::Path(), "--json", "check"}).out)["unfinished_upgrade"], false);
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
    EXPECT_EQ(run.exitCode, host::kExitDone) << run.err;
    const Json report = ParseJson(run.out);
    EXPECT_EQ(report["exit_code"], host::kExitDone);
    EXPECT_EQ(report["directory"], Native(Dir() + "/pkg\xEF\xBF\xBD\xEF\xBF\xBD"));

    const ToolRun empty = RunTool({"--library", LoadedLibrary::Path(), "-C", "", "check"});
    EXPECT_EQ(empty.exitCode, host::kExitUsage);
    EXPECT_NE(empty.err.find("-C needs a directory"), std::string::npos) << empty.err;
}

// At the question: end of input is no answer, Ctrl-C stops with the sensor
// shut down; nothing is written either way.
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
        GTEST_SKIP() << "needs a terminal of the tool's own (a pty) to type at its question, which Windows has no form of";
    for (const Answer& answer : {Answer{"end of input", "\x04", host::kExitNotConfirmed, "no answer (end of input)"},
                                 Answer{"Ctrl-C", "\x03", host::kExitInterrupted, "stopped on request"}})
    {
        SCOPED_TRACE(answer.name);
        Package package;
        package.Write();
        const Json before = ReadSensor();
        const ToolRun run = RunOnTerminal({"--library", LoadedLibrary::Path(), "upgrade"}, answer.typed, "[y/N]");
        EXPECT_EQ(run.exitCode, answer.exitCode) << run.out;
        EXPECT_NE(run.out.find(answer.message), std::string::npos) << run.out;
        if (answer.exitCode == host::kExitInterrupted)
        {
            EXPECT_NE(run.out.find("stopping after this step ..."), std::string::npos) << "not acknowledged at once\n"
                                                                                       << run.out;
        }
        ExpectSensorUntouched(before);
        std::vector<std::string> calls;
        for (const Json& call : ReadJournal())
            calls.push_back(CallName(call));
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.back(), "EngineShutdown") << "the sensor was not shut down";
        std::remove(kJournal);
    }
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
    EXPECT_NE(help.out.find(host::ExitCodeTable()), std::string::npos) << help.out;
}

} // namespace
