// history as a user reads it after each way a run can end: the logs that the
// real library wrote, through the tool, in each outcome (done, failed at an
// entry, stopped by a kill or by Ctrl-C, refused before writing, a check or
// a dry run), read with the tool's run record and again from the logs
// alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/exit_codes.h"
#include "temp_dir.h"
#include "tool_run.h"
#include "upgrade_fixture.h"

namespace
{

using Json = nlohmann::json;

constexpr const char* kRunRecord = "ULog/quarvel-upgrade.runs";
// Each flash write and deletion of the sensor takes this long, so that a
// signal lands inside the step it is aimed at.
constexpr const char* kPaceMs = "400";
constexpr auto kStepLimit = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(5);
// Between the two Ctrl-C of a double one: well inside one paced step.
constexpr auto kBetweenKeys = std::chrono::milliseconds(50);
// The deletions of WriteToolPackage's upgrade: its application in the area
// (the erase), then the upload marker.
constexpr int kEraseDeletion = 1;
constexpr int kMarkerDeletion = 2;
// A row whose exit code is not pinned (the rule for a double Ctrl-C at the
// erase is the stop guard's).
constexpr int kAnyExit = -2;
const Json kAnyRecordedExit = "any";

std::vector<std::string> Tool(std::vector<std::string> args)
{
    args.insert(args.begin(), {"--library", LoadedLibrary::Path()});
    return args;
}

// True once the engine's journal shows the nth "DeleteFile" begun.
bool DeletionBegun(int nth)
{
    int seen = 0;
    for (const std::string& line : Lines(ReadTextFile(kJournal)))
    {
        const Json call = Json::parse(line, nullptr, false);
        if (!call.is_discarded() && call.value("intent", false) && call.value("property", "") == "DeleteFile")
            ++seen;
    }
    return seen >= nth;
}

// A paced upgrade --yes, with what is done to it once its nth deletion has
// begun; its exit code.
int UpgradeAndAtDeletion(int nth, const std::function<void(const ChildProcess&)>& act)
{
    ToolProcess tool =
        StartTool(Tool({"upgrade", "--allow-unsigned", "--yes"}), "run.out", {{"XNEE_DELAY_MS", kPaceMs}});
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    while (!DeletionBegun(nth) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPoll);
    EXPECT_TRUE(DeletionBegun(nth)) << "the deletion was not reached\n" << ReadTextFile("run.out");
    act(tool.process);
    return WaitTool(tool);
}

// Ctrl-C as a user presses it again and again: the stop guard's rule says
// which press ends the tool at once (while the flash is written, a later one
// than before it); after that one the others reach a process that has ended.
void CtrlC(const ChildProcess& tool, int times)
{
    EXPECT_TRUE(InterruptProcess(tool));
    for (int i = 1; i < times; ++i)
    {
        std::this_thread::sleep_for(kBetweenKeys);
        InterruptProcess(tool);
    }
}

void CtrlCTwice(const ChildProcess& tool)
{
    CtrlC(tool, 2);
}

// enough to end the tool at once whatever the step
void CtrlCUntilItEnds(const ChildProcess& tool)
{
    CtrlC(tool, 3);
}

// The newest run that history lists, as its --json report gives it.
Json NewestRun()
{
    const ToolRun history = RunTool({"history", "--json"});
    EXPECT_EQ(history.exitCode, host::kExitDone) << history.err;
    const Json runs = ParseJson(history.out)["runs"];
    return runs.empty() ? Json::object() : runs[0];
}

class HostHistoryTest : public TempDirTest
{
};

struct Told
{
    const char* outcome;
    const char* detail; // a part of it; "" for none
};

struct HistoryRow
{
    const char* name;
    Json faults;
    std::function<int()> run; // in a package at 5.3.20; its exit code
    int exitCode;
    Told recorded;
    Json recordedExit; // the exit code that history takes from the record; kAnyRecordedExit: not pinned
    Told logsAlone;
    bool signals = false; // needs InterruptProcess
};

// The outcome of a run in --json is one of a fixed set, its text's first
// words, and the entry stands in a key of its own.
void ExpectOutcomeForScripts(const Json& run)
{
    const std::string text = run["outcome_text"];
    const struct
    {
        const char* text;
        const char* outcome;
    } kinds[] = {{"done", "done"},       {"failed", "failed"},        {"stopped", "stopped"},
                 {"refused", "refused"}, {"no write", "no_write"},    {"not verified", "not_verified"},
                 {"running", "running"}, {"unreadable", "unreadable"}};
    const auto kind =
        std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return text.rfind(k.text, 0) == 0; });
    ASSERT_NE(kind, std::end(kinds)) << run.dump(2);
    EXPECT_EQ(run["outcome"], kind->outcome) << run.dump(2);
    const size_t entry = text.find("entry ");
    EXPECT_EQ(run["entry"], entry == std::string::npos ? Json(nullptr) : Json(std::stoi(text.substr(entry + 6))))
        << run.dump(2);
}

