// The rehearsal: before the first write to the sensor, the same upgrade runs
// through the same library on a simulated twin of the sensor, in a child
// process bound to the simulated engine that ships with the tool. The twin
// is made from what the library reported of the real sensor in this run: its
// firmware version and the flash file table that ConnectToDevice logged.
#pragma once

#include <string>

#include "command_output.h"
#include "upgrade_log_reader.h"

namespace host
{

// The marker image that the library flashes from the package directory.
constexpr const char* kMarkerImageName = "UploadInProgress.bin.fla";

struct RehearsalRequest
{
    std::string libraryPath;
    std::string packageDirectory; // absolute
    std::string firmware;         // "5.3.20", as the library reported it
    FileTable table;              // as ConnectToDevice logged it
    bool hasSerial = false;
    std::string serial;
};

// Runs the rehearsal and gives the child's report (the JSON of a rehearsal
// run, see RunRehearsal). False, with error set, when the rehearsal could
// not be run or its report not be read.
bool Rehearse(const RehearsalRequest& request, Json& report, std::string& error);

// What the tool hands its rehearsal's child: a token in the environment and
// the same in a file of the child's scratch directory.
constexpr const char* kRehearsalTokenVariable = "QU_REHEARSAL_TOKEN";
constexpr const char* kRehearsalTokenFile = "rehearsal.token";
// True in a child that its tool started for a rehearsal, in the scratch
// directory with the twin; error says why not otherwise.
bool IsRehearsalDirectory(std::string& error);

// The sensor file of a twin: firmware and table as the log gave them.
Json TwinSensorDocument(const std::string& firmware, const FileTable& table);

} // namespace host
