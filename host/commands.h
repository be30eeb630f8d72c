// The commands of quarvel-upgrade: the one table that names them, and their
// handlers. What a handler is given and returns is in command_context.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command_context.h"

namespace host
{

using CommandHandler = Outcome (*)(const CommandContext&, CommandOutput&);

// Groups of options that a command takes.
enum OptionSet : unsigned
{
    kUsesLibrary = 1u << 0,   // --library
    kUsesPackage = 1u << 1,   // -C DIR
    kUsesSession = 1u << 2,   // --serial, --engine-log
    kUsesOutput = 1u << 3,    // --json, -q
    kUsesUpgrade = 1u << 4,   // -y, -n, --allow-unsigned
    kUsesDemo = 1u << 5,      // --dir
    kUsesSignature = 1u << 6, // --trusted-key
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
    unsigned options;
    CommandHandler handler;
    // The keys of the command's --json report, in their order: every
    // outcome carries all of them (null where a run did not get that far).
    std::vector<const char*> reportKeys;
    // The exit codes that the command can give, for its --help.
    std::vector<ExitCode> exitCodes = {};
};

// The table of commands, in the order the help lists them.
const std::vector<Command>& Commands();
// Runs the command of that name: its report begun with every key of the
// command, the handler run (unless the run already failed before it, with
// early), the outcome's error and exit code added.
Outcome RunCommand(const std::string& name, const CommandContext& context, CommandOutput& output,
                   const Outcome* early = nullptr);
// The command of the help that a mistyped name is nearest to, when it is
// near enough to be meant ("chek": "check"); empty otherwise.
std::string NearestCommand(const std::string& typed);
// The same among any names (a command's options): "--yse": "--yes".
std::string NearestName(const std::string& typed, const std::vector<std::string>& names);

// The handlers.
Outcome RunCheck(const CommandContext& context, CommandOutput& output);
Outcome RunInfo(const CommandContext& context, CommandOutput& output);
// The whole order: the package locked, the upgrade rehearsed on a simulated
// twin, its plan shown, the flash write confirmed on a terminal or by yes,
// and the sensor read back before "done".
Outcome RunUpgrade(const CommandContext& context, CommandOutput& output);
// The rehearsal's side, in the child that the upgrade starts: the upgrade
// without its own rehearsal, lock and question, on the engine it is bound to.
Outcome RunRehearsal(const CommandContext& context, CommandOutput& output);
Outcome RunHistory(const CommandContext& context, CommandOutput& output);
// Whether the sensor holds what the package installs at its version: each
// image of the configuration that applies, compared with the flash table;
// nothing is written.
Outcome RunVerify(const CommandContext& context, CommandOutput& output);
// Its side in the child on a blank twin: the images that the configuration
// that applies names, as the library reads and checks them.
Outcome RunTwinImages(const CommandContext& context, CommandOutput& output);
// A fresh package and sensor in a new directory, upgrade --yes there, then
// check.
Outcome RunDemo(const CommandContext& context, CommandOutput& output);

} // namespace host
