// The tool on a machine that others share, tried as an outsider would: a
// second command started beside an upgrade, standard streams left closed,
// libraries planted where the tool works, another local user's links in a
// package that root upgrades, one sensor reached through two paths, and
// logs that are not what they seem. The tool runs as a separate process.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "hold_probe.h"
#include "host/exit_codes.h"
#include "host/platform/host_platform.h"
#include "loaded_library.h"
#include "temp_dir.h"
#include "tool_run.h"
#include "upgrade_fixture.h"

namespace
{

using Json = nlohmann::json;

constexpr const char* kPlantedMark = "planted-code-ran";
constexpr int kTargetBuild = 45;

std::string Library()
{
    return LoadedLibrary::Path();
}

std::string FileName(const std::string& path)
{
    return std::filesystem::path(path).filename().string();
}

std::string Absolute(const std::string& path)
{
    return std::filesystem::absolute(path).string();
}

// The absolute path without "." and "..".
std::string Normal(const std::string& path)
{
    return std::filesystem::absolute(path).lexically_normal().string();
}

// The library's log files in a folder, not the tool's run record beside them.
std::vector<std::string> LibraryLogs(const std::string& folder)
{
    std::vector<std::string> names = ListDir(folder);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return name.rfind("quarvel_log_", 0) != 0; }),
                names.end());
    return names;
}

// The one log file in ULog.
std::string OnlyLog(const std::string& dir = ".")
{
    const std::vector<std::string> names = LibraryLogs(dir + "/ULog");
    return names.size() == 1 ? dir + "/ULog/" + names.front() : std::string();
}