// Each outcome told apart, with the run record and without it: the record
// gives refusals their code and reason and tells a dry run from a check;
// the logs alone still tell done, failed (with the step's true status) and
// stopped, and never take a path or a flag of the log for a status.
TEST_F(HostHistoryTest, TellsEachOutcomeWithTheRunRecordAndFromTheLogsAlone)
{
    const Json flashFails =
        Json::array({{{"call", "SetProperty"}, {"property", "FlashFile"}, {"nth", 2}, {"status", 65537}}});
    const char* const noWrite = "a check, info, verify, a dry run, or an upgrade refused before writing";
    const std::vector<HistoryRow> rows = {
        {"done",
         Json::array(),
         [] {
             return RunTool(Tool({"upgrade", "--allow-unsigned", "--yes"})).exitCode;
         },
         host::kExitDone,
         {"done", ""},
         0,
         {"done", ""}},
        {"failed at its first entry",
         flashFails,
         [] {
             return RunTool(Tool({"upgrade", "--allow-unsigned", "--yes"})).exitCode;
         },
         host::kExitUpgradeFailed,
         {"failed at entry 1", "status 65537 (Error!)"},
         1,
         {"failed at entry 1", "status 65537 (Error!)"}},
        {"killed at the paced erase",
         Json::array(),
         [] { return UpgradeAndAtDeletion(kEraseDeletion, [](const ChildProcess& tool) { KillProcess(tool); }); },
         kAnyExit,
         {"stopped", "while preparing the flash, ended from outside: the run record has no end"},
         nullptr,
         {"stopped", "while preparing the flash, ended from outside: the log ends without the library's shutdown"}},
        {"Ctrl-C twice at the paced erase",
         Json::array(),
         [] { return UpgradeAndAtDeletion(kEraseDeletion, CtrlCTwice); },
         kAnyExit,
         {"stopped", ""},
         kAnyRecordedExit,
         {"stopped", ""},
         true},
        {"Ctrl-C until it ends at once, during the marker's removal",
         Json::array(),
         [] { return UpgradeAndAtDeletion(kMarkerDeletion, CtrlCUntilItEnds); },
         host::kExitInterrupted,
         {"stopped", "while removing the upload marker, ended from outside"},
         nullptr,
         {"stopped", "while removing the upload marker, ended from outside"},
         true},
        {"refused by its rehearsal",
         Json::array(),
         [] {
             WriteTextFile("5.3/App.bin", "not the configured image");
             return RunTool(Tool({"upgrade", "--allow-unsigned", "--yes"})).exitCode;
         },
         host::kExitRehearsalFailed,
         {"refused", "exit 10: refusing to upgrade: the rehearsal on a simulated twin"},
         10,
         {"no write", noWrite}},
        {"not confirmed",
         Json::array(),
         [] {
             return RunTool(Tool({"upgrade", "--allow-unsigned"})).exitCode;
         },
         host::kExitNotConfirmed,
         {"refused", "exit 7: not upgrading without confirmation"},
         7,
         {"no write", noWrite}},
        {"a dry run",
         Json::array(),
         [] {
             return RunTool(Tool({"upgrade", "--allow-unsigned", "--dry-run"})).exitCode;
         },
         host::kExitDone,
         {"no write", "a dry run"},
         0,
         {"no write", noWrite}},
        {"a check after a dry run",
         Json::array(),
         [] {
             RunTool(Tool({"upgrade", "--allow-unsigned", "--dry-run"}));
             return RunTool(Tool({"check"})).exitCode;
         },
         host::kExitUpgradeAvailable,
         {"no write", "a check, info or verify (no upgrade in the tool's run record wrote this log)"},
         nullptr,
         {"no write", noWrite}},
        {"a verify after a dry run",
         Json::array(),
         [] {
             RunTool(Tool({"upgrade", "--allow-unsigned", "--dry-run"}));
             return RunTool(Tool({"verify"})).exitCode;
         },
         host::kExitNotVerified,
         {"no write", "a check, info or verify (no upgrade in the tool's run record wrote this log)"},
         nullptr,
         {"no write", noWrite}},
    };
    for (const HistoryRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        if (row.signals && !kCanInterruptProcess)
        {
            std::cout << "[ dropped  ] " << row.name << ": no Ctrl-C can be sent to a child here" << std::endl;
            continue;
        }
        ClearDirectory(".");
        WriteToolPackage(20, row.faults);
        const int exitCode = row.run();
        if (row.exitCode != kAnyExit)
        {
            EXPECT_EQ(exitCode, row.exitCode) << ReadTextFile("run.out");
        }

        const Json recorded = NewestRun();
        EXPECT_EQ(recorded["outcome_text"], row.recorded.outcome) << recorded.dump(2);
        ExpectOutcomeForScripts(recorded);
        EXPECT_NE(recorded["detail"].dump().find(row.recorded.detail), std::string::npos) << recorded.dump(2);
        if (row.recordedExit != kAnyRecordedExit)
        {
            EXPECT_EQ(recorded["exit_code"], row.recordedExit) << recorded.dump(2);
        }
        EXPECT_EQ(recorded["firmware"], "5.3.20");
        EXPECT_EQ(recorded["target"], "5.3.45");

        ASSERT_EQ(std::remove(kRunRecord), 0) << "no run record";
        const Json alone = NewestRun();
        EXPECT_EQ(alone["outcome_text"], row.logsAlone.outcome) << alone.dump(2);
        ExpectOutcomeForScripts(alone);
        EXPECT_NE(alone["detail"].dump().find(row.logsAlone.detail), std::string::npos) << alone.dump(2);
        EXPECT_EQ(alone["recorded"], false);
        // a stop is no failure: it has no status, made up or not
        if (std::string(row.logsAlone.outcome) == "stopped")
        {
            EXPECT_EQ(alone["detail"].dump().find("status"), std::string::npos) << alone.dump(2);
        }
    }
}

