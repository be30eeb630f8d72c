// The rehearsal: before the first write to the sensor, the same upgrade runs
// through the same library on a simulated twin of the sensor, in a child
// process bound to the simulated engine that ships with the tool. The twin
// is made from what the library reported of the real sensor in this run: its
// firmware version and the flash file table that ConnectToDevice logged.
// verify and info start a child on a twin the same way, with a command of
// their own (TwinRequest::command).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "command_output.h"
#include "common/upgrade_names.h"
#include "library/flash_map.h"
#include "library/upgrade_log_reader.h"
#include "platform/host_platform.h"
#include "upgrade/signature_check.h"
#include "upgrade/upgrade_stages.h"

namespace host
{

// The run's scratch directory, in the tool's private directory: the
// package's snapshot (what the library can read in this run, copied once
// from the current directory before the rehearsal), which the rehearsal and
// the real run both read, and the twin's files beside it. Held by its
// scratch lock while the object lives; removed with the object; a tool
// that was killed leaves it to the next run's clean-up.
class RunScratch
{
public:
    RunScratch() = default;
    ~RunScratch();
    RunScratch(const RunScratch&) = delete;
    RunScratch& operator=(const RunScratch&) = delete;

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
    // The SHA-256 of each file that the library may read in the snapshot,
    // by its plain relative path ("5.3/Config.001"), hashed in the pass that
    // copied it; none when the package has no signature. The signed list and
    // its signature are copied beside them, unhashed.
    const FileDigests& Digests() const { return digests_; }

private:
    // Hashes each file as the copy passes its bytes.
    class Hasher : public platform::CopyObserver
    {
    public:
        explicit Hasher(FileDigests& digests) : digests_(digests) {}
        void Began(const std::string& path) override;
        void Copied(const void* data, size_t size) override;
        void Ended() override;

    private:
        FileDigests& digests_;
        std::string path_;
        package::Sha256 hash_;
    };

    bool CopyPackageEntry(const std::string& relative, platform::FileIdentities& identities, std::string& error,
                          bool hashed = true);

    std::string path_;
    FileDigests digests_;
    bool hashing_ = true; // the package has a signature to check its files' hashes against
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

struct TwinRequest
{
    std::string libraryPath;
    std::string firmware; // "5.3.20", as the library reported it
    FileTable table;      // as ConnectToDevice logged it
    bool hasSerial = false;
    std::string serial;
    // The real sensor reports the target already, and the tool's run record
    // shows an upgrade that began writing and did not end done and verified:
    // the twin, made at the same version, is upgraded all the same.
    bool despiteUpToDate = false;
    // The child's command on the twin; empty: the rehearsal of the upgrade.
    std::string command;
};

// The failure that a child on the twin reports: the stage that it ended at,
// the entry and its image, the library's last line, the status.
struct TwinFailure
{
    std::optional<UpgradeStage> stage; // none for a name that no stage has
    std::string stepName;              // as the child reported it
    int32_t entry = 0;
    std::string image;
    std::string line;
    uint32_t status = 0;

    // Where the twin failed, in the tool's words, e.g. "at File3 of
    // 5.3/Config.001, image "App.bin"".
    std::string Where(const std::string& config) const;
};

// What the twin showed of the upload marker right after the marker's flash
// and the clearing, on a new connection.
struct RehearsedMarker
{
    bool reported = false;               // the child's report holds it
    bool flashed = false;                // the library logged the marker image's flash
    uint32_t offset = 0;                 // where it flashed it
    bool listed = false;                 // the twin's table could be listed after it
    bool stands = false;                 // an upload-in-progress file stands at the offset
    std::optional<std::string> typeName; // of the file that stands there
    bool deletedByClearing = false;
};
Json RehearsedMarkerJson(const RehearsedMarker& marker);
// In the rehearsal's child: the marker as the last PreUploadFiles logged it,
// and the twin's table listed after it (listed: the listing succeeded).
RehearsedMarker MarkerOnTwin(const LoggedPreparation& prepared, bool listed, const FileTable& table);

// The result of a child whose twin's upgrade ran to its end.
constexpr const char* kRehearsedResult = "rehearsed";

// The child's report as the tool reads it. A member that the report lacks
// or holds as null (a child that ended early), or as another kind, reads as
// empty, zero or false.
struct TwinReport
{
    // "rehearsed" when the twin's upgrade ran to its end; otherwise how the
    // child ended before it ("not supported", "up to date", ...), or empty
    std::string result;
    int64_t exitCode = 0;
    std::string errorMessage;
    std::optional<TwinFailure> failure;
    std::string config; // the configuration and target that the child found
    std::string target;
    RehearsedMarker marker;
    FileTable tableAfter;
    std::vector<UploadedImage> images;
    std::string firmwareAfter;
    int32_t entries = 0;           // the configuration's, as the twin counted them
    std::optional<FlashArea> area; // the upgrade area that the twin cleared
    // What the tool's own report carries of the child's, as the child wrote it.
    Json summary;

    bool Rehearsed() const;
};
TwinReport ReadTwinReport(const Json& report);
// In the rehearsal's child, after its upgrade: the images that the library
// flashed (with their exact path bytes) and the upgrade area that it
// cleared, into the child's report.
void ReportRehearsedUpgrade(const std::vector<LogLine>& lines, Json& report);

// Runs the child on the twin and reads its report (the JSON of its
// command: RunRehearsal's, or the one that the request names). False, with
// error set, when the child could not be run or its report not be read.
// The child runs in the scratch directory, on the snapshot.
bool RunOnTwin(const TwinRequest& request, const RunScratch& scratch, TwinReport& report, std::string& error);

// Why the tool refuses to go on: the exit code, the reason, the status that
// the report carries (null when none).
struct Refusal
{
    ExitCode code = kExitRehearsalFailed;
    std::string reason;
    Json status = nullptr;
};

// What this run found of the package: the configuration that applies and
// its target.
struct RunFacts
{
    std::string config;
    std::string target;
};

// Why the twin's run can't become a plan: it failed, it ended before its
// upgrade, it read another configuration than this run did, or it shows no
// upload-in-progress file standing at the marker's offset. None when it can.
std::optional<Refusal> RefuseRehearsal(const TwinReport& twin, const RunFacts& facts);
// Why the plan made of it can't be carried out: it writes no image, or the
// twin reports another version than the target after it. None when it can.
std::optional<Refusal> RefuseRehearsedPlan(const TwinReport& twin, const RunFacts& facts);

// What the tool hands its rehearsal's child: a token in the environment and
// the same in a file of the child's scratch directory.
constexpr const char* kRehearsalTokenVariable = "QU_REHEARSAL_TOKEN";
constexpr const char* kRehearsalTokenFile = "rehearsal.token";
// True in a child that its tool started on a twin, in the scratch
// directory with the twin; error says why not otherwise.
bool IsTwinDirectory(std::string& error);

// In the rehearsal's child: its tool asked it to upgrade a twin that is up
// to date (TwinRequest::despiteUpToDate), in the environment that it
// set for the child alone.
constexpr const char* kRehearsalDespiteUpToDateVariable = "QU_REHEARSAL_DESPITE_UP_TO_DATE";
bool RehearsalDespiteUpToDate();

// The sensor file of a twin: firmware and table as the log gave them, the
// whole 32-bit offset space as its flash (the library reports no flash
// size, and the twin must not invent a limit), kept in the child's memory
// once read (no sensor file written back, no flashed bytes kept).
Json TwinSensorDocument(const std::string& firmware, const FileTable& table);

} // namespace host
