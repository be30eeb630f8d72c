// quarvel-upgrade as a user runs it: a separate process with no terminal,
// judged by its exit code, what it prints, and what it left on the
// simulated sensor (its file, its flashed bytes, the journal of engine calls).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/exit_codes.h"
#include "loaded_library.h"
#include "temp_dir.h"
#include "tool_run.h"
#include "upgrade_fixture.h"
#include "upgrade_logs.h"

namespace
{

using Json = nlohmann::json;

constexpr uint32_t kMarkerOffset = 0x3C7C0; // firmware below 5.3.25
constexpr uint16_t kUpgradeInProgress = 25;

const Json* FileAt(const Json& sensor, uint32_t offset)
{
    for (const Json& file : sensor["files"])
        if (file["offset"] == offset)
            return &file;
    return nullptr;
}

std::string FlashBytesName(uint32_t offset)
{
    char name[32];
    std::snprintf(name, sizeof(name), "sim-sensor.flash/%08x.bin", offset);
    return name;
}

class HostCliTest : public TempDirTest
{
protected:
    static void WritePackage(uint16_t build, const Json& faults = Json::array()) { WriteToolPackage(build, faults); }

    static std::string Library() { return LoadedLibrary::Path(); }
};

// The main job in one command, then a second check of the same sensor by
// the same tool. The demo finds the library beside the tool on its own.
TEST_F(HostCliTest, DemoUpgradesTheSensorAndASecondCheckFindsItUpToDate)
{
    const ToolRun demo = RunTool({"demo", "--dir", "demo"});
    ASSERT_EQ(demo.exitCode, 0) << demo.out << demo.err;
    EXPECT_EQ(demo.err, "");
    EXPECT_NE(demo.out.find("[2/7] File2 ... skipped (function clause)"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("[3/7] File3 DepthCmos_5.3.45.bin ... uploaded"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("[4/7] File4 ... skipped (sensor-specific)"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("[6/7] File6 ... skipped (Dummy)"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("done: 4 entries uploaded, 3 skipped"), std::string::npos) << demo.out;
    // the package's files listed with the system's separator
    EXPECT_NE(demo.out.find(Native("5.3/Config.002")), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find(Native("5.3/Application_5.3.45.bin")), std::string::npos) << demo.out;

    const ToolRun check = RunTool({"--library", Library(), "-C", "demo", "check", "--json"});
    ASSERT_EQ(check.exitCode, 0) << check.out << check.err;
    const Json facts = ParseJson(check.out);
    EXPECT_EQ(facts["firmware"], "5.3.45");
    EXPECT_EQ(facts["supported"], true);
    EXPECT_EQ(facts["up_to_date"], true);
    EXPECT_EQ(facts["target"], "5.3.45");
    EXPECT_EQ(facts["config"], Native("5.3/./Config.001"));
    EXPECT_TRUE(PathExists(facts["log"].get<std::string>()));

    // the flash as the demo's package promises: the marker gone, the
    // algorithm parameters kept, boot and per-sensor files outside the area
    // untouched, every flashed file byte for byte one of the package's images
    const Json sensor = ReadSensor("demo");
    std::vector<std::vector<uint8_t>> images;
    for (const std::string& name : ListDir("demo/5.3"))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0)
            images.push_back(ReadBinaryFile("demo/5.3/" + name));
    size_t flashed = 0;
    bool algorithmParamsKept = false;
    for (const Json& file : sensor["files"])
    {
        const uint32_t offset = file["offset"];
        EXPECT_NE(file["type"], kUpgradeInProgress);
        if (offset < 0x40000 || offset >= 0x100000)
        {
            EXPECT_EQ(file["attributes"], 0x8000) << "outside the area at " << offset;
        }
        if (file["type"] == 12)
            algorithmParamsKept = file["version"] == FileVersion(5, 3, 20);
        if (PathExists("demo/" + FlashBytesName(offset)))
        {
            ++flashed;
            const std::vector<uint8_t> bytes = ReadBinaryFile("demo/" + FlashBytesName(offset));
            EXPECT_NE(std::find(images.begin(), images.end(), bytes), images.end()) << "flashed at " << offset;
        }
    }
    EXPECT_TRUE(algorithmParamsKept);
    EXPECT_EQ(flashed, 4u);
    EXPECT_EQ(images.size(), 4u);
}

// The demo started from the folder that holds the library (on Windows the
// tool's own folder, with its DLL beside it, where people run it from):
// its package is the directory it makes, which the check of the library's
// place judges, not the folder it started in; nothing is written there.
TEST_F(HostCliTest, DemoRunsFromTheFolderThatHoldsTheLibrary)
{
    const std::string folder = std::filesystem::path(Library()).parent_path().string();
    const std::vector<std::string> before = ListDir(folder);
    ChildStreams streams;
    streams.out.path = Dir() + "/demo.out";
    std::filesystem::current_path(folder);
    ChildProcess demo =
        StartProgram({QU_TOOL, "demo", "--dir", Dir() + "/demo"}, streams,
                     {{"TMPDIR", Dir()}, {"TMP", Dir()}, {"TEMP", Dir()}, {"XNEE_SENSOR_FILE", "", true}});
    const ChildExit exit = WaitForChild(demo);
    std::filesystem::current_path(Dir());
    EXPECT_EQ(exit.code, 0) << ReadTextFile("demo.out");
    EXPECT_NE(ReadTextFile("demo.out").find("Demo done: the sensor went from 5.3.20 to 5.3.45"), std::string::npos)
        << ReadTextFile("demo.out");
    EXPECT_EQ(ListDir(folder), before) << "the demo wrote into the folder it started in";
}

// The demo's last line is a command that runs as printed, from anywhere:
// the tool by its path (it need not be on the PATH), the directory and a
// library of the caller's own quoted for the shell where they need it.
TEST_F(HostCliTest, DemoEndsWithACommandThatRunsAsPrinted)
{
    const bool hasShell = ProgramOutput("echo yes") == "yes\n";
    const struct
    {
        const char* name;
        const char* directory;
        const char* libraryCopy; // the library copied there and given with --library; nullptr: the tool's own
    } cases[] = {
        {"plain names, the library the tool finds", "demo", nullptr},
        {"a blank and a quote in both paths", "demo dir's", "its library's copy"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"demo", "--dir", c.directory};
        std::string library;
        if (c.libraryCopy != nullptr)
        {
            MakeDirs(c.libraryCopy);
            library = Dir() + "/" + c.libraryCopy + "/" + std::filesystem::path(Library()).filename().string();
            WriteBinaryFile(library, ReadBinaryFile(Library()));
            args.insert(args.begin(), {"--library", library});
        }
        const ToolRun demo = RunTool(args);
        ASSERT_EQ(demo.exitCode, 0) << demo.out << demo.err;
        const std::vector<std::string> lines = Lines(demo.out);
        ASSERT_FALSE(lines.empty());
        // the command on a line of its own, the last, which runs as pasted whole
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "Check it again with:") << demo.out;
        const std::string command = lines.back();
        EXPECT_NE(command.find(std::filesystem::path(QU_TOOL).filename().string()), std::string::npos) << command;
        EXPECT_EQ(command.find("--library") != std::string::npos, c.libraryCopy != nullptr) << command;
        if (!hasShell)
            continue; // no POSIX shell to type it into
        // typed into the shell from another directory
        const std::string output = ProgramOutput("cd / && " + command + "; echo \"exit $?\"");
        EXPECT_NE(output.find("Up to date          yes"), std::string::npos) << command << "\n" << output;
        EXPECT_NE(output.find("exit 0"), std::string::npos) << command << "\n" << output;
        // the demo's package signed by its throwaway key, which the command trusts
        if (ProgramOutput("command -v minisign >/dev/null && echo yes") == "yes\n")
        {
            EXPECT_NE(output.find("signed by key"), std::string::npos) << command << "\n" << output;
        }
    }
}

// A demo directory that is taken is a usage error; one the user may not
// create is a demo that could not be written. Either way nothing is made.
TEST_F(HostCliTest, DemoDirectoryThatCannotBeUsed)
{
    if (!kHasFileModes)
        GTEST_SKIP() << "a directory the user may not write needs file modes, which Windows has not";
    // as root, the demo runs as another user, for whom a directory of
    // root's is one they may not write; else the directory is read-only
    std::vector<std::string> asUser;
    if (RunsAsSuperuser())
    {
        std::string setpriv = ProgramOutput("command -v setpriv");
        if (OtherUserId() < 0 || setpriv.empty())
            GTEST_SKIP() << "as root, needs a user 'nobody' and setpriv(1) to run as another user";
        setpriv.pop_back();
        const std::string id = std::to_string(OtherUserId());
        asUser = {setpriv, "--reuid", id, "--regid", id, "--clear-groups"};
        ASSERT_TRUE(SetDirectoryMode(Dir(), 0755));
    }
    MakeDirs("taken");
    WriteTextFile("taken/file", "a user's");
    MakeDirs("locked");
    ASSERT_TRUE(SetDirectoryMode("locked", RunsAsSuperuser() ? 0755 : 0555));
    const struct
    {
        const char* name;
        std::string directory;
        int exitCode;
        const char* says;
    } cases[] = {
        {"a directory that holds files", Dir() + "/taken", host::kExitUsage,
         "already exists and is not an empty directory"},
        {"in a directory the user may not write", Dir() + "/locked/demo", host::kExitDemoSetup,
         "cannot create the demo directory"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = asUser;
        for (const std::string& arg : {std::string(QU_TOOL), std::string("--library"), Library(), std::string("demo"),
                                       std::string("--dir"), c.directory})
            args.push_back(arg);
        ChildStreams streams;
        streams.out.path = "demo.out";
        streams.out.truncate = true;
        streams.err.path = "demo.err";
        streams.err.truncate = true;
        ChildProcess demo = StartProgram(args, streams, {{"XNEE_SENSOR_FILE", "", true}});
        ASSERT_GT(demo.id, 0);
        EXPECT_EQ(WaitForChild(demo).code, c.exitCode) << ReadTextFile("demo.err");
        EXPECT_NE(ReadTextFile("demo.err").find(c.says), std::string::npos) << ReadTextFile("demo.err");
        EXPECT_NE(ReadTextFile("demo.err").find(c.directory), std::string::npos) << ReadTextFile("demo.err");
    }
    EXPECT_EQ(ListDir("taken"), std::vector<std::string>{"file"});
    EXPECT_TRUE(ListDir("locked").empty());
    ASSERT_TRUE(SetDirectoryMode("locked", 0755));
}

// The commands that only read the sensor never reset it: no Shutdown of the
// library (its reset reboots the sensor), the sensor closed by the unload,
// so that it can be opened again at once.
TEST_F(HostCliTest, ReadOnlyCommandsDoNotResetTheSensor)
{
    for (const char* command : {"check", "info", "verify"})
    {
        SCOPED_TRACE(command);
        ClearDirectory(".");
        WriteToolPackage(20);
        const ToolRun run = RunTool({"--library", Library(), command});
        EXPECT_NE(run.exitCode, host::kExitNoSensor) << run.out << run.err;
        std::vector<std::string> calls;
        for (const auto& call : ReadJournal())
            calls.push_back(CallName(call));
        EXPECT_NE(std::find(calls.begin(), calls.end(), "GetProperty Version"), calls.end())
            << ::testing::PrintToString(calls);
        EXPECT_EQ(std::find(calls.begin(), calls.end(), "SetProperty Reset"), calls.end())
            << ::testing::PrintToString(calls);
        const std::string log = ReadTextFile(UpgradeLogFiles().at(0));
        EXPECT_EQ(log.find("Shutdown.."), std::string::npos) << log;
        // the sensor is free again: a second command connects
        EXPECT_NE(RunTool({"--library", Library(), command}).exitCode, host::kExitNoSensor);
    }
}

// A library copied without its engine, used by a tool copied without the
// simulated one: the error says where the engine is looked for and what to
// do, with exit 8.
TEST_F(HostCliTest, AnEngineMissingBesideACopiedLibraryIsToldWhereItIsLookedFor)
{
    if (ProgramOutput("echo yes") != "yes\n" || !kHasFileModes)
        GTEST_SKIP() << "a tool copied alone runs only where its libraries are the system's (a POSIX shell)";
    MakeDirs("alone/bin");
    MakeDirs("alone/lib");
    const std::string tool = Dir() + "/alone/bin/" + std::filesystem::path(QU_TOOL).filename().string();
    const std::string library = Dir() + "/alone/lib/" + std::filesystem::path(Library()).filename().string();
    WriteBinaryFile(tool, ReadBinaryFile(QU_TOOL));
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    WriteBinaryFile(library, ReadBinaryFile(Library()));
    // the links to OpenNI that a build lays beside the library (i386's, into
    // its sysroot), which the tool's own run path reaches; no engine
    const std::filesystem::path built = std::filesystem::path(Library()).parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(built))
        if (entry.is_symlink() && entry.path().filename().string().rfind("libOpenNI", 0) == 0)
            std::filesystem::create_symlink(std::filesystem::read_symlink(entry.path()),
                                            Dir() + "/alone/lib/" + entry.path().filename().string());
    // the package beside the copy: no library is loaded from below a package
    MakeDirs("pkg");
    std::filesystem::current_path("pkg");
    WriteToolPackage(20);
    const std::string output = ProgramOutput("'" + tool + "' --library '" + library + "' check 2>&1; echo \"exit $?\"");
    std::filesystem::current_path(Dir());
    for (const std::string& part :
         {std::string("cannot load the upgrade library ") + library,
          std::string("the device engine ") + QU_ENGINE_FILE_NAME + " is looked for",
          Dir() + "/alone/lib and " + Dir() + "/alone/lib/quarvel-upgrade", std::string("LD_LIBRARY_PATH"),
          std::string("cannot find the simulated engine"),
          std::string("copy the engine beside the library, install the sensor's engine"), std::string("exit 8")})
        EXPECT_NE(output.find(part), std::string::npos) << part << "\n" << output;
}

// Libraries named like the engine and OpenNI, planted in the package
// directory (the tool's current directory), are never loaded in place of
// the real ones. Each is the stub library, which has neither's functions,
// so a load that bound one would fail (a file that is no library at all
// would not do: Wine's loader passes over it and searches on).
TEST_F(HostCliTest, LoadsNoLibraryPlantedInThePackageDirectory)
{
    WritePackage(20);
    const std::vector<uint8_t> stub = ReadBinaryFile(QU_STUB_LIBRARY);
    for (const char* name : {QU_ENGINE_FILE_NAME, QU_OPENNI_FILE_NAME})
        WriteBinaryFile(name, stub);
    const ToolRun check = RunTool({"--library", Library(), "-C", ".", "check"});
    EXPECT_EQ(check.exitCode, host::kExitUpgradeAvailable) << check.out << check.err;
}

#if defined(_WIN32)
// A copy of the library and OpenNI.dll beside an engine of the given bytes
// in the folder named, and check run on that copy of the library in the
// current directory's package.
ToolRun CheckOnEngine(const std::string& folder, const std::vector<uint8_t>& engine)
{
    // beside the package, in a temporary directory of its own: no library
    // is loaded from inside a package
    const std::string beside = MakeTempDirectory();
    const std::string place = beside + "/" + folder;
    std::filesystem::create_directory(place);
    WriteBinaryFile(place + "/quarvel_upgrade.dll", ReadBinaryFile(QU_LIBRARY_PATH));
    WriteBinaryFile(place + "/" + QU_OPENNI_FILE_NAME, ReadBinaryFile(QU_OPENNI_PATH));
    WriteBinaryFile(place + "/" + QU_ENGINE_FILE_NAME, engine);
    const ToolRun run = RunTool({"--library", Native(place + "/quarvel_upgrade.dll"), "check"});
    std::error_code ignored;
    std::filesystem::remove_all(beside, ignored);
    return run;
}

// An engine built by GCC exports GCC's names for the engine's members, none
// of which the library imports (it imports Visual C++'s): Windows refuses to
// load the library beside it, and the tool says so, naming the engine and an
// entry point that it lacks. Nor does the tool put its simulated engine in
// the place of an engine that it found.
TEST_F(HostCliTest, AnEngineOfAnotherCppAbiIsRefusedNamingTheMissingEntryPoint)
{
    WritePackage(20);
    const ToolRun run = CheckOnEngine("gcc-engine", ReadBinaryFile(QU_GCC_ABI_ENGINE_PATH));
    EXPECT_EQ(run.exitCode, host::kExitLibrary) << run.out << run.err;
    std::smatch named;
    const std::regex missing(std::string("gcc-engine\\\\") + QU_ENGINE_FILE_NAME +
                             " lacks the entry point (\\S+) and 12 more that the library imports");
    ASSERT_TRUE(std::regex_search(run.err, named, missing)) << run.err;
    EXPECT_NE(ReadTextFile(QU_ENGINE_DEF).find("  " + named[1].str() + "\n"), std::string::npos)
        << named[1] << " is none of the engine's members";
}

// An engine whose GetProperty is declared without its const exports it as
// QAE where the library imports QBE, and lacks only that one: Wine loads the
// library beside it (its start-up calls no GetProperty) and would end the
// tool at the first connection. The tool refuses it as Windows does, before
// any call, naming the member; the sensor is never opened.
TEST_F(HostCliTest, AnEngineThatLacksOneMemberIsRefusedBeforeItsFirstCall)
{
    WritePackage(20);
    const std::string imported = "?GetProperty@XnVDevice@@QBEIPBD0ABUXnGeneralBuffer@@@Z";
    std::string engine;
    for (uint8_t byte : ReadBinaryFile(QU_ENGINE_PATH))
        engine.push_back(static_cast<char>(byte));
    ASSERT_NE(engine.find(imported), std::string::npos) << "the engine does not export " << imported;
    // the same name but for the member's const, in the export table and the
    // symbols: it sorts where the original did among the exported names
    for (size_t at = engine.find(imported); at != std::string::npos; at = engine.find(imported, at))
        engine.replace(at, imported.size(), "?GetProperty@XnVDevice@@QAEIPBD0ABUXnGeneralBuffer@@@Z");
    const ToolRun run = CheckOnEngine("mutable-engine", std::vector<uint8_t>(engine.begin(), engine.end()));
    EXPECT_EQ(run.exitCode, host::kExitLibrary) << run.out << run.err;
    EXPECT_NE(run.err.find(std::string("mutable-engine\\") + QU_ENGINE_FILE_NAME + " lacks the entry point " +
                           imported + ")"),
              std::string::npos)
        << run.err;
    if (PathExists(kJournal))
    {
        for (const Json& call : ReadJournal())
            EXPECT_NE(CallName(call), "CreateSensor") << "the sensor was opened on an engine that lacks a member";
    }
}
#endif

TEST_F(HostCliTest, UpgradeReportsEveryEntryAndRemovesTheMarkerLast)
{
    WritePackage(20);
    const ToolRun run = RunTool({"--library", Library(), "upgrade", "--allow-unsigned", "--yes", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const Json report = ParseJson(run.out);
    EXPECT_EQ(report["result"], "upgraded");
    EXPECT_EQ(report["exit_code"], 0);
    EXPECT_EQ(report["firmware"], "5.3.20");
    EXPECT_EQ(report["target"], "5.3.45");
    EXPECT_EQ(report["uploaded"], 1);
    EXPECT_EQ(report["skipped"], 1);
    ASSERT_EQ(report["entries"].size(), 2u);
    EXPECT_EQ(report["entries"][0]["result"], "uploaded");
    EXPECT_EQ(report["entries"][1]["result"], "skipped");
    EXPECT_TRUE(report["elapsed_seconds"].is_number());
    EXPECT_TRUE(PathExists(report["log"].get<std::string>()));

    EXPECT_EQ(ReadBinaryFile(FlashBytesName(0x40000)), ReadBinaryFile("5.3/App.bin"));
    EXPECT_FALSE(PathExists(FlashBytesName(kMarkerOffset)));
    EXPECT_EQ(ReadSensor()["firmware"]["build"], 45);
    // the marker first, then the area, the image, and the marker's removal
    EXPECT_EQ(FlashWrites(), (std::vector<std::string>{"SetProperty FlashFile", "SetProperty DeleteFile",
                                                       "SetProperty FlashFile", "SetProperty DeleteFile"}));
}

TEST_F(HostCliTest, AsksOnATerminalBeforeTheFirstFlashWrite)
{
    if (!kToolTerminal)
        GTEST_SKIP() << "needs a terminal of the tool's own (a pty), which Windows has no form of";
    struct
    {
        const char* answer;
        int exitCode;
        bool writes;
    } const cases[] = {{"y\n", 0, true}, {"n\n", 7, false}, {"\n", 7, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string("answer ") + c.answer);
        WritePackage(20);
        std::remove(kJournal);
        const ToolRun run = RunOnTerminal({"--library", Library(), "upgrade", "--allow-unsigned"}, c.answer);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_NE(run.out.find("Upgrade the sensor from 5.3.20 to 5.3.45?"), std::string::npos) << run.out;
        EXPECT_EQ(!FlashWrites().empty(), c.writes) << run.out;
        EXPECT_EQ(ReadSensor()["firmware"]["build"], c.writes ? 45 : 20);
    }
}

struct FailureCase
{
    const char* name;
    const char* property; // of the SetProperty that fails
    int nth;
    const char* where; // what the error line names
    // the call raises an exception (a Visual C++ one on Windows) in place of
    // returning its fault's status: the seam returns XN_STATUS_ERROR for it
    bool raises = false;
};

// The status of the failing call's fault: the one that the tool reports,
// unless the call raises, when the journal still shows this one.
constexpr uint32_t kFaultStatus = 65537;
constexpr uint32_t kRaisingFaultStatus = 65538;

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class HostCliFailureTest : public HostCliTest, public ::testing::WithParamInterface<FailureCase>
{
};

// A failing step ends the run: nothing after it but Shutdown (no
// PostUploadFiles after a failed entry), so the marker stays in flash and
// the sensor keeps its old version.
TEST_P(HostCliFailureTest, StopsKeepsTheMarkerAndNamesTheStatus)
{
    const FailureCase& c = GetParam();
    Json fault = {{"call", "SetProperty"}, {"property", c.property}, {"nth", c.nth}};
    fault["status"] = c.raises ? kRaisingFaultStatus : kFaultStatus;
    if (c.raises)
        fault["exception"] = true;
    WritePackage(20, Json::array({fault}));
    const ToolRun run = RunTool({"--library", Library(), "upgrade", "--allow-unsigned", "--yes", "--json"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const std::vector<std::string> errors = Lines(run.err);
    ASSERT_EQ(errors.size(), 1u) << run.err;
    EXPECT_NE(errors[0].find("status 65537 (Error!)"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.where), std::string::npos) << errors[0];
    const Json report = ParseJson(run.out);
    EXPECT_EQ(report["error"]["status"], 65537);
    EXPECT_EQ(report["error"]["status_text"], "Error!");
    EXPECT_EQ(report["exit_code"], 1);

    const Json sensor = ReadSensor();
    EXPECT_EQ(sensor["firmware"]["build"], 20);
    const Json* marker = FileAt(sensor, kMarkerOffset);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ((*marker)["type"], kUpgradeInProgress);
    EXPECT_TRUE(PathExists(FlashBytesName(kMarkerOffset)));

    const std::vector<Json> journal = ReadJournal();
    size_t failed = 0;
    while (failed < journal.size() && journal[failed]["status"] != fault["status"])
        ++failed;
    ASSERT_LT(failed, journal.size());
    std::vector<std::string> after;
    for (size_t i = failed + 1; i < journal.size(); ++i)
        after.push_back(CallName(journal[i]));
    EXPECT_EQ(after,
              (std::vector<std::string>{"GetProperty FileList", "SetProperty Reset", "Close", "EngineShutdown"}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostCliFailureTest,
    ::testing::Values(FailureCase{"ClearingTheArea", "DeleteFile", 1, "preparing the flash"},
                      FailureCase{"FlashingTheImage", "FlashFile", 2, "File1 (entry 1 of 2)"},
                      FailureCase{"RemovingTheMarker", "DeleteFile", 2, "the upload marker could not be removed"},
                      FailureCase{"FlashingTheImageRaises", "FlashFile", 2, "File1 (entry 1 of 2)", true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

enum class Setup
{
    Package20, // a sensor at 5.3.20 that the package upgrades
    Package30, // a build that no configuration covers
    Package45, // already at the target
    NoSensorFile,
    CorruptSensorFile,
};

struct RefusalCase
{
    const char* name;
    Setup setup;
    std::vector<std::string> args; // after --library, unless the case names its own
    int exitCode;
    const char* error; // part of the one error line; empty: no error line
    bool ownLibrary = false;
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class HostCliRefusalTest : public HostCliTest, public ::testing::WithParamInterface<RefusalCase>
{
};

// Every way of not upgrading: the right exit code, at most one line on
// standard error naming the cause, and not one write to the flash.
TEST_P(HostCliRefusalTest, EndsBeforeAnyFlashWrite)
{
    const RefusalCase& c = GetParam();
    switch (c.setup)
    {
    case Setup::Package20:
        WritePackage(20);
        break;
    case Setup::Package30:
        WritePackage(30);
        break;
    case Setup::Package45:
        WritePackage(45);
        break;
    case Setup::NoSensorFile:
        WritePackage(20);
        std::remove(kSensorFile);
        break;
    case Setup::CorruptSensorFile:
        WritePackage(20);
        WriteTextFile(kSensorFile, "{\"firmware\": {\"major\": 5,");
        break;
    }
    const bool sensorValid = c.setup != Setup::NoSensorFile && c.setup != Setup::CorruptSensorFile;
    const Json before = sensorValid ? ReadSensor() : Json();

    std::vector<std::string> args;
    if (!c.ownLibrary)
        args = {"--library", Library()};
    for (std::string arg : c.args)
        args.push_back(arg == "$STUB" ? std::string(QU_STUB_LIBRARY) : arg);
    const ToolRun run = RunTool(args);

    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    const std::vector<std::string> errors = Lines(run.err);
    if (c.error[0] == '\0')
        EXPECT_TRUE(errors.empty()) << run.err;
    else
    {
        ASSERT_EQ(errors.size(), 1u) << run.err;
        EXPECT_EQ(errors[0].rfind("quarvel-upgrade: ", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    }
    EXPECT_EQ(FlashWrites(), std::vector<std::string>{});
    if (sensorValid)
    {
        const Json after = ReadSensor();
        EXPECT_EQ(after["firmware"], before["firmware"]);
        EXPECT_EQ(after["files"], before["files"]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostCliRefusalTest,
    ::testing::Values(
        RefusalCase{"NoTerminalAndNoYes", Setup::Package20, {"upgrade", "--allow-unsigned"}, 7, "pass --yes"},
        RefusalCase{"NotSupported",
                    Setup::Package30,
                    {"upgrade", "--allow-unsigned", "--yes"},
                    3,
                    "firmware 5.3.30 is not supported"},
        RefusalCase{"AlreadyUpToDate", Setup::Package45, {"upgrade", "--allow-unsigned", "--yes"}, 0, ""},
        RefusalCase{"SensorFileMissing",
                    Setup::NoSensorFile,
                    {"upgrade", "--allow-unsigned", "--yes"},
                    5,
                    "sim-sensor.json does not exist"},
        RefusalCase{"SensorFileCorrupt",
                    Setup::CorruptSensorFile,
                    {"upgrade", "--allow-unsigned", "--yes"},
                    5,
                    "The file is corrupted!"},
        RefusalCase{"DirectoryMissing",
                    Setup::Package20,
                    {"-C", "no-such-dir", "upgrade", "--allow-unsigned", "--yes"},
                    2,
                    "no-such-dir"},
        RefusalCase{
            "UnknownOption", Setup::Package20, {"upgrade", "--allow-unsigned", "--yes", "--force"}, 2, "--force"},
        RefusalCase{"NoCommand", Setup::Package20, {}, 2, "no command given"},
        RefusalCase{"LibraryMissing",
                    Setup::Package20,
                    {"--library", "no-such-lib.so", "upgrade", "--allow-unsigned", "--yes"},
                    8,
                    "no-such-lib.so",
                    true},
        RefusalCase{"ExportMissing",
                    Setup::Package20,
                    {"--library", "$STUB", "upgrade", "--allow-unsigned", "--yes"},
                    8,
                    "lacks the export PostUploadFiles",
                    true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

} // namespace
