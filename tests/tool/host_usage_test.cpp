// How people ask the tool: a mistyped command, help of the tool and of one
// command, the bash completion as bash runs it, and what every --json
// report carries for scripts (its schema, dates with their UTC offset).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/command_output.h"
#include "host/exit_codes.h"
#include "host/host_text.h"
#include "loaded_library.h"
#include "temp_dir.h"
#include "tool_run.h"
#include "upgrade_fixture.h"

namespace
{

// Help text with its wrapped lines joined again: a description as one line.
std::string Flowed(const std::string& text)
{
    return std::regex_replace(text, std::regex("\n +"), " ");
}

using Json = nlohmann::json;

class HostUsageTest : public TempDirTest
{
};

// A word where the command goes that names none: the nearest command when
// it is near enough to be meant, the list of commands otherwise; an
// option that the command does not take: the nearest of its options, and
// the help of that command.
TEST_F(HostUsageTest, AMistypedCommandIsAnsweredWithTheNearestOne)
{
    const std::string all = "the commands are check, info, upgrade, verify, history, demo or help";
    struct Case
    {
        std::vector<std::string> args;
        std::string message;
        std::string command = ""; // whose help the message points to
    };
    const std::vector<Case> cases = {
        {{"chek"}, "unknown command 'chek'; did you mean 'check'?"},
        {{"upgarde", "--yes"}, "unknown command 'upgarde'; did you mean 'upgrade'?"},
        {{"-C", ".", "verfy"}, "unknown command 'verfy'; did you mean 'verify'?"},
        {{"hist"}, "unknown command 'hist'; did you mean 'history'?"},
        {{"infp", "--json"}, "unknown command 'infp'; did you mean 'info'?"},
        {{"xyzzy"}, "unknown command 'xyzzy'; " + all},
        {{"ab"}, "unknown command 'ab'; " + all},
        {{"help", "chek"}, "unknown command 'chek'; did you mean 'check'?"},
        {{"check", "--frobnicate"}, "unknown option '--frobnicate' for check", "check"},
        {{"upgrade", "--yse"}, "unknown option '--yse' for upgrade; did you mean '--yes'?", "upgrade"},
        {{"upgrade", "--dry-rn", "--json"},
         "unknown option '--dry-rn' for upgrade; did you mean '--dry-run'?",
         "upgrade"},
        {{"-C", ".", "info", "--jsno"}, "unknown option '--jsno' for info; did you mean '--json'?", "info"},
        {{"demo", "--dri=x"}, "unknown option '--dri' for demo; did you mean '--dir'?", "demo"},
        {{"history", "--yes"}, "unknown option '--yes' for history", "history"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.args[0]);
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, host::kExitUsage);
        EXPECT_EQ(run.err, "quarvel-upgrade: " + c.message + " (see quarvel-upgrade " +
                               (c.command.empty() ? "" : c.command + " ") + "--help)\n");
        if (c.args.back() == "--json")
        {
            const Json report = ParseJson(run.out);
            EXPECT_EQ(report["schema"], host::kReportSchema);
            EXPECT_EQ(report["error"]["message"], c.message);
            EXPECT_EQ(report["command"], c.command.empty() ? Json(nullptr) : Json(c.command));
        }
        else
            EXPECT_EQ(run.out, "");
    }
}

