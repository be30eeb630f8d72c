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

// InitLogger .. FindSuitableUpdateConfig and its queries, then Shutdown.
int RunCheck(const CommandContext& context, CommandOutput& output);
// The whole order, with the flash write confirmed on a terminal or by yes.
int RunUpgrade(const CommandContext& context, bool yes, CommandOutput& output);
// A fresh package and sensor in directory (a new temporary one when empty),
// upgrade --yes there, then check.
int RunDemo(const CommandContext& context, const std::string& directory, CommandOutput& output);

} // namespace host
