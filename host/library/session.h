// One run of the library's exports in the host's calling order, against one
// loaded library: steps 1 to 5 (log, server probe, connection, version,
// configuration), the closing step 7, and what the run's own log tells.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "command_context.h"
#include "common/upgrade_names.h"
#include "library/upgrade_library.h"
#include "library/upgrade_log_reader.h"
#include "platform/host_platform.h"

namespace host
{

std::string CurrentDirectory();
// A column of the text output: "  Firmware version    5.3.20".
std::string Field(const std::string& name, const std::string& value);
std::string YesNo(bool value);

// The library's log files in a log folder, with their sizes.
using LogSizes = std::map<std::string, int64_t>;
LogSizes ListLogFiles(const std::string& folder = QU_LOG_DIRECTORY);

// For a run as root, the package's log folder checked (the package lock's
// second step, LockPackage): why one that another user could lead elsewhere
// is refused, or empty when the run may go on, the folder then held open.
std::string CheckLogFolder();

// The package's log folder held open: opened by CheckLogFolder once it was
// checked, or at the first use when it did not exist yet. The run record and
// the run's log are read and written through it.
const platform::DirectoryHandle& LogFolder();

class Session
{
public:
    Session(const UpgradeExports& library, const CommandContext& context, CommandOutput& output);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Steps 1 to 5; true once the configuration facts are known, else false
    // with the outcome set.
    bool Inspect(Outcome& failed);

    // After Inspect, for a run as root on the package (not the rehearsal's
    // twin): the log folder is still sound and holds the log that the
    // library opened. False, the session closed and the outcome set (exit
    // 14), when not.
    bool LogWhereChecked(Outcome& failed);

    // Shutdown of the sensor, once for each connection.
    void ShutdownSensor();
    // For a command that only reads the sensor: Close leaves out the
    // library's Shutdown, which resets the sensor (a reboot that a query
    // must not cause). The sensor is closed all the same when the library is
    // unloaded, which destroys its device whatever its state, and at the
    // latest when the process ends.
    void EndWithoutReset() { resetAtClose_ = false; }
    // Connects once more and reads the version: the sensor as it stands now.
    uint32_t Reconnect(std::string& version);
    // Step 7: Shutdown when the sensor is open, ShutdownLogger when the
    // engine log was switched on. Then the run's log is known.
    void Close();

    // The lines that this run has written to its log so far, from its own
    // banner on (a log reopened in the same second holds earlier runs too).
    // False when the run has no log.
    bool RunLines(std::vector<LogLine>& lines);
    // Where the run's log ends now, or -1 when no log of the run is known;
    // and the lines that the run wrote from there on (all of its lines, as
    // RunLines, from -1): the lines of one step, read without those before.
    int64_t LogEnd();
    bool RunLinesFrom(int64_t end, std::vector<LogLine>& lines);
    // The run's log as the user finds it: its absolute path now, in the
    // directory that the run works in, whatever that was named at the start.
    std::string LogPath() const;
    // The same relative to the package directory; empty when none is known.
    const std::string& LogFile() const { return log_; }
    // Where this run's lines begin in that file (its size before the run's
    // banner).
    int64_t LogStart() const { return logStart_; }

    void PrintFacts() const;
    void PrintLog() const;

    // The session closed, then a failure whose line ends with the log's path.
    Outcome Fail(ExitCode code, const std::string& message);
    Outcome FailStatus(ExitCode code, const std::string& message, uint32_t status, const std::string& hint = "");

    Json& Report() { return output_.Report(); }
    const UpgradeExports& Lib() const { return lib_; }
    CommandOutput& Output() { return output_; }
    const CommandContext& Context() const { return context_; }

    const std::string& Firmware() const { return firmware_; }
    const std::string& Target() const { return target_; }
    const std::string& Config() const { return config_; }
    bool Supported() const { return supported_; }
    bool UpToDate() const { return upToDate_; }

private:
    // Step 1, InitLogger, with the library's log reaching the log folder
    // held open; false with the outcome set (exit 14) when a run as root
    // has no folder that it may hold.
    bool OpenLibraryLog(Outcome& failed);

    std::string LogClause() const;
    std::string LogThroughFolder() const;

    const UpgradeExports& lib_;
    const CommandContext& context_;
    CommandOutput& output_;
    LogSizes logsBefore_;
    bool engineLogOn_ = false;
    bool sensorOpen_ = false;
    bool resetAtClose_ = true;
    bool closed_ = false;
    bool supported_ = false;
    bool upToDate_ = false;
    std::string firmware_;
    std::string config_;
    std::string target_;
    std::string log_;      // relative to the package directory, the current one
    int64_t logStart_ = 0; // where this run's lines begin in log_
};

} // namespace host
