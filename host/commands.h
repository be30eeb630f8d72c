// The commands of quarvel-upgrade: the one table that names them. Each
// command's file holds its entry: its name and help, its own options with
// their help, bound to its own options struct, its handler, its report's
// keys and its exit codes. What a handler is given and returns is in
// command_context.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "command_context.h"

namespace CLI
{
class App;
}

namespace host
{

// A command's run, bound to the options that its command line gave it.
using CommandRun = std::function<Outcome(const CommandContext&, CommandOutput&)>;

// What a command's file declares on the command line: its run, which reads
// the options once they are parsed.
struct CommandLine
{
    CommandRun run;
    // The package directory that the run works in when it is not the
    // current one (demo's new one), absolute or empty; the library is never
    // loaded from it. Unset: the current directory.
    std::function<std::string()> package = nullptr;
};

// The tool's options that a command takes as well after its name, and shows
// in its help; main declares and parses them.
enum ToolOptions : unsigned
{
    kUsesLibrary = 1u << 0, // --library
    kUsesPackage = 1u << 1, // -C DIR
    kUsesSession = 1u << 2, // --serial, --engine-log
    kUsesOutput = 1u << 3,  // --json, -q
};

// The command that shows the help of the tool or of one command; main
// answers it from the command line it built.
constexpr const char* kHelpCommand = "help";
// The child that verify starts on a blank twin of the sensor.
constexpr const char* kTwinImagesCommand = "twin-images";

struct Command
{
    const char* name;
    const char* summary; // empty: not shown in the help (a child of the tool)
    unsigned toolOptions;
    // Declares the command's own options on its part of the command line,
    // after the tool's that it takes, and returns its run.
    CommandLine (*declare)(CLI::App& command);
    // The keys of the command's --json report, in their order: every
    // outcome carries all of them (null where a run did not get that far).
    std::vector<const char*> reportKeys;
    // The exit codes that the command can give, for its --help.
    std::vector<ExitCode> exitCodes = {};
};

// The table of commands, in the order the help lists them.
const std::vector<Command>& Commands();
// The command of that name, or null.
const Command* FindCommand(const std::string& name);
// Runs a command: its report begun with every key of the command, run
// called, the outcome's error and exit code added.
Outcome RunCommand(const Command& command, const CommandRun& run, const CommandContext& context, CommandOutput& output);
// The command of the help that a mistyped name is nearest to, when it is
// near enough to be meant ("chek": "check"); empty otherwise.
std::string NearestCommand(const std::string& typed);
// The same among any names (a command's options): "--yse": "--yes".
std::string NearestName(const std::string& typed, const std::vector<std::string>& names);

} // namespace host