// help is --help; help COMMAND and COMMAND --help show that command's
// options and the codes that it can give, not the tool's examples and
// every code.
TEST_F(HostUsageTest, ACommandsHelpShowsItsOptionsAndTheCodesItCanGive)
{
    const ToolRun tool = RunTool({"help"});
    EXPECT_EQ(tool.exitCode, host::kExitDone);
    EXPECT_EQ(tool.out, RunTool({"--help"}).out);
    EXPECT_NE(tool.out.find("Examples:"), std::string::npos);
    EXPECT_NE(tool.out.find("  verify "), std::string::npos) << tool.out;
    EXPECT_NE(tool.out.find("  help "), std::string::npos) << tool.out;

    // the code's row as the table shows it, at 80 columns off a terminal
    const auto code = [](host::ExitCode value) {
        return host::WrapHelp(host::ExitCodeTable({value}).substr(std::string("Exit codes:\n").size()), 80);
    };
    struct Case
    {
        const char* command;
        std::vector<host::ExitCode> gives;
        std::vector<host::ExitCode> never;
    };
    const std::vector<Case> cases = {
        {"upgrade",
         {host::kExitNotConfirmed, host::kExitPackageChanged, host::kExitInterrupted},
         {host::kExitDemoSetup}},
        {"verify",
         {host::kExitNotVerified, host::kExitRehearsalFailed, host::kExitPackageBusy},
         {host::kExitNotConfirmed, host::kExitUpgradeFailed}},
        {"check", {host::kExitNotSupported, host::kExitNoSensor}, {host::kExitNotVerified}},
        {"history", {host::kExitDone, host::kExitUsage}, {host::kExitNoSensor, host::kExitLibrary}},
        {"demo", {host::kExitDemoSetup}, {host::kExitNotConfirmed}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.command);
        const ToolRun help = RunTool({c.command, "--help"});
        EXPECT_EQ(help.exitCode, host::kExitDone);
        EXPECT_EQ(RunTool({"help", c.command}).out, help.out);
        EXPECT_EQ(help.out.find("Examples:"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("Usage: quarvel-upgrade " + std::string(c.command)), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("Exit codes:\n"), std::string::npos) << help.out;
        for (host::ExitCode given : c.gives)
            EXPECT_NE(help.out.find(code(given)), std::string::npos) << "lacks " << given << "\n" << help.out;
        for (host::ExitCode never : c.never)
            EXPECT_EQ(help.out.find(code(never)), std::string::npos) << "shows " << never << "\n" << help.out;
    }
    EXPECT_NE(Flowed(RunTool({"check", "--help"}).out)
                  .find("written into the log's banner only: it does not select a sensor"),
              std::string::npos);
}

// help exit-codes prints the tool's table: as --help shows it, and with
// --json (before or after the words) as code, name and meaning, the names
// being what scripts match, so each is snake_case and given once.
TEST_F(HostUsageTest, HelpExitCodesPrintsTheTableAsTextAndAsJson)
{
    const ToolRun text = RunTool({"help", "exit-codes"});
    EXPECT_EQ(text.exitCode, host::kExitDone);
    EXPECT_EQ(text.out, host::ExitCodeTable());

    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--json", "help", "exit-codes"}, {"help", "exit-codes", "--json"}})
    {
        SCOPED_TRACE(words[0] + " " + words[1] + " " + words[2]);
        const ToolRun run = RunTool(words);
        EXPECT_EQ(run.exitCode, host::kExitDone) << run.err;
        const Json report = ParseJson(run.out);
        EXPECT_EQ(report["schema"], host::kExitCodesSchema);
        const Json& codes = report["exit_codes"];
        ASSERT_TRUE(codes.is_array()) << run.out;
        ASSERT_EQ(codes.size(), std::size(host::kExitCodes));
        std::set<std::string> names;
        for (size_t i = 0; i < codes.size(); ++i)
        {
            const host::ExitCodeMeaning& row = host::kExitCodes[i];
            SCOPED_TRACE(row.name);
            EXPECT_EQ(codes[i]["code"], static_cast<int>(row.code));
            EXPECT_EQ(codes[i]["name"], row.name);
            EXPECT_EQ(codes[i]["meaning"], row.meaning);
            const std::string name = row.name;
            EXPECT_TRUE(!name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos &&
                        name.front() != '_' && name.back() != '_')
                << name;
            EXPECT_TRUE(names.insert(name).second) << "given twice: " << name;
        }
    }
}

// --help at the terminal's width, 80 columns off one: every line fits, and
// a description goes on under where it began.
TEST_F(HostUsageTest, HelpIsWrappedWithHangingIndents)
{
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"upgrade", "--help"}, {"help", "verify"}})
    {
        SCOPED_TRACE(args[0]);
        const ToolRun help = RunTool(args);
        const std::vector<std::string> lines = Lines(help.out);
        for (const std::string& line : lines)
            EXPECT_LE(line.size() - (!line.empty() && line.back() == '\r' ? 1 : 0), 80u) << line;
        // --library's description goes on under where it began
        const auto library = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("  --library PATH              the upgrade library to load", 0) == 0;
        });
        ASSERT_NE(library, lines.end()) << help.out;
        ASSERT_NE(library + 1, lines.end());
        EXPECT_EQ((library + 1)->find_first_not_of(' '), 30u) << *(library + 1);
    }
    struct Case
    {
        const char* name;
        std::string text;
        size_t columns;
        std::string wrapped;
    };
    const std::vector<Case> cases = {
        {"a line that fits", "  -y,--yes   write without asking", 80, "  -y,--yes   write without asking"},
        {"an option's description", "  -n,--dry-run   rehearse the upgrade and stop on the twin", 40,
         "  -n,--dry-run   rehearse the upgrade\n                 and stop on the twin"},
        {"a code's meaning", "   21  check: an upgrade is available to the sensor", 30,
         "   21  check: an upgrade is\n       available to the sensor"},
        {"prose keeps its own indent", "It works in a package directory that holds", 25,
         "It works in a package\ndirectory that holds"},
        // a terminal of 30 columns leaves no room beside the options' column
        {"an indent that leaves no room is a short one", "  --serial TEXT      the serial number of it", 30,
         "  --serial TEXT      the\n      serial number of it"},
        {"a word longer than the line stays whole", "  x  abcdefghijkl", 8, "  x  abcdefghijkl"},
        {"lines apart stay apart", "ab cd\n\nef gh", 4, "ab\n  cd\n\nef\n  gh"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::WrapHelp(c.text, c.columns), c.wrapped);
    }
}