// Waits until the journal shows a flash write begun on the real sensor.
bool WaitForFlashWrite(const std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (ReadTextFile(kJournal).find("\"FlashFile\"") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class SharedMachineTest : public TempDirTest
{
};

// ------------------------------------------------ a second command beside it

// A check, info or verify from another terminal while an upgrade writes: refused at
// once, the sensor untouched; and another program's banner appended to the
// upgrade's log file does not make the upgrade lose its own lines.
TEST_F(SharedMachineTest, SecondCommandBesideAnUpgradeIsRefusedAndTheUpgradeFinishes)
{
    WriteToolPackage(20);
    // Each of the upgrade's four flash changes takes 2 s: the three commands,
    // verify with its twin among them, run inside that window also under Wine.
    const ToolProcess upgrade = StartTool({"--library", Library(), "upgrade", "--allow-unsigned", "--yes"},
                                          "upgrade.out", {{"XNEE_DELAY_MS", "2000"}});
    ASSERT_TRUE(WaitForFlashWrite()) << ReadTextFile("upgrade.out");
    const size_t callsBefore = ReadJournal().size();

    for (const char* command : {"check", "info", "verify"})
    {
        SCOPED_TRACE(command);
        const ToolRun second = RunTool({"--library", Library(), command});
        EXPECT_EQ(second.exitCode, host::kExitPackageBusy) << second.err;
        EXPECT_NE(second.err.find("an upgrade is running in " + Native(Dir())), std::string::npos) << second.err;
        if (kToolNamesLockHolder)
        {
            EXPECT_NE(second.err.find("(process " + std::to_string(upgrade.process.id) + ", user "), std::string::npos)
                << second.err;
        }
        EXPECT_NE(second.err.find("nothing was done"), std::string::npos) << second.err;
    }
    // the upgrade still ran when the last of them was refused
    ASSERT_EQ(ReadTextFile("upgrade.out").find("Upgrade to "), std::string::npos)
        << "the upgrade ended before the commands beside it were tried";
    // none opened the engine: the calls since are the upgrade's own
    const std::vector<Json> calls = ReadJournal();
    for (size_t i = callsBefore; i < calls.size(); ++i)
        EXPECT_NE(calls[i]["call"], "EngineInit");

    // what another program of the library writes to the same second's file
    const std::string log = OnlyLog();
    ASSERT_FALSE(log.empty());
    const std::vector<std::string> ours = Lines(ReadTextFile(log));
    ASSERT_GE(ours.size(), 4u);
    std::string foreign;
    for (size_t i = 0; i < 4; ++i)
    {
        std::string line = ours[i];
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        foreign += line + kTextLineEnd;
    }
    AppendToFile(log, foreign);

    EXPECT_EQ(WaitTool(upgrade), host::kExitDone) << ReadTextFile("upgrade.out");
    EXPECT_EQ(ReadSensor()["firmware"]["build"], kTargetBuild);
}

// Another local user takes what they can of the package's lock and keeps
// it: a flock on the package directory (the tool's lock until now), a lock
// on the lock file, a lock whose descriptor waits in a socket's queue after
// its taker ended. Only a user who may write the package can open its lock
// file at all: such a holder blocks, named with its user; whatever a user
// who may only read it does, whatever access list lets them read, blocks
// no run.
class ForeignLockTest : public SharedMachineTest
{
protected:
    void SetUp() override
    {
        SharedMachineTest::SetUp();
        if (!RunsAsSuperuser() || OtherUserId() < 0 || !kCanPlantFifosAndLinks ||
            ProgramOutput("command -v setpriv flock chgrp setfacl >/dev/null && echo yes") != "yes\n")
            GTEST_SKIP() << "needs root, a user 'nobody', setpriv(1), flock(1) and setfacl(1)";
        WriteToolPackage(20);
    }
    void TearDown() override
    {
        LetGo();
        SharedMachineTest::TearDown();
    }

    // The other user's flock on the package directory, held until LetGo:
    // by flock(1) itself, or by the shell script hold, which finds the
    // directory as "$1".
    void HoldAsOtherUser(const std::string& hold = std::string())
    {
        const std::vector<std::string> how = hold.empty()
                                                 ? std::vector<std::string>{"flock", "-o", Dir(), "sleep", "60"}
                                                 : std::vector<std::string>{"/bin/sh", "-c", hold, "hold", Dir()};
        StartAsOtherUser(how);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Held() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(Held()) << "the other user holds no lock";
    }
    // The other user's lock_taker: true once it holds, false when it was refused.
    bool TakeAsOtherUser(const std::string& how, const std::string& path)
    {
        StartAsOtherUser({QU_LOCK_TAKER, how, path});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string said;
        while ((said = ReadTextFile("holder.out")).find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return said == "held\n";
    }
    void StartAsOtherUser(const std::vector<std::string>& how)
    {
        const std::string id = std::to_string(OtherUserId());
        std::string setpriv = ProgramOutput("command -v setpriv");
        if (!setpriv.empty() && setpriv.back() == '\n')
            setpriv.pop_back();
        std::vector<std::string> args = {setpriv, "--reuid", id, "--regid", id, "--clear-groups"};
        args.insert(args.end(), how.begin(), how.end());
        std::remove("holder.out");
        holder_ = StartProgram(args, "holder.out", {});
        ASSERT_GT(holder_.id, 0);
    }
    void LetGo()
    {
        if (holder_.id <= 0)
            return;
        KillProcess(holder_);
        WaitForChild(holder_);
        holder_ = ChildProcess{};
    }
    long Holder() const { return static_cast<long>(holder_.id); }
    bool Held() { return ProgramOutput("flock -n '" + Dir() + "' true || echo held") == "held\n"; }

    ChildProcess holder_;
};

TEST_F(ForeignLockTest, OnlyAWriterOfThePackageCanHoldItsLock)
{
    const std::string lockFile = Dir() + "/quarvel-upgrade.lock";
    struct Case
    {
        const char* name;
        unsigned mode;
        bool holdersGroup;  // the directory's group is the holder's
        bool readingAccess; // an access list lets the holder read the directory
        const char* how;    // lock_taker's way
        bool onLockFile;    // or on the package directory
        bool blocks;
        bool named; // the refusal names the holder's process
    };
    const Case cases[] = {
        {"a reader's flock on the directory", 0755, false, false, "flock", false, false, false},
        {"a reader's flock passed into a socket, its taker gone", 0755, false, false, "passed-flock", false, false,
         false},
        {"a flock by a reader that an access list lets in", 0755, false, true, "flock", false, false, false},
        {"a passed flock by a reader that an access list lets in", 0755, false, true, "passed-flock", false, false,
         false},
        {"a reader's read lock on the lock file", 0755, false, true, "read-lock", true, false, false},
        {"a reader's open file description read lock", 0755, false, true, "ofd-read-lock", true, false, false},
        {"a reader of the group's", 0757, true, false, "write-lock", true, false, false},
        {"a writer of any user", 0777, false, false, "write-lock", true, true, true},
        {"a writer of the group", 0775, true, false, "write-lock", true, true, true},
        {"a writer's open file description lock", 0775, true, false, "ofd-write-lock", true, true, false},
        {"searching without writing", 0756, false, false, "write-lock", true, false, false},
    };
    const std::string id = std::to_string(OtherUserId());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.name << ", " << std::oct << c.mode << (c.holdersGroup ? " group" : ""));
        ASSERT_EQ(ProgramOutput("chgrp " + (c.holdersGroup ? id : std::string("0")) + " '" + Dir() + "' && echo ok"),
                  "ok\n");
        ASSERT_TRUE(SetDirectoryMode(Dir(), c.mode));
        ASSERT_EQ(ProgramOutput(std::string(c.readingAccess ? "setfacl -m u:" + id + ":rx" : "setfacl -b") + " '" +
                                Dir() + "' && echo ok"),
                  "ok\n");
        // a run before makes the lock file, for the package's rights as they
        // are now; a package that another user may write (every user, or
        // the holder's group), as every row's whose holder blocks, is one
        // that a run as root does not trust
        const bool othersWrite = (c.mode & 0002) != 0 || ((c.mode & 0020) != 0 && c.holdersGroup);
        ASSERT_EQ(RunTool({"--library", Library(), "check"}).exitCode,
                  othersWrite ? host::kExitUntrustedPackage : host::kExitUpgradeAvailable);
        const bool held = TakeAsOtherUser(c.how, c.onLockFile ? lockFile : Dir());
        // (where the trust rule refuses the package, no run made a lock file)
        if (!othersWrite)
        {
            EXPECT_EQ(held, c.blocks || !c.onLockFile) << ReadTextFile("holder.out");
        }
        for (const char* command : {"info", "check"})
        {
            SCOPED_TRACE(command);
            const ToolRun run = RunTool({"--library", Library(), command});
            if (c.blocks)
            {
                // a package that another user may write is one that a run as
                // root does not trust: refused before its lock is looked at
                EXPECT_EQ(run.exitCode, host::kExitUntrustedPackage) << run.err;
                EXPECT_NE(run.err.find(Dir() + " (owner root (uid 0)) may be written by "), std::string::npos)
                    << run.err;
            }
            else
            {
                EXPECT_NE(run.exitCode, host::kExitPackageBusy) << run.err;
                EXPECT_EQ(run.err.find("an upgrade is running"), std::string::npos) << run.err;
            }
        }
        LetGo();
    }
    ASSERT_EQ(ProgramOutput("setfacl -b '" + Dir() + "' && echo ok"), "ok\n");
    ASSERT_TRUE(SetDirectoryMode(Dir(), 0755));
    ASSERT_EQ(ProgramOutput("chgrp 0 '" + Dir() + "' && echo ok"), "ok\n");
}

// The simulated sensor's hold, as another user who may only read its lock
// file can take it (a file that an earlier version left open to readers,
// opened before a run sets its mode right): a flock, even one passed into a
// socket's queue by a taker that has ended, is no hold at all, and a read
// lock keeps root out only while its process lives, which the refusal names.
TEST_F(ForeignLockTest, AReaderOfTheSensorsLockFileHoldsItOnlyWhileItsProcessLives)
{
    const std::string lockFile = Dir() + "/sim-sensor.lock";
    const struct
    {
        const char* name;
        const char* how; // lock_taker's way
        bool blocks;
    } cases[] = {
        {"a reader's flock", "flock", false},
        {"a reader's flock passed into a socket, its taker gone", "passed-flock", false},
        {"a reader's read lock", "read-lock", true},
    };
    ASSERT_TRUE(SetDirectoryMode(Dir(), 0755));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ProgramOutput("touch '" + lockFile + "' && chmod 0644 '" + lockFile + "' && echo ok"), "ok\n");
        ASSERT_TRUE(TakeAsOtherUser(c.how, lockFile)) << ReadTextFile("holder.out");
        const ToolRun run = RunTool({"--library", Library(), "check"});
        if (c.blocks)
        {
            EXPECT_EQ(run.exitCode, host::kExitNoSensor) << run.err;
            EXPECT_NE(run.err.find("(process " + std::to_string(Holder()) + ", "), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("user nobody)"), std::string::npos) << run.err;
        }
        else
        {
            EXPECT_EQ(run.exitCode, host::kExitUpgradeAvailable) << run.err;
        }
        LetGo();
        EXPECT_EQ(RunTool({"--library", Library(), "check"}).exitCode, host::kExitUpgradeAvailable)
            << "the hold went with its process";
    }
}