// Beside an upgrade that is writing, history says that it is running, not
// that it stopped, and check says first what it can't do; once the upgrade
// is killed, history says that it stopped.
TEST_F(HostHistoryTest, BesideAnUpgradeHistorySaysItRunsAndCheckWhyItCantCheck)
{
    if (!kToolNamesLockHolder)
        GTEST_SKIP() << "the package lock's holder can't be told here (a file held open on Windows does not tell)";
    WriteToolPackage(20);
    UpgradeAndAtDeletion(kEraseDeletion, [](const ChildProcess& tool) {
        const ToolRun check = RunTool(Tool({"check"}));
        EXPECT_EQ(check.exitCode, host::kExitPackageBusy);
        EXPECT_EQ(check.err.rfind("quarvel-upgrade: cannot check the sensor now: an upgrade is running in ", 0), 0u)
            << check.err;
        EXPECT_EQ(check.out, "");
        const Json running = NewestRun();
        EXPECT_EQ(running["outcome"], "running") << running.dump(2);
        EXPECT_NE(running["detail"].dump().find("process " + std::to_string(tool.id) + " is running it now"),
                  std::string::npos)
            << running.dump(2);
        const ToolRun text = RunTool({"history"});
        EXPECT_NE(text.out.find("5.3.20 -> 5.3.45  running: process "), std::string::npos) << text.out;
        KillProcess(tool);
    });
    EXPECT_EQ(NewestRun()["outcome"], "stopped");
}

} // namespace
