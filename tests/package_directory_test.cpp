// The package directory, checked before the sensor is opened: a directory
// that holds no package, and one that the user can't write (a normal user
// on a root-owned package), are refused with a line that says what is wrong
// and what to do, and are left exactly as they were.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/exit_codes.h"
#include "temp_dir.h"
#include "tool_exit_codes.h"
#include "tool_run.h"
#include "upgrade_fixture.h"

namespace
{

using Json = nlohmann::json;

constexpr const char* kPackage = "pkg";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

std::vector<std::string> Tool(std::vector<std::string> args)
{
    args.insert(args.begin(), {"--library", LoadedLibrary::Path(), "-C", kPackage});
    return args;
}

// What the commands that open the sensor are run as, each time.
const std::vector<std::vector<std::string>> kSensorCommands = {
    {"check", "--engine-log"}, {"info"}, {"verify"}, {"upgrade", "--allow-unsigned", "--yes"}};

class PackageDirectoryTest : public TempDirTest
{
};

// The package directory's entries, below it too.
std::vector<std::string> Entries()
{
    std::vector<std::string> entries;
    std::vector<std::string> pending = {kPackage};
    while (!pending.empty())
    {
        const std::string dir = pending.back();
        pending.pop_back();
        for (const std::string& name : ListDir(dir))
        {
            entries.push_back(dir + "/" + name);
            if (!ListDir(dir + "/" + name).empty())
                pending.push_back(dir + "/" + name);
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A sensor in the package directory, as the demo keeps it: a run that
// reached it would leave its hold's lock file beside it.
void WriteSensorOnly()
{
    MakeDirs(kPackage);
    ASSERT_EQ(chdir(kPackage), 0);
    WriteToolPackage(20);
    RemoveAll("5.3");
    ASSERT_EQ(chdir(".."), 0);
}

// A directory that holds no version directory with its first configuration
// file is no package: check, info, verify and upgrade say so before the
// library is loaded, with the usage code, and leave no ULog/, Log/ (the
// engine's log) or lock file behind. A package passes.
TEST_F(PackageDirectoryTest, NoPackageIsRefusedBeforeConnectingAndLeftAsItWas)
{
    const struct
    {
        const char* name;
        std::vector<std::string> dirs;  // in the package directory
        std::vector<std::string> files; // in the package directory
    } rows[] = {
        {"a sensor alone", {}, {}},
        {"a version directory without its first configuration file", {"5.3"}, {"5.3/Config.002", "5.3/App.bin"}},
        {"directories named unlike a version",
         {"05.3", "5.3.1", "5.x", "256.3"},
         {"05.3/Config.001", "5.3.1/Config.001", "5.x/Config.001", "256.3/Config.001"}},
        {"a file where the version directory belongs", {}, {"5.3"}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        ClearDirectory(".");
        WriteSensorOnly();
        for (const std::string& dir : row.dirs)
            MakeDirs(std::string(kPackage) + "/" + dir);
        for (const std::string& file : row.files)
            WriteTextFile(std::string(kPackage) + "/" + file, "[Versions]\nFWBuildMin=10\n");
        const std::vector<std::string> before = Entries();
        for (const std::vector<std::string>& command : kSensorCommands)
        {
            SCOPED_TRACE(command[0]);
            const ToolRun run = RunTool(Tool(command));
            EXPECT_EQ(run.exitCode, host::kExitUsage) << run.err;
            EXPECT_NE(run.err.find("no package in "), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(std::string(kPackage) + ": no version directory with a Config.NNN"),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(Entries(), before) << "the directory was changed";
        }
        const Json report = ParseJson(RunTool(Tool({"check", "--json"})).out);
        EXPECT_EQ(report["exit_code"], host::kExitUsage);
        EXPECT_NE(report["error"]["message"].get<std::string>().find("no version directory with a Config.NNN"),
                  std::string::npos);
    }

    ClearDirectory(".");
    MakeDirs(kPackage);
    ASSERT_EQ(chdir(kPackage), 0);
    WriteToolPackage(20);
    ASSERT_EQ(chdir(".."), 0);
    const ToolRun check = RunTool(Tool({"check"}));
    EXPECT_EQ(check.exitCode, host::kExitUpgradeAvailable) << check.err;
}

// The tool run as another user (setpriv), in the current directory; its
// output in out.txt here.
ToolRun RunAsUser(long uid, const std::vector<std::string>& args, const std::string& temporary)
{
    std::vector<std::string> all = {kSetpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                    "--clear-groups", QU_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    ChildStreams streams;
    streams.out.path = "out.txt";
    streams.out.truncate = true;
    streams.err.path = "err.txt";
    streams.err.truncate = true;
    ChildProcess child = StartProgram(all, streams,
                                      {{"TMPDIR", temporary},
                                       {"XNEE_JOURNAL", "", true},
                                       {"XNEE_SENSOR_FILE", "", true},
                                       {"XNEE_DELAY_MS", "", true}});
    ToolRun run;
    run.exitCode = WaitForChild(child).code;
    run.out = ReadTextFile("out.txt");
    run.err = ReadTextFile("err.txt");
    RecordToolExit(run.exitCode);
    return run;
}

// A normal user on a package that root owns: the library could not write
// its log there, nor the simulated engine its sensor's hold. check, info,
// verify and upgrade say which directory is not writable and what to do,
// with the code of an unwritable log, before the sensor is opened; nothing
// is made there. The same package given to that user runs.
TEST_F(PackageDirectoryTest, AUserWhoCantWriteThePackageIsToldWhichDirectoryAndWhatToDo)
{
    const long user = OtherUserId();
    if (!RunsAsSuperuser() || user == -1 || !PathExists(kSetpriv))
        GTEST_SKIP() << "needs root, a user other than root and setpriv, to run the tool as that user";
    ASSERT_TRUE(SetDirectoryMode(Dir(), 0755));
    MakeDirs("tmp");
    ASSERT_TRUE(SetDirectoryMode("tmp", 01777));
    const std::string temporary = Dir() + "/tmp";
    if (RunAsUser(user, {"--version"}, temporary).exitCode != host::kExitDone)
        GTEST_SKIP() << "the tool can't be run as user " << user << " here (" << ReadTextFile("err.txt") << ")";

    const std::string package = Dir() + "/" + kPackage;
    const struct
    {
        const char* name;
        bool logFolder; // ULog made (root's) before
        std::string message;
    } rows[] = {
        {"no log folder yet", false,
         package + " is not writable by you; the upgrade log and the sensor's hold are written there; run as its "
                   "owner or as root"},
        {"the log folder root's", true,
         package + "/ULog is not writable by you; the upgrade log is written there; run as its owner or as root"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        RemoveAll(kPackage);
        MakeDirs(kPackage);
        ASSERT_EQ(chdir(kPackage), 0);
        WriteToolPackage(20);
        if (row.logFolder)
            MakeDirs("ULog");
        ASSERT_EQ(chdir(".."), 0);
        const std::vector<std::string> before = Entries();
        for (const std::vector<std::string>& command : kSensorCommands)
        {
            SCOPED_TRACE(command[0]);
            const ToolRun run = RunAsUser(user, Tool(command), temporary);
            EXPECT_EQ(run.exitCode, host::kExitLogUnwritable) << run.err;
            EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
            EXPECT_EQ(Entries(), before) << "the package directory was changed";
        }
    }

    // the log folder the user's, the package root's: the log could be
    // written, but the package's lock file is made in the package itself,
    // which the refusal says before the sensor is opened
    RemoveAll(kPackage);
    MakeDirs(kPackage);
    ASSERT_EQ(chdir(kPackage), 0);
    WriteToolPackage(20);
    MakeDirs("ULog");
    ASSERT_TRUE(GiveToUser("ULog", user));
    ASSERT_EQ(chdir(".."), 0);
    const ToolRun held = RunAsUser(user, Tool({"check"}), temporary);
    EXPECT_EQ(held.exitCode, host::kExitLogUnwritable) << held.err;
    EXPECT_NE(held.err.find(package + " is not writable by you; the package's lock file quarvel-upgrade.lock is made "
                                      "there; run as its owner or as root"),
              std::string::npos)
        << held.err;

    // the package made the user's: the same commands get past the check
    for (const std::string& entry : Entries())
        ASSERT_TRUE(GiveToUser(entry, user)) << entry;
    ASSERT_TRUE(GiveToUser(kPackage, user));
    const ToolRun check = RunAsUser(user, Tool({"check"}), temporary);
    EXPECT_EQ(check.exitCode, host::kExitUpgradeAvailable) << check.err;
    EXPECT_TRUE(PathExists(std::string(kPackage) + "/ULog"));
}

} // namespace
