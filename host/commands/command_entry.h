// What the entries of the command table share: the report keys and the ways
// to end of every command that opens the sensor, and the options that more
// than one command declares.
#pragma once

#include <string>
#include <vector>

#include "commands.h"

// The facts every command that connects reports first.
#define QU_SESSION_KEYS                                                                                       \
    "command", "library", "directory", "server_busy", "connected", "firmware", "config_located", "supported", \
        "up_to_date", "target", "config"
#define QU_CLOSING_KEYS "log", "error", "exit_code"

// The ways every command that opens the sensor can end: a bad directory,
// the package in use, the log folder refused, no library, the sensor
// server, no sensor, an unreadable configuration.
#define QU_SESSION_CODES                                                                                       \
    kExitDone, kExitUsage, kExitPackageBusy, kExitLogUnwritable, kExitLibrary, kExitServerBusy, kExitNoSensor, \
        kExitConfigUnreadable, kExitUntrustedPackage

namespace host
{

// The tool's options that every command that opens the sensor takes.
constexpr unsigned kSessionOptions = kUsesLibrary | kUsesPackage | kUsesSession | kUsesOutput;

// A path of the command line made absolute in the directory the tool was
// started in, before -C changes it: a file the caller named, never one of
// the package.
std::string AbsolutePath(const std::string& path);

// --trusted-key FILE, of the commands that check the package's signature:
// each key absolute, as it was named.
void AddTrustedKeyOption(CLI::App& command, std::vector<std::string>& keys);

} // namespace host
