// The host as a tool people know how to use: info and history, --version,
// every command's options in its help, progress on a terminal and off it,
// and a --json report whose keys stay the same for every outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/command_output.h"
#include "host/exit_codes.h"
#include "temp_dir.h"
#include "tool_run.h"
#include "upgrade_fixture.h"

namespace
{

using Json = nlohmann::json;

class HostCommandsTest : public TempDirTest
{
protected:
    static void WritePackage(uint16_t build = 20, const Json& faults = Json::array())
    {
        WriteToolPackage(build, faults);
    }

    static std::vector<std::string> Tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--library", LoadedLibrary::Path()});
        return args;
    }
};

std::vector<std::string> Keys(const nlohmann::ordered_json& object)
{
    std::vector<std::string> keys;
    for (auto item = object.begin(); item != object.end(); ++item)
        keys.push_back(item.key());
    return keys;
}

// info: the table as the library listed it, the upload marker, the
// configuration, and a map with the upgrade area in brackets.
TEST_F(HostCommandsTest, InfoShowsTheFlashAsTheLibraryListsIt)
{
    WritePackage();
    const ToolRun text = RunTool(Tool({"info"}));
    EXPECT_EQ(text.exitCode, host::kExitDone) << text.err;
    for (const std::string& part : std::vector<std::string>{
             "Firmware version    5.3.20", "Configuration       " + Native("5.3/Config.001"),
             "Target version      5.3.45", "Upload marker       no",
             "Flash files (2):", "1     BOOT_SECTOR            5.3.0    0x0        4096     0x0011  yes",
             "2     APPLICATION            5.3.20   0x40000    8192     0x0063  no",
             "Flash map (the upgrade area in brackets):"})
        EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;

    const ToolRun json = RunTool(Tool({"info", "--json"}));
    const Json report = ParseJson(json.out);
    ASSERT_EQ(report["table"].size(), 2u);
    EXPECT_EQ(report["table"][1]["type_name"], "APPLICATION");
    EXPECT_EQ(report["table"][1]["offset"], 0x40000);
    EXPECT_EQ(report["table"][0]["read_only"], true);
    EXPECT_EQ(report["marker"], false);
    EXPECT_EQ(report["area"], (Json{{"first", 0x40000}, {"end", 0x100000}}));
    // 64 columns of 0x4000 bytes up to the area's end: the boot sector, then the
    // application at the area's start
    EXPECT_EQ(report["flash_map"],
              "0x0 |1" + std::string(15, '.') + "[2" + std::string(47, '.') + "]| 0x100000 (one column: 0x4000 bytes)");
    EXPECT_EQ(FlashWrites(), std::vector<std::string>{}) << "info wrote to the sensor";
}

