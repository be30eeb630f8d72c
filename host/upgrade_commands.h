// The three commands of quarvel-upgrade, each a run of the library's
// exports in the host's calling order.
#pragma once

#include <string>

#include "command_output.h"

namespace host
{

struct CommandContext
{
    std::string libraryPath;  // absolute
    bool hasSerial = false;   // --serial given
    std::string serial;       // the text for the log's banner
    bool engineLog = false;   // switch OpenNI's own log on and off
};

struct UpgradeOptions
{
    bool yes = false;       // write without asking
    bool dryRun = false;    // show the plan and stop
    bool rehearsal = false; // this run is the rehearsal on the twin
};

// InitLogger .. FindSuitableUpdateConfig and its queries, then Shutdown.
int RunCheck(const CommandContext& context, CommandOutput& output);
// The whole order: the package locked, the upgrade rehearsed on a simulated
// twin, its plan shown, the flash write confirmed on a terminal or by yes,
// and the sensor read back before "done".
int RunUpgrade(const CommandContext& context, const UpgradeOptions& options, CommandOutput& output);
// The rehearsal's side, in the child that the upgrade starts: the upgrade
// without its own rehearsal, lock and question, on the engine at path.
int RunRehearsal(const CommandContext& context, const std::string& engine, CommandOutput& output);
// A fresh package and sensor in directory (a new temporary one when empty),
// upgrade --yes there, then check.
int RunDemo(const CommandContext& context, const std::string& directory, CommandOutput& output);

} // namespace host