// The lock file, whatever stands at its name: root makes it the package
// owner's, open to no one who may not write the package, and a link, a hard
// link, a FIFO or a file open to others planted there is replaced, never
// followed, written or handed to its planter.
TEST_F(ForeignLockTest, ALockFilePlantedByAnotherUserIsReplacedNotFollowed)
{
    const std::string id = std::to_string(OtherUserId());
    const std::string lockFile = "quarvel-upgrade.lock";
    const std::string victim = Dir() + ".victim";
    // run by sudo for the package's owner, whom the trust rule then trusts:
    // a link out of the package and a file that every user may write are
    // refused by that rule before the lock is taken
    const struct
    {
        const char* name;
        std::string plant; // a shell command run in the package directory
        int code;
    } cases[] = {
        {"none yet", "true", host::kExitUpgradeAvailable},
        {"a link to a root file", "ln -s '" + victim + "' " + lockFile, host::kExitUntrustedPackage},
        {"a hard link to a root file", "ln '" + victim + "' " + lockFile, host::kExitUpgradeAvailable},
        {"a FIFO", "mkfifo " + lockFile, host::kExitUpgradeAvailable},
        {"open to all", "touch " + lockFile + " && chmod 666 " + lockFile, host::kExitUntrustedPackage},
        {"the other user's", "touch " + lockFile + " && chown " + id + " " + lockFile, host::kExitUpgradeAvailable},
    };
    ASSERT_TRUE(GiveToUser(".", OtherUserId()));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteTextFile(victim, "root's own");
        ASSERT_EQ(ProgramOutput("chmod 600 '" + victim + "' && rm -f " + lockFile + " && " + c.plant + " && echo ok"),
                  "ok\n");
        const ToolRun run = RunToolWith({"--library", Library(), "check"}, {{"SUDO_UID", id}});
        EXPECT_EQ(run.exitCode, c.code) << run.err;
        if (c.code == host::kExitUpgradeAvailable)
        {
            EXPECT_EQ(ProgramOutput("stat -c '%F %U %a %h' " + lockFile), "regular empty file nobody 600 1\n");
        }
        EXPECT_EQ(ProgramOutput("stat -c '%U %a' '" + victim + "'"), "root 600\n");
        EXPECT_EQ(ReadTextFile(victim), "root's own");
    }
    std::remove(victim.c_str());
    ASSERT_TRUE(GiveToUser(".", 0));
}

// However the other user holds the lock, it is judged by the processes
// that hold it: the one that took it may have ended while the shell that
// shares its descriptor holds on, and the holder may run a setuid program
// (here a copy of sleep made setuid root), whose effective user is root.
TEST_F(ForeignLockTest, APassedOverLockIsJudgedByWhoeverHoldsIt)
{
    ASSERT_TRUE(SetDirectoryMode(Dir(), 0755));
    const std::string setuidSleep = Dir() + ".setuid-sleep";
    ASSERT_EQ(ProgramOutput("cp \"$(command -v sleep)\" '" + setuidSleep + "' && chmod 4755 '" + setuidSleep +
                            "' && echo ok"),
              "ok\n");
    const struct
    {
        const char* name;
        std::string hold;
    } holds[] = {
        {"the taker gone", "exec 9<\"$1\"; flock 9; exec sleep 60"},
        {"a setuid program", "exec 9<\"$1\"; flock 9; exec '" + setuidSleep + "' 60"},
    };
    for (const auto& hold : holds)
    {
        SCOPED_TRACE(hold.name);
        HoldAsOtherUser(hold.hold);
        const ToolRun run = RunTool({"--library", Library(), "check"});
        EXPECT_NE(run.exitCode, host::kExitPackageBusy) << run.err;
        EXPECT_EQ(run.err.find("an upgrade is running"), std::string::npos) << run.err;
        LetGo();
    }
    std::remove(setuidSleep.c_str());
}

// Passed over, the other user's lock keeps no two runs of root apart: the
// user's own lock does, while the first upgrade writes and after the other
// user let go (the second then takes the directory lock, the first still
// holds its own).
TEST_F(ForeignLockTest, PassedOverLockStillKeepsTheUsersRunsApart)
{
    ASSERT_TRUE(SetDirectoryMode(Dir(), 0755));
    HoldAsOtherUser();
    // Each of the upgrade's four flash changes takes 2 s: the three commands,
    // verify with its twin among them, run inside that window also under Wine.
    const ToolProcess upgrade = StartTool({"--library", Library(), "upgrade", "--allow-unsigned", "--yes"},
                                          "upgrade.out", {{"XNEE_DELAY_MS", "2000"}});
    ASSERT_TRUE(WaitForFlashWrite()) << ReadTextFile("upgrade.out");
    for (const bool released : {false, true})
    {
        SCOPED_TRACE(released ? "after the other user let go" : "while the other user holds");
        if (released)
        {
            LetGo();
        }
        const ToolRun second = RunTool({"--library", Library(), "check"});
        EXPECT_EQ(second.exitCode, host::kExitPackageBusy) << second.err;
        EXPECT_NE(second.err.find("(process " + std::to_string(upgrade.process.id) + ", user root)"), std::string::npos)
            << second.err;
    }
    EXPECT_EQ(WaitTool(upgrade), host::kExitDone) << ReadTextFile("upgrade.out");
    EXPECT_EQ(ReadSensor()["firmware"]["build"], kTargetBuild);
    // the lock file went with the run
    const ToolRun after = RunTool({"--library", Library(), "check"});
    EXPECT_NE(after.exitCode, host::kExitPackageBusy) << after.err;
}

