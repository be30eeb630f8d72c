// The rehearsal: before the first write to the sensor, the same upgrade runs
// through the same library on a simulated twin of the sensor, in a child
// process bound to the simulated engine that ships with the tool. The twin
// is made from what the library reported of the real sensor in this run: its
// firmware version and the flash file table that ConnectToDevice logged.
#pragma once

#include <map>
#include <string>

#include "command_output.h"
#include "platform/host_platform.h"
#include "library/upgrade_log_reader.h"

namespace host
{

// The marker image that the library flashes from the package directory.
constexpr const char* kMarkerImageName = "UploadInProgress.bin.fla";

// The run's scratch directory, in the tool's private directory: the
// package's snapshot (what the library can read in this run, copied once
// from the current directory before the rehearsal), which the rehearsal and
// the real run both read, and the twin's files beside it. Held by its
// scratch lock while the object lives; removed with the object; a tool
// that was killed leaves it to the next run's clean-up.
class RehearsalScratch
{
public:
    RehearsalScratch() = default;
    ~RehearsalScratch();
    RehearsalScratch(const RehearsalScratch&) = delete;
    RehearsalScratch& operator=(const RehearsalScratch&) = delete;

    // firmware: "5.3.20", as the library reported it. The snapshot holds
    // the marker image and, of the version directory "5.3" only, the
    // numbered configuration files from Config.001 to the first missing
    // number and every image that they may name: each Name value as any INI
    // reader could read it (the key in any case, the value raw and with its
    // blanks trimmed), where it is a bare file name. An image left out only
    // makes the rehearsal fail.
    bool MakeSnapshot(const std::string& firmware, std::string& error);
    const std::string& Path() const { return path_; }
    // True when the file at the relative path (as the library forms it,
    // "5.3/./App.bin") in the package, the current directory, is the one
    // that was copied, unchanged since: by its identity, size and times of
    // change, or by its bytes where the copy recorded none.
    bool SameInPackage(const std::string& relative) const;

private:
    bool CopyPackageEntry(const std::string& relative, platform::FileIdentities& identities, std::string& error);

    std::string path_;
    platform::LockHandle lock_ = platform::kNoLock;
    std::map<std::string, std::string> identities_; // of the package's files as copied
};

// Scratch directories of runs whose tool was killed, in the private
// directory base: those whose scratch lock no process holds (a process id
// says nothing here: the run may live in another pid namespace, and ids are
// reused). Only the tool's private directory is searched, which no other
// user can write. Each run's snapshot does it; an upgrade does it at its
// start too, so that a run killed during its upload leaves nothing for long.
void RemoveStaleScratch(const std::string& base);

struct RehearsalRequest
{
    std::string libraryPath;
    std::string firmware;         // "5.3.20", as the library reported it
    FileTable table;              // as ConnectToDevice logged it
    bool hasSerial = false;
    std::string serial;
    // The real sensor reports the target already, and the tool's run record
    // shows an upgrade that began writing and did not end done and verified:
    // the twin, made at the same version, is upgraded all the same.
    bool despiteUpToDate = false;
    // The child's command on the twin; empty: the rehearsal of the upgrade.
    std::string command;
};

// Runs the rehearsal and gives the child's report (the JSON of a rehearsal
// run, see RunRehearsal). False, with error set, when the rehearsal could
// not be run or its report not be read.
// The child runs in the scratch directory, on the snapshot.
bool Rehearse(const RehearsalRequest& request, const RehearsalScratch& scratch, Json& report, std::string& error);

// What the tool hands its rehearsal's child: a token in the environment and
// the same in a file of the child's scratch directory.
constexpr const char* kRehearsalTokenVariable = "QU_REHEARSAL_TOKEN";
constexpr const char* kRehearsalTokenFile = "rehearsal.token";
// True in a child that its tool started for a rehearsal, in the scratch
// directory with the twin; error says why not otherwise.
bool IsRehearsalDirectory(std::string& error);

// In the rehearsal's child: its tool asked it to upgrade a twin that is up
// to date (RehearsalRequest::despiteUpToDate), in the environment that it
// set for the child alone.
constexpr const char* kRehearsalDespiteUpToDateVariable = "QU_REHEARSAL_DESPITE_UP_TO_DATE";
bool RehearsalDespiteUpToDate();

// The sensor file of a twin: firmware and table as the log gave them, the
// whole 32-bit offset space as its flash (the library reports no flash
// size, and the twin must not invent a limit), kept in the child's memory
// once read (no sensor file written back, no flashed bytes kept).
Json TwinSensorDocument(const std::string& firmware, const FileTable& table);

} // namespace host