std::string ShellQuoted(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The completion file sourced into bash, its function run on the words of
// a command line as bash hands them over (COMP_WORDS, the last one being
// completed, and the tool as the command line names it), the replies read
// back: what bash would offer, and whether it was told that they are file
// names (to quote them and end a directory with "/").
struct Completion
{
    std::vector<std::string> replies;
    bool fileNames = false;
};

Completion Complete(const std::vector<std::string>& words, const std::string& tool = QU_TOOL)
{
    WriteTextFile("complete.sh",
                  "source \"$1\"; tool=\"$2\"; shift 2\n"
                  "compopt() { [[ \"$1 $2\" == '-o filenames' ]] && echo 'filenames'; }\n"
                  "COMP_WORDS=(quarvel-upgrade \"$@\"); COMP_CWORD=$#\n"
                  "_quarvel_upgrade \"$tool\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                  "for reply in \"${COMPREPLY[@]}\"; do printf 'reply:%s\\n' \"$reply\"; done\n");
    std::string command = "bash complete.sh " +
                          ShellQuoted(std::string(QU_SOURCE_DIR) + "/host/quarvel-upgrade.bash-completion") + " " +
                          ShellQuoted(tool);
    for (const std::string& word : words)
        command += " " + ShellQuoted(word);
    Completion completion;
    for (const std::string& line : Lines(ProgramOutput(command)))
        if (line == "filenames")
            completion.fileNames = true;
        else if (line.rfind("reply:", 0) == 0)
            completion.replies.push_back(line.substr(6));
    std::sort(completion.replies.begin(), completion.replies.end());
    return completion;
}

// Directories with a blank or a "*" in their names, quoted or escaped as typed,
// going deeper, files for --library, commands and each command's options.
TEST_F(HostUsageTest, CompletionOffersWhatBashWould)
{
    if (!kBashCompletion)
        GTEST_SKIP() << "the completion is bash's, which Windows has not";
    MakeDirs("base/comp test/inner");
    MakeDirs("base/comptest/deeper");
    MakeDirs("lib/sub");
    MakeDirs("glob/a*b");
    MakeDirs("glob/axb");
    WriteTextFile("lib/libx.so", "");
    using Replies = std::vector<std::string>;
    struct Case
    {
        std::vector<std::string> words;
        Replies replies;
        bool fileNames;
    };
    const std::vector<Case> cases = {
        {{"-C", "base/comp"}, {"base/comp test", "base/comptest"}, true},
        {{"-C", "base/compt"}, {"base/comptest"}, true},
        {{"-C", "base/comp\\ t"}, {"base/comp test"}, true},
        {{"--directory", "'base/comp t"}, {"base/comp test"}, true},
        {{"-C", "\"base/comp test/"}, {"base/comp test/inner"}, true},
        {{"-C", "base/comp\\ test/"}, {"base/comp test/inner"}, true},
        {{"-C", "base/comptest/"}, {"base/comptest/deeper"}, true},
        {{"demo", "--dir", "base/compt"}, {"base/comptest"}, true},
        {{"--library", "lib/"}, {"lib/libx.so", "lib/sub"}, true},
        // a reply is that one name, never a pattern that matches others
        {{"-C", "glob/a\\*"}, {"glob/a*b"}, true},
        {{"--serial", ""}, {}, false},
        {{"ve"}, {"verify"}, false},
        {{"h"}, {"help", "history"}, false},
        {{"help", "u"}, {"upgrade"}, false},
        {{"help", "e"}, {"exit-codes"}, false},
        {{"upgrade", "--al"}, {"--allow-unsigned"}, false},
        {{"check", "--tr"}, {"--trusted-key"}, false},
        {{"-C", "base", "verify", "--j"}, {"--json"}, false},
        {{"upgrade", "--dr"}, {"--dry-run"}, false},
        {{"history", "--l"}, {}, false},
        // "--directory=" as bash breaks it: the option, "=", and what follows
        {{"--directory", "=", "base/compt"}, {"base/comptest"}, true},
        {{"--directory", "="}, {"base", "glob", "lib"}, true},
        {{"demo", "--dir", "=", "base/compt"}, {"base/comptest"}, true},
        // a directory named like a command, given to -C, is no command
        {{"-C", "check", "--v"}, {"--version"}, false},
        {{"-C", "check", "upgrade", "--y"}, {"--yes"}, false},
        {{"--directory", "=", "check", "info", "--j"}, {"--json"}, false},
        // nor is a key file so named, and a key is a file
        {{"--trusted-key", "check", "upgrade", "--y"}, {"--yes"}, false},
        {{"upgrade", "--trusted-key", "lib/"}, {"lib/libx.so", "lib/sub"}, true},
        {{"upgrade", "--trusted-key", "=", "lib/"}, {"lib/libx.so", "lib/sub"}, true},
    };
    for (const Case& c : cases)
    {
        std::string line;
        for (const std::string& word : c.words)
            line += " " + word;
        SCOPED_TRACE("quarvel-upgrade" + line);
        const Completion completion = Complete(c.words);
        EXPECT_EQ(completion.replies, c.replies);
        EXPECT_EQ(completion.fileNames, c.fileNames);
    }
    // a tool that can't be asked for its words: file names, as bash offers
    // them for a command without completion
    const Completion unasked = Complete({"-C", "base/compt"}, "./no-such-tool");
    EXPECT_EQ(unasked.replies, std::vector<std::string>{"base/comptest"});
    EXPECT_TRUE(unasked.fileNames);
}

// Dates of the library's log, in ISO 8601 with the offset that the time
// zone had on that day, summer time included.
TEST_F(HostUsageTest, LogDatesCarryTheOffsetOfTheirDay)
{
    if (!kPosixTimeZoneRules)
        GTEST_SKIP() << "the C runtime of Windows takes no POSIX rule of summer time from TZ";
    const char* previous = std::getenv("TZ");
    const std::string saved = previous != nullptr ? previous : "";
    struct Case
    {
        const char* zone;
        const char* date;
        const char* time;
        std::string iso;
    };
    const std::vector<Case> cases = {
        {"UTC0", "12/24/26", "03:05:17", "2026-12-24T03:05:17+00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "12/24/26", "03:05:17", "2026-12-24T03:05:17+01:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "07/01/26", "12:00:00", "2026-07-01T12:00:00+02:00"},
        {"EST5EDT,M3.2.0,M11.1.0", "01/15/99", "08:00:00", "1999-01-15T08:00:00-05:00"},
        {"IST-5:30", "02/29/24", "23:59:59", "2024-02-29T23:59:59+05:30"},
        {"UTC0", "", "", ""},
        {"UTC0", "24.12.26", "03:05:17", ""},
        {"UTC0", "13/01/26", "03:05:17", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.zone) + " " + c.date + " " + c.time);
        SetEnv("TZ", c.zone);
        EXPECT_EQ(host::IsoTimeOfLog(c.date, c.time), c.iso);
    }
    if (previous != nullptr)
        SetEnv("TZ", saved);
    else
        UnsetEnv("TZ");
}

// Every report begins with its schema; history gives each run's time in
// ISO 8601: with its offset in JSON, as a date and a time in its text.
TEST_F(HostUsageTest, ReportsBeginWithTheirSchema)
{
    WriteToolPackage(20);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--library", LoadedLibrary::Path(), "check", "--json"}, {"history", "--json"}, {"--json"}})
    {
        const nlohmann::ordered_json report = nlohmann::ordered_json::parse(RunTool(args).out, nullptr, false);
        ASSERT_TRUE(report.is_object()) << args[0];
        EXPECT_EQ(report.begin().key(), "schema");
        EXPECT_EQ(report["schema"], host::kReportSchema);
    }
    const Json run = ParseJson(RunTool({"history", "--json"}).out)["runs"][0];
    const std::string when = run["when"];
    const std::string time = run["time"];
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << time;
    EXPECT_EQ(when, time);
    // "2026-12-25 20:44:24" in the text, the same time
    const std::string text = RunTool({"history"}).out;
    EXPECT_EQ(text.substr(0, 20), time.substr(0, 10) + " " + time.substr(11, 8) + " ") << text;
}

} // namespace