// A run in another pid namespace (a container that shares the package)
// holds the lock: the refusal says that its holder can't be seen from
// there, rather than name a process that does not exist; the lock, a
// process's own, ends with that process, and a run then goes on.
TEST_F(SharedMachineTest, AHolderOutOfSightIsToldAsSuch)
{
    if (!RunsAsSuperuser() || !kCanPlantFifosAndLinks ||
        ProgramOutput("unshare -pf --mount-proc true && echo yes") != "yes\n")
        GTEST_SKIP() << "needs root and unshare(1) to run the tool in another pid namespace";
    WriteToolPackage(20);
    ASSERT_EQ(RunTool({"--library", Library(), "check"}).exitCode, host::kExitUpgradeAvailable);
    ChildProcess holder =
        StartProgram({QU_LOCK_TAKER, "write-lock", Dir() + "/quarvel-upgrade.lock"}, "holder.out", {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadTextFile("holder.out").find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ReadTextFile("holder.out"), "held\n");
    const std::string inside =
        "unshare -pf --mount-proc '" + std::string(QU_TOOL) + "' --library '" + Library() + "' --json check";
    const Json refused = ParseJson(ProgramOutput(inside));
    KillProcess(holder);
    WaitForChild(holder);
    EXPECT_EQ(refused["exit_code"], host::kExitPackageBusy) << refused.dump(2);
    EXPECT_NE(refused.dump().find("by a process that can't be seen from here"), std::string::npos) << refused.dump(2);
    EXPECT_EQ(ParseJson(ProgramOutput(inside))["exit_code"], host::kExitUpgradeAvailable);
}

// ------------------------------------------------------ a killed run's lock

// A tool killed while its rehearsal's child is between its fork and its
// program's start: on a busy machine that child may run on for a while
// after its tool is gone, before the system ends it. It may not even have
// run its first own step yet, and still have every descriptor of the tool.
// The locks went with the tool all the same, the sensor's hold among them:
// a command run at once after the kill is not told that an upgrade is
// running, nor that another program holds the sensor, and an upgrade run
// at once finishes.
TEST_F(SharedMachineTest, ALockGoesWithAKilledToolWhateverItsChildStillHolds)
{
    if (!kCanPlantFifosAndLinks || QU_SANITIZED)
        GTEST_SKIP() << "preloads a library into the tool, which Windows and the sanitizers' runtime have no room for";
    const std::string mark = Dir() + "/child-forked";
    const std::string go = Dir() + "/child-go";
    const struct
    {
        const char* name;
        ToolEnvironment shim; // where the child waits
    } stages[] = {
        {"before its program starts", {{"QU_TEST_CHILD_FORKED", mark}, {"QU_TEST_CHILD_GO", go}}},
        {"right after the fork", {{"QU_TEST_CHILD_HELD", mark}}},
    };
    for (const auto& stage : stages)
        for (const char* again : {"check", "upgrade"})
        {
            SCOPED_TRACE(std::string(stage.name) + ", then " + again);
            ClearDirectory(".");
            WriteToolPackage(20);
            ToolEnvironment environment = stage.shim;
            environment.push_back({"LD_PRELOAD", QU_CHILD_PAUSE_SHIM});
            const ToolProcess upgrade =
                StartTool({"--library", Library(), "upgrade", "--allow-unsigned", "--yes"}, "upgrade.out", environment);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!PathExists(mark) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(PathExists(mark)) << ReadTextFile("upgrade.out");
            // the child that waits right after the fork wrote its id there
            ChildProcess child;
            child.id = std::atol(ReadTextFile(mark).c_str());
            KillProcess(upgrade.process);
            WaitTool(upgrade);

            const ToolRun run =
                RunTool(again == std::string("upgrade")
                            ? std::vector<std::string>{"--library", Library(), again, "--allow-unsigned", "--yes"}
                            : std::vector<std::string>{"--library", Library(), again, "-q"});
            WriteTextFile(go, "");
            KillProcess(child);
            EXPECT_NE(run.exitCode, host::kExitPackageBusy) << run.err;
            EXPECT_NE(run.exitCode, host::kExitNoSensor) << run.err;
            EXPECT_EQ(run.err.find("an upgrade is running"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("holds the sensor"), std::string::npos) << run.err;
            if (again == std::string("upgrade"))
            {
                EXPECT_EQ(run.exitCode, host::kExitDone) << run.out << run.err;
            }
        }
}

// ------------------------------------------- what stands at the lock's name

// What a killed run left at the lock file's name, or what its user put
// there: a leftover file never blocks; a directory is refused as such, with
// what to do, and never taken for a run; a read-only file, or another
// name of a file elsewhere, is set right or refused, never busy, and the
// file elsewhere keeps its bytes. Each refusal's advice, followed, lets the
// next run through.
TEST_F(SharedMachineTest, WhatStandsAtTheLockFilesNameIsJudgedByWhatItIs)
{
    const std::string lockFile = Dir() + "/quarvel-upgrade.lock";
    struct Row
    {
        const char* what;
        std::function<void()> plant;
        int exitCode;
        std::function<void()> remedy;
    };
    const Row rows[] = {
        {"left by a killed run",
         [&] {
             const ToolProcess upgrade = StartTool({"--library", Library(), "upgrade", "--allow-unsigned", "--yes"},
                                                   "upgrade.out", {{"XNEE_DELAY_MS", "2000"}});
             ASSERT_TRUE(WaitForFlashWrite()) << ReadTextFile("upgrade.out");
             KillProcess(upgrade.process);
             WaitTool(upgrade);
             ASSERT_TRUE(PathExists(lockFile));
         },
         host::kExitUnfinishedRun, nullptr},
        {"another name of a file elsewhere",
         [&] {
             WriteTextFile("elsewhere.txt", "kept");
             std::filesystem::create_hard_link("elsewhere.txt", lockFile);
         },
         kToolReplacesAnUnsoundLockFile ? host::kExitUpgradeAvailable : host::kExitUsage,
         [&] {
             EXPECT_EQ(ReadTextFile("elsewhere.txt"), "kept");
             std::filesystem::remove(lockFile);
         }},
        {"a directory", [&] { std::filesystem::create_directory(lockFile); }, host::kExitUsage,
         [&] { std::filesystem::remove(lockFile); }},
        {"a read-only file",
         [&] {
             WriteTextFile(lockFile, "");
             std::filesystem::permissions(lockFile, std::filesystem::perms::owner_read);
         },
         kToolReplacesAnUnsoundLockFile ? host::kExitUpgradeAvailable : host::kExitUsage,
         [&] {
             std::filesystem::permissions(lockFile, std::filesystem::perms::owner_all);
             std::filesystem::remove(lockFile);
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        ClearDirectory(".");
        WriteToolPackage(20);
        row.plant();
        const ToolRun run = RunTool({"--library", Library(), "check"});
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err;
        EXPECT_EQ(run.err.find("an upgrade is running"), std::string::npos) << run.err;
        if (row.exitCode == host::kExitUsage)
        {
            EXPECT_NE(run.err.find(Native(lockFile)), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("remove it, then run again; nothing was done"), std::string::npos) << run.err;
        }
        if (row.remedy)
        {
            row.remedy();
            EXPECT_EQ(RunTool({"--library", Library(), "check"}).exitCode, host::kExitUpgradeAvailable);
        }
    }
}

// A process started while the lock is held, as the rehearsal's child is,
// whatever handles it inherits, does not hold the lock: once its starter
// lets go, the lock is free while that process still runs.
TEST_F(SharedMachineTest, AProcessStartedByTheLocksHolderDoesNotHoldIt)
{
    WriteToolPackage(20);
    bool busy = false;
    long holder = 0;
    std::string error;
    const host::platform::LockHandle lock = host::platform::TakeDirectoryLock(Native(Dir()), busy, holder, error);
    ASSERT_NE(lock, host::platform::kNoLock) << error;
    HoldProbe started(XN_DEVICE_SHARED);
    host::platform::ReleaseDirectoryLock(lock);

    const ToolRun run = RunTool({"--library", Library(), "check"});
    EXPECT_EQ(run.exitCode, host::kExitUpgradeAvailable) << run.err;
    EXPECT_EQ(started.Exit().code, 0);
}

// -------------------------------------------------- closed standard streams

// Started with descriptors 0 to 2 closed, the tool's own output does not
// land in the upgrade log: every line there is one of the library's.
TEST_F(SharedMachineTest, ClosedStandardStreamsKeepTheToolsOutputOutOfTheLog)
{
    if (!kCanCloseStandardStreams)
        GTEST_SKIP() << "a Windows process always has its standard descriptors";
    WriteToolPackage(20);
    ChildStreams streams;
    streams.closed = true;
    ChildProcess tool = StartProgram({QU_TOOL, "--library", Library(), "upgrade", "--allow-unsigned", "--yes"}, streams,
                                     {{"TMPDIR", Dir()}, {"XNEE_JOURNAL", kJournal}});
    ASSERT_NE(tool.id, -1);
    EXPECT_EQ(WaitForChild(tool).code, host::kExitDone);
    EXPECT_EQ(ReadSensor()["firmware"]["build"], kTargetBuild);
    const std::string log = ReadTextFile(OnlyLog());
    EXPECT_EQ(log.find("Rehearsing"), std::string::npos) << log;
    for (const std::string& line : Lines(log))
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 5) << "not a line of the library's: " << line;
}

// ------------------------------------------------------ planted libraries

// A relative --library names the caller's file, whatever -C says, and
// --version names the library that the command loads; a library in the
// package directory itself is never loaded, its code never run.
TEST_F(SharedMachineTest, NoLibraryIsLoadedFromThePackageDirectory)
{
    MakeDirs("pkg");
    {
        // the package, written in its own directory
        const std::string here = Dir();
        std::filesystem::current_path("pkg");
        WriteToolPackage(20);
        std::filesystem::current_path(here);
    }
    const std::string name = FileName(Library());
    WriteBinaryFile("pkg/" + name, ReadBinaryFile(QU_PLANTED_LIBRARY));
    const auto ranNowhere = [] {
        EXPECT_FALSE(PathExists(kPlantedMark)) << "the planted library ran";
        EXPECT_FALSE(PathExists(std::string("pkg/") + kPlantedMark)) << "the planted library ran";
    };

    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string says; // on standard output or error
        bool needsLink;   // the caller's ./NAME is a link to the real library
    };
    const std::string caller = "./" + name;
    const std::string planted = Absolute("pkg/" + name);
    const std::vector<Case> cases = {
        {"relative library with -C",
         {"--library", caller, "-C", "pkg", "check"},
         host::kExitUpgradeAvailable,
         "5.3.20",
         true},
        {"relative library, -C first",
         {"-C", "pkg", "--library", caller, "check"},
         host::kExitUpgradeAvailable,
         "5.3.20",
         true},
        {"--version with both",
         {"--version", "--library", caller, "-C", "pkg"},
         host::kExitDone,
         "upgrade library: " + Native(Dir() + "/" + caller) + " (its 22 exports resolved",
         true},
        {"the package's own library",
         {"--library", planted, "-C", "pkg", "check"},
         host::kExitLibrary,
         "is in the package directory",
         false},
        {"the package's own library, relative",
         {"-C", "pkg", "--library", "pkg/" + name, "upgrade", "--allow-unsigned", "--yes"},
         host::kExitLibrary,
         "is in the package directory",
         false},
        {"--version of the package's own",
         {"--version", "--library", planted, "-C", "pkg"},
         host::kExitDone,
         "not loaded: the upgrade library",
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.needsLink && !kCanPlantFifosAndLinks)
        {
            std::cout << "[ dropped  ] " << c.name << ": no symbolic link to the library can be made here" << std::endl;
            continue;
        }
        std::remove(name.c_str());
        if (c.needsLink)
        {
            ASSERT_TRUE(MakeSymlink(Library(), name));
        }
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
        ranNowhere();
    }
    // nothing reached the sensor from a refused run
    EXPECT_EQ(ReadSensor("pkg")["firmware"]["build"], 20);
}

// No search path of the library, the engine or the tool has an empty entry
// (the loader reads one as the current directory): an engine planted in the
// package is not loaded by a library that has no engine beside it.
TEST_F(SharedMachineTest, NoSearchPathReachesTheWorkingDirectory)
{
    if (!kCanPlantFifosAndLinks)
        GTEST_SKIP() << "a Windows DLL has no search path of its own; the tool's DLL search is tested in host_cli_test";
    for (const std::string& binary : {std::string(QU_LIBRARY_PATH), std::string(QU_ENGINE_PATH), std::string(QU_TOOL)})
    {
        const std::string dynamic = ProgramOutput("readelf -d '" + binary + "'");
        ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << "readelf read nothing of " << binary;
        for (const std::string& line : Lines(dynamic))
        {
            const size_t open = line.find('[');
            if (line.find("PATH)") == std::string::npos || open == std::string::npos)
                continue;
            const std::string paths = line.substr(open + 1, line.rfind(']') - open - 1);
            EXPECT_FALSE(paths.empty() || paths.front() == ':' || paths.back() == ':' ||
                         paths.find("::") != std::string::npos)
                << binary << ": " << line;
        }
    }

    // the library alone in a folder of its own, and the package, the working
    // directory, with an engine planted in it: a working engine (a copy of
    // the simulated one), so that a library bound to it would load at once
    MakeDirs("elsewhere");
    MakeDirs("pkg");
    const std::string copy = Absolute("elsewhere/" + FileName(Library()));
    WriteBinaryFile(copy, ReadBinaryFile(Library()));
    std::filesystem::current_path("pkg");
    WriteToolPackage(20);
    WriteBinaryFile(QU_ENGINE_FILE_NAME, ReadBinaryFile(QU_ENGINE_PATH));
    const ToolRun check = RunTool({"--library", copy, "check"});
    EXPECT_EQ(check.exitCode, host::kExitUpgradeAvailable) << check.out << check.err;
    // the library found no engine of its own, so the tool bound its simulated one
    EXPECT_NE(check.out.find("the simulated one shipped with the tool"), std::string::npos)
        << "the engine planted in the working directory was loaded: " << check.out;
    std::filesystem::current_path(Dir());
}

// ------------------------------------------- another user's links, root runs

struct ForeignLogCase
{
    const char* name;
    bool linkIsTheirs;   // ULog is a link that the other user owns
    bool targetIsTheirs; // the directory it leads to is the other user's
    bool throughTheirs;  // on the way there: a directory of the other user
    bool hopIsTheirs;    // ULog leads through a second link, the other user's
    const char* target;  // of ULog
    bool refused;
};

// Root upgrades a package whose ULog another user linked elsewhere: refused
// before any engine call, nothing written where the link leads. A link out
// of the package that root made to root's own directory is refused too.
TEST_F(SharedMachineTest, RootRefusesALogFolderThatAnotherUserLeads)
{
    if (!RunsAsSuperuser() || OtherUserId() < 0 || !kCanPlantFifosAndLinks)
        GTEST_SKIP() << "needs to run as root on a system with a user 'nobody' and symbolic links";
    const std::vector<ForeignLogCase> cases = {
        {"link of the other user", true, false, false, false, "../outside/logs", true},
        {"root's link to the other user's directory", false, true, false, false, "../outside/logs", true},
        {"root's link through the other user's directory", false, false, true, false, "../outside/logs", true},
        {"root's link through the other user's link", false, false, false, true, "../outside/hop", true},
        {"root's link to the package directory itself", false, false, false, false, ".", true},
        {"root's relative link through the package directory", false, false, false, false, "outside/logs", true},
        // root's own link out of the package too: a run as root follows
        // no link that leaves the package
        {"root's link to root's directory", false, false, false, false, "../outside/logs", true},
    };
    const std::string root = Dir();
    for (const ForeignLogCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // the package in pkg/, the place its log folder may lead to beside it
        const std::string dir = root + "/case" + std::to_string(&c - cases.data());
        MakeDirs(dir + "/pkg");
        MakeDirs(dir + "/outside/logs");
        std::filesystem::current_path(dir + "/pkg");
        WriteToolPackage(20);
        ASSERT_TRUE(MakeSymlink("../outside", "outside"));
        ASSERT_TRUE(MakeSymlink(Normal("../outside/logs"), "../outside/hop"));
        // a target within the package stays relative, as its owner would write it
        const std::string target = c.target;
        ASSERT_TRUE(MakeSymlink(target.rfind("../", 0) == 0 ? Normal(target) : target, "ULog"));
        // the package and its link outside/ are the other user's, as packages are
        ASSERT_TRUE(GiveToUser(".", OtherUserId()));
        ASSERT_TRUE(GiveToUser("outside", OtherUserId()));
        if (c.hopIsTheirs)
        {
            ASSERT_TRUE(GiveToUser("../outside/hop", OtherUserId()));
        }
        if (c.linkIsTheirs)
        {
            ASSERT_TRUE(GiveToUser("ULog", OtherUserId()));
        }
        if (c.targetIsTheirs)
        {
            ASSERT_TRUE(GiveToUser("../outside/logs", OtherUserId()));
        }
        if (c.throughTheirs)
        {
            ASSERT_TRUE(GiveToUser("../outside", OtherUserId()));
        }

        const ToolRun run = RunTool({"--library", Library(), "upgrade", "--allow-unsigned", "--yes"});
        if (c.refused)
        {
            // the package is another user's, and has links out of it: a run
            // as root does not trust it, before it looks at the log folder
            EXPECT_EQ(run.exitCode, host::kExitUntrustedPackage) << run.err;
            EXPECT_NE(run.err.find("a run as root does not trust the package"), std::string::npos) << run.err;
            EXPECT_EQ(ListDir("../outside/logs"), std::vector<std::string>{}) << "root wrote where the link leads";
            EXPECT_EQ(ReadJournal().size(), 0u) << "the engine was opened";
            const ToolRun check = RunTool({"--library", Library(), "check"});
            EXPECT_EQ(check.exitCode, host::kExitUntrustedPackage) << check.err;
        }
        else
        {
            EXPECT_EQ(run.exitCode, host::kExitDone) << run.out << run.err;
            EXPECT_EQ(LibraryLogs("../outside/logs").size(), 1u);
        }
        std::filesystem::current_path(root);
    }
}

// The package's owner swaps ULog for a link to a directory that only root
// may write, once a root upgrade has begun writing to the flash (after the
// tool checked the log folder and the library opened its log). The run keeps
// to the log folder that it checked: nothing is created where the new link
// leads, and the upgrade finishes as rehearsed.
TEST_F(SharedMachineTest, RootKeepsToTheCheckedLogFolderWhenULogIsSwappedMidRun)
{
    if (!RunsAsSuperuser() || OtherUserId() < 0 || !kCanPlantFifosAndLinks)
        GTEST_SKIP() << "needs to run as root on a system with a user 'nobody' and symbolic links";
    const std::string root = Dir();
    MakeDirs(root + "/pkg");
    MakeDirs(root + "/rootonly");
    ASSERT_TRUE(SetDirectoryMode(root + "/rootonly", 0700));
    std::filesystem::current_path(root + "/pkg");
    WriteToolPackage(20);
    MakeDirs("ULog");
    ASSERT_TRUE(GiveToUser(".", OtherUserId()));
    ASSERT_TRUE(GiveToUser("ULog", OtherUserId()));

    // run by sudo for the package's owner, who is trusted and still may
    // swap ULog while the run goes on
    const ToolProcess upgrade =
        StartTool({"--library", Library(), "upgrade", "--allow-unsigned", "--yes"}, "../upgrade.out",
                  {{"XNEE_DELAY_MS", "300"}, {"SUDO_UID", std::to_string(OtherUserId())}});
    ASSERT_TRUE(WaitForFlashWrite()) << ReadTextFile("../upgrade.out");
    // what the package's owner may do in their own directory
    ASSERT_EQ(std::rename("ULog", "ULog.before"), 0);
    ASSERT_TRUE(MakeSymlink(root + "/rootonly", "ULog"));
    ASSERT_TRUE(GiveToUser("ULog", OtherUserId()));

    const int code = WaitTool(upgrade);
    EXPECT_EQ(ListDir(root + "/rootonly"), std::vector<std::string>{}) << "root wrote where the new link leads";
    EXPECT_EQ(code, host::kExitDone) << ReadTextFile("../upgrade.out");
    EXPECT_EQ(ReadSensor()["firmware"]["build"], kTargetBuild);
    std::filesystem::current_path(root);
}

// ULog swapped for a link to a directory that only root may write, at the
// very moment the library opens its log (a preloaded library does it, after
// the tool checked the log folder): on the package of another user, on
// root's own package, and with no ULog before the run. The library's log
// reaches the folder that the run holds, never where the new link leads.
TEST_F(SharedMachineTest, RootsLogIsNotLedElsewhereByASwapAsItOpens)
{
    if (!RunsAsSuperuser() || OtherUserId() < 0 || !kCanPlantFifosAndLinks || QU_SANITIZED)
        GTEST_SKIP() << "needs root, a user 'nobody' and a library preloaded into the tool, which Windows and the "
                        "sanitizers' runtime have no room for";
    const std::string root = Dir();
    const struct
    {
        const char* name;
        bool theirs; // the package and its ULog are the other user's
        bool folder; // ULog is there before the run
    } cases[] = {
        {"another user's package", true, true},
        {"root's own package", false, true},
        {"root's own package, no ULog yet", false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::current_path(root);
        RemoveAll(root + "/pkg");
        RemoveAll(root + "/rootonly");
        MakeDirs(root + "/pkg");
        MakeDirs(root + "/rootonly");
        ASSERT_TRUE(SetDirectoryMode(root + "/rootonly", 0700));
        std::filesystem::current_path(root + "/pkg");
        WriteToolPackage(20);
        if (c.folder)
            MakeDirs("ULog");
        if (c.theirs)
        {
            ASSERT_TRUE(GiveToUser(".", OtherUserId()));
            ASSERT_TRUE(GiveToUser("ULog", OtherUserId()));
        }
        // run by sudo for the package's owner, whom the trust rule then
        // trusts, and who still may swap ULog as the run opens it
        const ToolProcess check = StartTool({"--library", Library(), "check"}, "../check.out",
                                            {{"LD_PRELOAD", QU_ULOG_SWAP_SHIM},
                                             {"QU_TEST_SWAP_ULOG", root + "/pkg/ULog"},
                                             {"QU_TEST_SWAP_TO", root + "/rootonly"},
                                             {"SUDO_UID", std::to_string(OtherUserId())}});
        const int code = WaitTool(check);
        const std::string out = ReadTextFile("../check.out");
        ASSERT_TRUE(std::filesystem::is_symlink("ULog")) << "the swap did not happen: " << out;
        EXPECT_EQ(ListDir(root + "/rootonly"), std::vector<std::string>{}) << "root wrote where the new link leads";
        // the run's log is in the folder that it held, now ULog.before
        EXPECT_EQ(LibraryLogs("ULog.before").size(), 1u) << out;
        EXPECT_NE(code, host::kExitDone) << "a run whose log folder was swapped under it is not done: " << out;
    }
    std::filesystem::current_path(root);
}

// ------------------------------------------------ the tool's run record

// check reads the run record in bounded memory and still tells the run that
// began writing and has no end, whatever lies before it: here 100 MiB of
// zero bytes and a line end, as a file extended but never written leaves.
TEST_F(SharedMachineTest, CheckTellsAnUnfinishedRunAfterAHugeLineInBoundedMemory)
{
    if (!kCanPlantFifosAndLinks || QU_SANITIZED)
        GTEST_SKIP() << "sets a memory limit with ulimit, which Windows and the sanitizers have no room for";
    WriteToolPackage(45);
    MakeDirs("ULog");
    {
        std::FILE* record = std::fopen("ULog/quarvel-upgrade.runs", "wb");
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(std::fseek(record, 100L << 20, SEEK_SET), 0);
        std::fputs("\nbegan\t1-0123456789ab\t2026-12-25T18:00:00Z\tupgrade\t5.3.20\t5.3.45\tULog/gone.log\n", record);
        std::fclose(record);
    }
    const Json unlimited = ParseJson(RunTool({"--library", Library(), "--json", "check"}).out);
    ASSERT_EQ(unlimited["unfinished_upgrade"], true) << unlimited.dump(2);

    const std::string limited =
        "ulimit -d 65536 && exec '" + std::string(QU_TOOL) + "' --library '" + Library() + "' --json check";
    const Json report = ParseJson(ProgramOutput(limited));
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["exit_code"], host::kExitUnfinishedRun);
    EXPECT_EQ(report["unfinished_upgrade"], true) << report.dump(2);
    EXPECT_TRUE(report["unfinished_run"].is_object()) << report.dump(2);
}

// The run record planted as a FIFO by the package's owner: no command may
// wait on it for a reader or a writer that never comes. check ends with its
// report; an upgrade that can't write its record refuses before any write.
// Each run is given 30 s before it is ended.
// At a sensor that reports the target too: "up to date" would hide an
// unfinished upgrade that the record may hold.
TEST_F(SharedMachineTest, ARunRecordThatIsAFifoHangsNoCommand)
{
    if (!kCanPlantFifosAndLinks)
        GTEST_SKIP() << "plants a FIFO and uses timeout(1), which Windows has no form of";
    for (const auto& [build, command] : std::vector<std::pair<uint16_t, const char*>>{
             {20, "check"}, {20, "upgrade --allow-unsigned --yes"}, {45, "upgrade --allow-unsigned --yes"}})
    {
        SCOPED_TRACE(std::string(command) + " at build " + std::to_string(build));
        RemoveAll("ULog");
        WriteToolPackage(build);
        MakeDirs("ULog");
        ASSERT_TRUE(MakeFifo("ULog/quarvel-upgrade.runs"));
        const std::string bounded =
            "timeout -k 5 30 '" + std::string(QU_TOOL) + "' --library '" + Library() + "' --json " + command;
        const Json report = ParseJson(ProgramOutput(bounded));
        ASSERT_TRUE(report.is_object()) << "the tool was ended after 30 s";
        if (std::string(command) != "check")
        {
            EXPECT_EQ(report["exit_code"], host::kExitLogUnwritable) << report.dump(2);
        }
    }
    EXPECT_EQ(FlashWrites(), std::vector<std::string>{});
}

// ------------------------------------------------ what the snapshot takes

// A version directory may hold files that no configuration names, as large
// as its owner likes: a sparse file of 1 GiB costs them nothing. The
// snapshot must not write it out in full into the tool's private directory:
// under a limit of 64 MiB for any one file the dry run still shows its plan.
TEST_F(SharedMachineTest, SnapshotDoesNotCopyOutAHugeFileThatNoConfigurationNames)
{
    if (!kCanPlantFifosAndLinks)
        GTEST_SKIP() << "sets a file size limit with ulimit, which Windows has no form of";
    WriteToolPackage(20);
    {
        std::FILE* unused = std::fopen("5.3/Unused.bin", "wb");
        ASSERT_NE(unused, nullptr);
        ASSERT_EQ(std::fseek(unused, (1L << 30) - 1, SEEK_SET), 0);
        std::fputc(0, unused);
        std::fclose(unused);
    }
    const std::string limited = "ulimit -f 65536 && exec '" + std::string(QU_TOOL) + "' --library '" + Library() +
                                "' --json upgrade --allow-unsigned --dry-run";
    const std::string output = ProgramOutput(limited);
    const Json report = ParseJson(output);
    ASSERT_TRUE(report.is_object()) << "the tool ended without its report: " << output.substr(0, 2000);
    EXPECT_EQ(report["exit_code"], 0) << report.dump(2);
    EXPECT_EQ(report["result"], "dry run");
}

// An image that a configuration names is copied, and one beyond the file
// size limit is refused by name: no signal ends the tool, its scratch
// directory goes, and nothing is written.
TEST_F(SharedMachineTest, SnapshotOfANamedImageBeyondTheFileSizeLimitIsARefusal)
{
    if (!kCanPlantFifosAndLinks)
        GTEST_SKIP() << "sets a file size limit with ulimit, which Windows has no form of";
    WriteToolPackage(20);
    std::filesystem::resize_file("5.3/App.bin", 1ULL << 30);
    const std::string limited = "ulimit -f 65536 && TMPDIR='" + Dir() + "' exec '" + std::string(QU_TOOL) +
                                "' --library '" + Library() + "' --json upgrade --allow-unsigned --yes";
    const std::string output = ProgramOutput(limited);
    const Json report = ParseJson(output);
    ASSERT_TRUE(report.is_object()) << "the tool ended without its report: " << output.substr(0, 2000);
    EXPECT_EQ(report["exit_code"], host::kExitRehearsalFailed) << report.dump(2);
    EXPECT_NE(report.dump().find("5.3/App.bin"), std::string::npos) << report.dump(2);
    ASSERT_TRUE(PathExists(ToolPrivateDirectoryName()));
    EXPECT_EQ(ListDir(ToolPrivateDirectoryName()), std::vector<std::string>{});
    EXPECT_EQ(FlashWrites(), std::vector<std::string>{});
}

// ------------------------------------------------ another pid namespace

// Two packages upgraded by one user, with one temporary folder: the second
// run is started in another pid namespace (a container that shares /tmp),
// where the first run's process id names no process. Its clean-up of stale
// scratch directories must not take the first run's snapshot away while
// that run writes the flash.
TEST_F(SharedMachineTest, ARunInAnotherPidNamespaceLeavesARunningUpgradesSnapshot)
{
    if (!RunsAsSuperuser() || !kCanPlantFifosAndLinks ||
        ProgramOutput("unshare -pf --mount-proc true && echo yes") != "yes\n")
        GTEST_SKIP() << "needs root and unshare(1) to start a run in another pid namespace";
    const std::string root = Dir();
    for (const char* package : {"/a", "/b"})
    {
        MakeDirs(root + package);
        std::filesystem::current_path(root + package);
        WriteToolPackage(20);
    }
    std::filesystem::current_path(root + "/a");
    const ToolProcess upgrade = StartTool({"--library", Library(), "upgrade", "--allow-unsigned", "--yes"}, "../a.out",
                                          {{"XNEE_DELAY_MS", "300"}, {"TMPDIR", root}});
    ASSERT_TRUE(WaitForFlashWrite()) << ReadTextFile("../a.out");
    const std::string second = "cd '" + root + "/b' && TMPDIR='" + root + "' unshare -pf --mount-proc '" +
                               std::string(QU_TOOL) + "' --library '" + Library() +
                               "' --json upgrade --allow-unsigned --dry-run";
    EXPECT_EQ(ParseJson(ProgramOutput(second))["exit_code"], 0);
    EXPECT_EQ(WaitTool(upgrade), host::kExitDone) << ReadTextFile("../a.out");
    EXPECT_EQ(ReadSensor()["firmware"]["build"], kTargetBuild);
    std::filesystem::current_path(root);
}

// ------------------------------------------------ one sensor, two paths

// A second package whose sensor file is a link to the first's: the sensor
// is one, held by whoever holds it through either path, and written as one.
TEST_F(SharedMachineTest, OneSensorThroughTwoPathsIsHeldOnce)
{
    if (!kCanPlantFifosAndLinks)
        GTEST_SKIP() << "no symbolic link can be planted here";
    const std::string root = Dir();
    MakeDirs("a");
    MakeDirs("b");
    std::filesystem::current_path("a");
    WriteToolPackage(20);
    std::filesystem::current_path(root + "/b");
    WriteToolPackage(20);
    ASSERT_EQ(std::remove(kSensorFile), 0);
    ASSERT_TRUE(MakeSymlink("../a/" + std::string(kSensorFile), kSensorFile));

    std::filesystem::current_path(root + "/a");
    const std::string before = ReadTextFile(kSensorFile);
    // a run as root follows no link out of a package: refused, a/ untouched;
    // the rest is run as the packages' owner would run it
    std::function<ToolRun(const std::vector<std::string>&)> run = RunTool;
    if (RunsAsSuperuser() && OtherUserId() >= 0)
    {
        std::filesystem::current_path(root + "/b");
        const ToolRun refused = RunTool({"--library", Library(), "upgrade", "--yes"});
        EXPECT_EQ(refused.exitCode, host::kExitUntrustedPackage) << refused.out << refused.err;
        EXPECT_NE(refused.err.find(kSensorFile + std::string(" (owner root (uid 0)) is a link to ../a/")),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(ReadTextFile(root + "/a/" + kSensorFile), before);
        ASSERT_EQ(ProgramOutput("chown -R " + std::to_string(OtherUserId()) + " '" + root + "' && echo ok"), "ok\n");
        run = [](const std::vector<std::string>& args) { return RunToolAsUser(OtherUserId(), args); };
        std::filesystem::current_path(root + "/a");
    }

    // held through a/: b/'s upgrade is refused and changes nothing
    SensorHolder holder;
    ASSERT_TRUE(HoldSensor(holder));
    std::filesystem::current_path(root + "/b");
    const ToolRun held = run({"--library", Library(), "upgrade", "--allow-unsigned", "--yes"});
    EXPECT_EQ(held.exitCode, host::kExitNoSensor) << held.out << held.err;
    EXPECT_EQ(FlashWrites(), std::vector<std::string>{});
    EXPECT_EQ(ReadTextFile(root + "/a/" + kSensorFile), before);
    ReleaseSensor(holder);

    // free: b/'s upgrade writes the one sensor, and b/ keeps its link
    const ToolRun free = run({"--library", Library(), "upgrade", "--allow-unsigned", "--yes"});
    EXPECT_EQ(free.exitCode, host::kExitDone) << free.out << free.err;
    EXPECT_EQ(ReadSensor(root + "/a")["firmware"]["build"], kTargetBuild);
    EXPECT_TRUE(PathExists(root + "/a/sim-sensor.flash/00040000.bin"));
    EXPECT_FALSE(PathExists("sim-sensor.flash"));
    EXPECT_TRUE(std::filesystem::is_symlink(kSensorFile));
    std::filesystem::current_path(root);
}

// ------------------------------------------------------------- the logs

struct OddLogCase
{
    const char* name;
    std::string banner; // written first
    char fill;          // then this byte, fillBytes times
    size_t fillBytes;
    bool listed; // as a run; otherwise as unreadable
};

// Logs of any size and shape are listed in bounded memory: a file that does
// not begin with the library's banner, or holds a line too long for a log,
// is listed as unreadable; a log of endless blank lines after its banner is
// one run.
TEST_F(SharedMachineTest, HistoryReadsAnyLogInBoundedMemory)
{
    constexpr size_t kHuge = 50u << 20;
    WriteToolPackage(20);
    const ToolRun check = RunTool({"--library", Library(), "check"});
    ASSERT_EQ(check.exitCode, host::kExitUpgradeAvailable) << check.err;
    const std::string realLog = ReadTextFile(OnlyLog());
    const std::vector<std::string> lines = Lines(realLog);
    std::string banner;
    for (size_t i = 0; i < 4 && i < lines.size(); ++i)
        banner += lines[i] + "\n";
    RemoveAll("ULog");
    MakeDirs("ULog");

    const std::vector<OddLogCase> cases = {
        {"blank lines, no banner", "", '\n', kHuge, false},
        {"banner, then blank lines", banner, '\n', kHuge, true},
        {"one line of 50 MiB", "", 'x', kHuge, false},
        {"banner, then one line too long", banner, 'x', 1u << 20, false},
        {"empty", "", '\n', 0, false},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        std::string text = cases[i].banner;
        text.append(cases[i].fillBytes, cases[i].fill);
        char name[64];
        std::snprintf(name, sizeof(name), "ULog/quarvel_log_2026_12_%02zu__10_00_00.log", i + 1);
        WriteTextFile(name, text);
    }

    // at most 64 MiB of data for the tool, where a limit can be set
    const std::string limited = "ulimit -d 65536 && exec '" + std::string(QU_TOOL) + "' --json history";
    const std::string output =
        kCanPlantFifosAndLinks && !QU_SANITIZED ? ProgramOutput(limited) : RunTool({"--json", "history"}).out;
    const Json report = ParseJson(output);
    ASSERT_TRUE(report.is_object()) << output.substr(0, 2000);
    EXPECT_EQ(report["exit_code"], 0);
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        char name[64];
        std::snprintf(name, sizeof(name), "quarvel_log_2026_12_%02zu__10_00_00.log", i + 1);
        size_t found = 0;
        for (const Json& run : report["runs"])
            if (run["log"].get<std::string>().find(name) != std::string::npos)
            {
                ++found;
                EXPECT_EQ(run["outcome"] == "unreadable", !cases[i].listed) << run.dump();
            }
        EXPECT_EQ(found, 1u);
    }
}

} // namespace