// history: newest first, with the outcome of each run, and a file that is
// not a log listed as such without ending the listing.
TEST_F(HostCommandsTest, HistoryListsTheRunsNewestFirst)
{
    WritePackage(20,
                 Json::array({{{"call", "SetProperty"}, {"property", "FlashFile"}, {"nth", 2}, {"status", 65537}}}));
    EXPECT_EQ(RunTool(Tool({"upgrade", "--allow-unsigned", "--yes"})).exitCode, host::kExitUpgradeFailed);
    Json sensor = ReadSensor();
    sensor.erase("faults");
    WriteTextFile(kSensorFile, sensor.dump(2));
    EXPECT_EQ(RunTool(Tool({"upgrade", "--allow-unsigned", "--yes"})).exitCode, host::kExitDone);
    WriteTextFile("ULog/quarvel_log_not_a_log.log", "\x01\x02 nothing of a log\n");

    const ToolRun run = RunTool({"history", "--json"});
    EXPECT_EQ(run.exitCode, host::kExitDone) << run.err;
    const Json runs = ParseJson(run.out)["runs"];
    ASSERT_EQ(runs.size(), 3u) << runs.dump(2);
    EXPECT_EQ(runs[0]["outcome"], "done");
    EXPECT_EQ(runs[0]["entry"], nullptr);
    EXPECT_EQ(runs[0]["firmware"], "5.3.20");
    EXPECT_EQ(runs[0]["target"], "5.3.45");
    EXPECT_EQ(runs[0]["uploaded"], 1);
    EXPECT_EQ(runs[0]["skipped"], 1);
    EXPECT_EQ(runs[1]["outcome"], "failed");
    EXPECT_EQ(runs[1]["entry"], 1);
    EXPECT_EQ(runs[1]["outcome_text"], "failed at entry 1");
    EXPECT_EQ(runs[1]["detail"], "status 65537 (Error!)");
    EXPECT_EQ(runs[2]["outcome"], "unreadable");
    EXPECT_NE(runs[2]["log"].get<std::string>().find("quarvel_log_not_a_log.log"), std::string::npos);

    const ToolRun text = RunTool({"history"});
    EXPECT_NE(text.out.find("5.3.20 -> 5.3.45  done  (1 uploaded, 1 skipped)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("failed at entry 1: status 65537 (Error!)"), std::string::npos) << text.out;
}

TEST_F(HostCommandsTest, VersionAndEachCommandsHelp)
{
    for (const char* flag : {"--version", "-V"})
    {
        const ToolRun run = RunTool(Tool({flag}));
        EXPECT_EQ(run.exitCode, host::kExitDone) << flag << run.err;
        EXPECT_EQ(run.out.rfind("quarvel-upgrade " QU_PROJECT_VERSION "\n", 0), 0u) << run.out;
        EXPECT_NE(run.out.find("upgrade library: " + LoadedLibrary::Path()), std::string::npos) << run.out;
    }
    // with --json, the same as a report, before or after the flag
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--json", "--version"}, {"-V", "--json"}})
    {
        const ToolRun run = RunTool(Tool(args));
        EXPECT_EQ(run.exitCode, host::kExitDone) << run.err;
        const Json report = ParseJson(run.out);
        ASSERT_TRUE(report.is_object()) << run.out;
        EXPECT_EQ(report["schema"], host::kReportSchema);
        EXPECT_EQ(report["version"], QU_PROJECT_VERSION);
        EXPECT_EQ(report["library"], LoadedLibrary::Path());
        EXPECT_EQ(report["library_loaded"], true);
        EXPECT_TRUE(report["error"].is_null()) << run.out;
    }
    const Json missing = ParseJson(RunTool({"--library", "/nonexistent/lib.so", "--json", "--version"}).out);
    EXPECT_EQ(missing["library_loaded"], false) << missing.dump(2);
    EXPECT_NE(missing["error"].get<std::string>().find("/nonexistent/lib.so"), std::string::npos) << missing.dump(2);
    struct Help
    {
        const char* command;
        std::vector<const char*> options;
    };
    for (const Help& help :
         {Help{"check",
               {"--library", "-C,--directory", "--serial", "--engine-log", "--json", "-q,--quiet", "--trusted-key"}},
          Help{"info", {"--library", "-C,--directory", "--json", "-q,--quiet"}},
          Help{"upgrade",
               {"--library", "-C,--directory", "--serial", "--json", "-q,--quiet", "-y,--yes", "-n,--dry-run",
                "--allow-unsigned", "--trusted-key"}},
          Help{"verify", {"--library", "-C,--directory", "--serial", "--engine-log", "--json", "-q,--quiet"}},
          Help{"history", {"-C,--directory", "--json", "-q,--quiet"}},
          Help{"demo", {"--library", "--json", "-q,--quiet", "--dir"}}})
    {
        const ToolRun run = RunTool({help.command, "--help"});
        EXPECT_EQ(run.exitCode, 0);
        for (const char* option : help.options)
            EXPECT_NE(run.out.find(option), std::string::npos) << help.command << " --help lacks " << option;
    }
}

// The bash completion asks the tool for its words (completion-words): every
// command of the tool, and for the tool and each command exactly the options
// that its help shows, none missing and none that it does not take.
TEST_F(HostCommandsTest, CompletionKnowsEveryCommandAndOption)
{
    const ToolRun asked = RunTool({"completion-words"});
    ASSERT_EQ(asked.exitCode, 0) << asked.err;
    // by the line's first word: the words after it, an option's value kind cut off
    std::map<std::string, std::set<std::string>> offered;
    for (const std::string& line : Lines(asked.out))
    {
        std::istringstream words(line);
        std::string name, word;
        words >> name;
        while (words >> word)
            offered[name].insert(word.substr(0, word.find('=')));
    }
    const std::string tool = "quarvel-upgrade";
    for (const char* command : {"check", "info", "upgrade", "verify", "history", "demo", "help"})
        EXPECT_EQ(offered[tool].count(command), 1u) << command << " is not completed";
    for (const char* command : {"", "check", "info", "upgrade", "verify", "history", "demo"})
    {
        const std::string name = command[0] == '\0' ? tool : command;
        SCOPED_TRACE(name);
        const ToolRun help = RunTool(command[0] == '\0' ? std::vector<std::string>{"--help"}
                                                        : std::vector<std::string>{command, "--help"});
        std::set<std::string> shown = {"--help"};
        for (const std::string& line : Lines(help.out))
        {
            // "  -C,--directory DIR   work in ..." gives -C and --directory
            if (line.rfind("  -", 0) != 0)
                continue;
            std::string names = line.substr(2, line.find(' ', 2) - 2);
            for (size_t start = 0; start < names.size();)
            {
                const size_t comma = std::min(names.find(',', start), names.size());
                if (names.substr(start, comma - start) != "-h")
                    shown.insert(names.substr(start, comma - start));
                start = comma + 1;
            }
        }
        std::set<std::string> options;
        for (const std::string& word : offered[name])
            if (word[0] == '-')
                options.insert(word);
        EXPECT_EQ(options, shown);
    }
}

// On a terminal a bar that moves by image bytes; without one plain lines and
// no control codes. Each entry keeps its line either way.
TEST_F(HostCommandsTest, ProgressOnATerminalAndOffIt)
{
    WritePackage();
    const ToolRun plain = RunTool(Tool({"upgrade", "--allow-unsigned", "--yes"}));
    EXPECT_EQ(plain.exitCode, host::kExitDone) << plain.err;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << "control codes without a terminal";
    EXPECT_NE(plain.out.find("[1/2] File1 App.bin ... uploaded\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("[2/2] File2 ... skipped (Dummy)\n"), std::string::npos) << plain.out;

    std::remove(kSensorFile);
    RemoveAll("sim-sensor.flash");
    RemoveAll("ULog");
    if (!kToolTerminal)
        GTEST_SKIP()
            << "the bar on a terminal needs a terminal of the tool's own (a pty), which Windows has no form of";
    WritePackage();
    const ToolRun terminal = RunOnTerminal(Tool({"upgrade", "--allow-unsigned", "--yes"}), "");
    EXPECT_EQ(terminal.exitCode, host::kExitDone) << terminal.out;
    EXPECT_NE(terminal.out.find("\r\x1b[K[1/2] File1 App.bin ... uploaded"), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find("[##############################] 100%"), std::string::npos) << terminal.out;
    const std::string bytes = std::to_string(ReadBinaryFile("5.3/App.bin").size()) + " B";
    EXPECT_NE(terminal.out.find("0 B of " + bytes), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find(bytes + " of " + bytes), std::string::npos) << terminal.out;
}

// What a terminal columns wide shows once output was written to it, row by
// row: a character at the last column wraps the next one to a new row, \r
// goes back to the row's start, ESC [ K blanks the rest of the row, other
// control sequences change nothing here. A UTF-8 character takes a column.
std::vector<std::string> Screen(const std::string& output, size_t columns)
{
    std::vector<std::string> rows(1);
    size_t row = 0, column = 0;
    for (size_t i = 0; i < output.size(); ++i)
    {
        const char c = output[i];
        if (c == '\x1b' && i + 1 < output.size() && output[i + 1] == '[')
        {
            size_t end = i + 2;
            while (end < output.size() && !std::isalpha(static_cast<unsigned char>(output[end])))
                ++end;
            if (end < output.size() && output[end] == 'K' && rows[row].size() > column)
                rows[row].resize(column);
            i = end;
        }
        else if (c == '\r')
            column = 0;
        else if (c == '\n')
        {
            if (++row == rows.size())
                rows.emplace_back();
        }
        else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && static_cast<unsigned char>(c) >= ' ')
        {
            if (column == columns)
            {
                column = 0;
                if (++row == rows.size())
                    rows.emplace_back();
            }
            if (rows[row].size() <= column)
                rows[row].resize(column + 1, ' ');
            rows[row][column++] = c;
        }
    }
    return rows;
}

// The texts that the terminal showed one after the other: the output cut at
// each line end and each return to the line's start, control sequences out.
std::vector<std::string> Drawn(const std::string& output)
{
    std::vector<std::string> drawn(1);
    for (size_t i = 0; i < output.size(); ++i)
    {
        if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[')
        {
            while (i < output.size() && !std::isalpha(static_cast<unsigned char>(output[i])))
                ++i;
        }
        else if (output[i] == '\r' || output[i] == '\n')
            drawn.emplace_back();
        else
            drawn.back() += output[i];
    }
    return drawn;
}

bool IsBar(const std::string& text)
{
    static const std::regex bar(R"(\[[#.]{5,}\])");
    return std::regex_search(text, bar);
}

size_t RowsStartingWith(const std::vector<std::string>& rows, const std::string& start)
{
    return static_cast<size_t>(
        std::count_if(rows.begin(), rows.end(), [&](const std::string& row) { return row.rfind(start, 0) == 0; }));
}

// On a terminal of 80 and of 40 columns, and one resized from 80 to 40
// during the upload: the bar and the flash's preparation are redrawn in
// place, never wider than the terminal, so the screen keeps one line of each
// step and no stale bar; the preparation shows its time ticking, and the
// first image, before any rate is measured, the time it has run rather than
// an estimate. On 80 columns every line fits, the plan's included.
TEST_F(HostCommandsTest, ProgressFitsTheTerminal)
{
    if (!kToolTerminal)
        GTEST_SKIP() << "needs a terminal of the tool's own (a pty), which Windows has no form of";
    const ToolEnvironment paced = {{"XNEE_DELAY_MS", "400"}};
    const struct
    {
        const char* name;
        int columns;
        int resizedTo; // once the first entry began; 0: never
    } cases[] = {
        {"80 columns", 80, 0},
        {"40 columns", 40, 0},
        {"resized from 80 to 40", 80, 40},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        WritePackage();
        std::vector<TerminalStep> steps;
        if (c.resizedTo > 0)
            steps.push_back({"[1/2]", "", c.resizedTo, nullptr});
        const ToolRun run = RunOnTerminalSteps(Tool({"upgrade", "--allow-unsigned", "--yes"}), steps, c.columns, paced);
        ASSERT_EQ(run.exitCode, host::kExitDone) << run.out;
        const size_t width = static_cast<size_t>(c.resizedTo > 0 ? c.resizedTo : c.columns);

        // what the terminal shows at the end: no bar left behind, one line of
        // each step (the screen's width when it was drawn; after a resize the
        // rows drawn before it are as they were)
        const std::vector<std::string> screen = Screen(run.out, static_cast<size_t>(c.columns));
        if (c.resizedTo == 0)
        {
            EXPECT_EQ(std::count_if(screen.begin(), screen.end(), IsBar), 0) << run.out;
            EXPECT_EQ(RowsStartingWith(screen, "Preparing the flash"), 1u) << run.out;
            EXPECT_EQ(RowsStartingWith(screen, "[1/2]"), 1u) << run.out;
            EXPECT_EQ(RowsStartingWith(screen, "[2/2]"), 1u) << run.out;
        }

        const std::vector<std::string> drawn = Drawn(run.out);
        const std::string cwd = Dir();
        bool entryKept = false, ticked = false, timedFirstImage = false;
        for (const std::string& text : drawn)
        {
            // the log's line names a path as long as the test's directory
            if (c.columns == 80 && c.resizedTo == 0 && text.find(cwd) == std::string::npos)
            {
                EXPECT_LE(text.size(), 80u) << text;
            }
            if (IsBar(text) || (text.rfind("Preparing the flash", 0) == 0 && text.find("done") == std::string::npos))
            {
                // before the resize only the terminal's first width binds
                EXPECT_LT(text.size(), entryKept ? width : static_cast<size_t>(c.columns)) << text;
            }
            if (text.rfind("Preparing the flash", 0) == 0 && text.find(" s") != std::string::npos &&
                text.find("done") == std::string::npos)
                ticked = true;
            if (IsBar(text) && !entryKept)
            {
                EXPECT_EQ(text.find(" left"), std::string::npos) << "an estimate before a rate was measured: " << text;
                timedFirstImage = timedFirstImage || text.find(" so far") != std::string::npos;
            }
            entryKept = entryKept || text == "[1/2] File1 App.bin ... uploaded";
        }
        EXPECT_TRUE(entryKept) << run.out;
        EXPECT_TRUE(ticked) << "the preparation showed no time\n" << run.out;
        EXPECT_TRUE(timedFirstImage) << "the first image showed no time\n" << run.out;
        EXPECT_NE(run.out.find("clearing the upgrade area ... done ("), std::string::npos) << run.out;
    }

    // a dumb terminal gets plain lines
    ClearDirectory(".");
    WritePackage();
    const ToolRun dumb = RunOnTerminalSteps(Tool({"upgrade", "--allow-unsigned", "--yes"}), {}, 80, {{"TERM", "dumb"}});
    EXPECT_EQ(dumb.exitCode, host::kExitDone) << dumb.out;
    EXPECT_EQ(dumb.out.find('\x1b'), std::string::npos) << dumb.out;
    EXPECT_NE(dumb.out.find("\n[1/2] File1 App.bin ... uploaded\r\n"), std::string::npos) << dumb.out;
}

// The keys of each command's report are the same, in the same order, for
// every way the command can end.
TEST_F(HostCommandsTest, JsonKeysAreTheSameForEveryOutcome)
{
    // the tool's run record with a run that began writing and has no end
    const auto PlantUnfinishedRun = [](const std::string& to) {
        MakeDirs("ULog");
        WriteTextFile("ULog/quarvel-upgrade.runs",
                      "began\t1-00\t2026-12-25T18:00:00Z\tupgrade\t5.3.20\t" + to + "\tULog/old.log\n");
    };
    const std::vector<std::string> session = {"schema",      "command",    "library",  "directory",
                                              "server_busy", "connected",  "firmware", "config_located",
                                              "supported",   "up_to_date", "target",   "config"};
    const auto with = [&](std::vector<std::string> keys) {
        std::vector<std::string> all = session;
        all.insert(all.end(), keys.begin(), keys.end());
        return all;
    };
    const std::vector<std::string> check =
        with({"unfinished_upgrade", "unfinished_run", "run_record_readable", "signature", "log", "error", "exit_code"});
    const std::vector<std::string> info =
        with({"table", "marker", "area", "flash_map", "signature", "log", "error", "exit_code"});
    const std::vector<std::string> upgrade =
        with({"table_before", "rehearsal",    "plan",        "result",          "num_files",       "entries",
              "uploaded",     "skipped",      "failed_step", "failed_entry",    "failure",         "firmware_after",
              "table_after",  "verification", "verified",    "elapsed_seconds", "package_changed", "rerun",
              "signature",    "log",          "error",       "exit_code"});
    const std::vector<std::string> verify =
        with({"table", "marker", "images", "verification", "verified", "signature", "log", "error", "exit_code"});
    const std::vector<std::string> history = {"schema", "command", "directory", "runs", "error", "exit_code"};
    const std::vector<std::string> errorKeys = {"message", "status", "status_name", "status_text"};

    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        std::function<void()> setUp;
        const std::vector<std::string>* keys;
    };
    const std::vector<Case> cases = {
        {"check done", Tool({"check"}), [&] { WritePackage(); }, &check},
        {"check without a sensor", Tool({"check"}),
         [&] {
             WritePackage();
             std::remove(kSensorFile);
         },
         &check},
        {"check of an unsupported firmware", Tool({"check"}), [&] { WritePackage(40); }, &check},
        {"check without the library", {"--library", "/nonexistent/libquarvel_upgrade.so", "check"}, nullptr, &check},
        {"info done", Tool({"info"}), [&] { WritePackage(); }, &info},
        {"info without a sensor", Tool({"info"}),
         [&] {
             WritePackage();
             std::remove(kSensorFile);
         },
         &info},
        {"upgrade done", Tool({"upgrade", "--allow-unsigned", "--yes"}), [&] { WritePackage(); }, &upgrade},
        {"upgrade up to date", Tool({"upgrade", "--allow-unsigned", "--yes"}), [&] { WritePackage(45); }, &upgrade},
        {"upgrade up to date after an unfinished run", Tool({"upgrade", "--allow-unsigned", "--yes"}),
         [&] {
             WritePackage(45);
             PlantUnfinishedRun("5.3.45");
         },
         &upgrade},
        {"upgrade up to date after an unfinished run to another target", Tool({"upgrade", "--allow-unsigned", "--yes"}),
         [&] {
             WritePackage(45);
             PlantUnfinishedRun("5.3.50");
         },
         &upgrade},
        {"upgrade dry run", Tool({"upgrade", "--allow-unsigned", "--dry-run"}), [&] { WritePackage(); }, &upgrade},
        {"upgrade refused", Tool({"upgrade", "--allow-unsigned", "--yes"}),
         [&] {
             WritePackage();
             WriteTextFile("5.3/Config.001",
                           ReadTextFile("5.3/Config.001")
                               .replace(ReadTextFile("5.3/Config.001").find("NumFiles=2"), 10, "NumFiles=0"));
         },
         &upgrade},
        {"upgrade failed", Tool({"upgrade", "--allow-unsigned", "--yes"}),
         [&] {
             WritePackage(
                 20,
                 Json::array({{{"call", "SetProperty"}, {"property", "FlashFile"}, {"nth", 2}, {"status", 65537}}}));
         },
         &upgrade},
        {"upgrade not confirmed", Tool({"upgrade", "--allow-unsigned"}), [&] { WritePackage(); }, &upgrade},
        {"verify of a sensor before its upgrade", Tool({"verify"}), [&] { WritePackage(); }, &verify},
        {"verify of an upgraded sensor", Tool({"verify"}),
         [&] {
             WritePackage();
             RunTool(Tool({"upgrade", "--allow-unsigned", "--yes"}));
         },
         &verify},
        {"verify without a sensor", Tool({"verify"}),
         [&] {
             WritePackage();
             std::remove(kSensorFile);
         },
         &verify},
        {"verify of an unsupported firmware", Tool({"verify"}), [&] { WritePackage(40); }, &verify},
        {"history empty", {"history"}, nullptr, &history},
        {"history of runs",
         {"history"},
         [&] {
             WritePackage();
             RunTool(Tool({"check"}));
         },
         &history},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        if (c.setUp)
            c.setUp();
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        const ToolRun run = RunTool(args);
        const nlohmann::ordered_json report = nlohmann::ordered_json::parse(run.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << run.out;
        EXPECT_EQ(Keys(report), *c.keys) << run.out;
        // check's answers (an upgrade available, an unfinished run) are no errors
        const int code = report["exit_code"].get<int>();
        const bool answer = code == host::kExitUpgradeAvailable || code == host::kExitUnfinishedRun;
        if (report["exit_code"] != 0 && !answer)
        {
            EXPECT_EQ(Keys(report["error"]), errorKeys) << run.out;
        }
        else
            EXPECT_TRUE(report["error"].is_null()) << run.out;
    }
}

} // namespace
