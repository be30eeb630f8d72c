/*
 * Tries an upgrade on a simulated twin of the sensor before the real one is touched.
 * RunScratch::MakeSnapshot copies the package into a locked scratch directory; RunOnTwin then adds
 * the twin's sensor file and a token there, starts the tool itself as a child in it and parses the
 * JSON it prints. ReadTwinReport turns that JSON into a TwinReport, and RefuseRehearsal and
 * RefuseRehearsedPlan judge it against what this run found. MarkerOnTwin, RehearsedMarkerJson and
 * ReportRehearsedUpgrade make parts of the same report, so their keys must match those read back.
 * The snapshot goes with its RunScratch, which has to outlive the child.
 */
#include "upgrade/rehearsal.h"

#include <XnStatus.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "host_text.h"
#include "library/upgrade_library.h"
#include "package_format.h"
#include "package_kit.h"
#include "platform/host_platform.h"
#include "upgrade/upgrade_plan.h"

namespace host
{

namespace
{

// RunOnTwin writes the twin under this name and IsTwinDirectory expects the same one.
constexpr const char* kTwinSensorFile = sim::kSensorFileName;
constexpr const char* kChildErrors = "rehearsal-errors.txt";
constexpr const char* kRehearsalCommand = "rehearse";
// MakeSnapshot appends the process id and a dash, and RemoveStaleScratch reads the id straight
// after this prefix, so the two must change together.
constexpr const char* kScratchPrefix = "rehearsal-";
// 1 << 20 is 1048576 bytes; SameBytes holds two buffers of this size.
constexpr size_t kCompareChunk = 1 << 20;
// Written as hex, 16 bytes make a token of 32 characters.
constexpr size_t kTokenBytes = 16;
// A rehearsal has no pace; one that runs this long is stuck.
constexpr int kRehearsalTimeoutSeconds = 600;

// A relative path with the system's separator as '/' and without its "." parts:
// "5.3/./App.bin" (and on Windows "5.3\.\App.bin") is "5.3/App.bin".
std::string PlainRelative(const std::string& path)
{
    std::string plain;
    std::string part;
    // Runs one step past the end, where a made-up '/' closes the last part; without it
    // "5.3/App.bin" would lose "App.bin".
    for (size_t i = 0; i <= path.size(); ++i)
    {
        const char c = i < path.size() ? path[i] : '/';
        if (c != '/' && c != platform::kPathSeparator)
        {
            part += c;
            continue;
        }
        // Empty parts are dropped with the "." ones, so "a//b/" gives "a/b" and a leading
        // separator vanishes. A ".." is kept as it stands.
        if (!part.empty() && part != ".")
            plain += (plain.empty() ? "" : "/") + part;
        part.clear();
    }
    return plain;
}

// Whether two files hold the same bytes, read a piece at a time.
bool SameBytes(const std::string& a, const std::string& b)
{
    // A file that can't be opened counts as different, even when neither can be.
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    if (!first || !second)
        return false;
    std::vector<char> one(kCompareChunk), two(kCompareChunk);
    for (;;)
    {
        first.read(one.data(), static_cast<std::streamsize>(one.size()));
        second.read(two.data(), static_cast<std::streamsize>(two.size()));
        const std::streamsize got = first.gcount();
        // Differing counts mean differing lengths, and testing them first keeps the comparison
        // within what both reads filled.
        if (got != second.gcount() || !std::equal(one.begin(), one.begin() + got, two.begin()))
            return false;
        // A read that fills the buffer exactly does not set eof. Two equal files of 1048576 bytes
        // thus take a second round, in which both get 0 bytes and reach eof, and are then the
        // same. A read error ends here too, and gives false.
        if (got == 0 || first.eof() || second.eof())
            return first.eof() == second.eof() && !first.bad() && !second.bad();
    }
}

// The stream is closed before it is tested, since buffered bytes may reach the disk only then and
// a full disk would show no earlier. A failed open is caught by the same test.
bool WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return !out.fail();
}

// A file that can't be opened reads as empty, so callers can't tell it from an empty one.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A random text that only the tool and its child know.
std::string NewToken()
{
    // An empty result means that the random source failed; RunOnTwin gives up on it, because an
    // empty token is never accepted by the child.
    unsigned char bytes[kTokenBytes] = {};
    if (!platform::RandomBytes(bytes, sizeof(bytes)))
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string token;
    // High half first: the byte 0x3F becomes "3f".
    for (unsigned char byte : bytes)
        token += {digits[byte >> 4], digits[byte & 0xF]};
    return token;
}

// A member of the child's report; a missing, null or mistyped one (a child
// that ended early) reads as empty, zero or false.
std::string TextOf(const Json& object, const char* key)
{
    const auto member = object.find(key);
    return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// A number with a fraction part, even 3.0, is not an integer to the JSON library and reads as 0.
// Callers narrow the result to the width of their field.
int64_t NumberOf(const Json& object, const char* key)
{
    const auto member = object.find(key);
    return member != object.end() && member->is_number_integer() ? member->get<int64_t>() : 0;
}

// Only a JSON true counts; 1 or "true" reads as false.
bool FlagOf(const Json& object, const char* key)
{
    const auto member = object.find(key);
    return member != object.end() && member->is_boolean() && member->get<bool>();
}

// Gives a copy, with null for a missing member, so that callers need only test the type.
Json MemberOf(const Json& object, const char* key)
{
    const auto member = object.find(key);
    return member != object.end() ? *member : Json(nullptr);
}

} // namespace

void RemoveStaleScratch(const std::string& base)
{
    // Cleaning up is a side job: when the directory can't be listed, the error is dropped and the
    // run goes on.
    std::vector<std::string> names;
    std::string error;
    if (!platform::ListDirectory(base, names, error))
        return;
    // the rehearsals' scratch directories, and the seats of the library's
    // log that a killed run left
    for (const char* kind : {kScratchPrefix, platform::kFolderSeatPrefix})
    {
        const size_t prefix = std::strlen(kind);
        for (const std::string& name : names)
        {
            if (name.compare(0, prefix, kind) != 0)
                continue;
            // The number ends at the first character that is no digit: "rehearsal-1234-ab" gives
            // 1234. A name with no digits there gives 0.
            const long pid = std::strtol(name.c_str() + prefix, nullptr, 10);
            platform::RemoveUnlockedScratch(platform::JoinPath(base, name), pid);
        }
    }
}

namespace
{

// The extra %c catches anything after the third number: "5.3.20" converts 3 items and passes,
// "5.3.20x" converts 4 and "5.3" only 2, and both are refused. The limits are those of the 8, 8
// and 16 bit fields that TwinSensorDocument casts to. On false the outputs may be partly set.
bool ParseFirmware(const std::string& text, unsigned& major, unsigned& minor, unsigned& build)
{
    char end = 0;
    return std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &build, &end) == 3 && major <= 0xFF &&
           minor <= 0xFF && build <= 0xFFFF;
}

} // namespace

bool IsTwinDirectory(std::string& error)
{
    // the child's own directory holds the token that its tool handed it, and
    // the engine is pointed at the twin inside it
    const char* token = std::getenv(kRehearsalTokenVariable);
    const char* sensor = std::getenv("XNEE_SENSOR_FILE");
    // An empty token is turned away first, because a missing token file also reads as empty and
    // would otherwise match. The paths are compared as text, so RunOnTwin must pass the scratch
    // path spelled as CurrentDirectory gives it in the child.
    const bool ours = token != nullptr && token[0] != '\0' && sensor != nullptr &&
                      std::string(sensor) == platform::JoinPath(platform::CurrentDirectory(), kTwinSensorFile) &&
                      ReadText(kRehearsalTokenFile) == token;
    if (!ours)
        error = "rehearse is the tool's own step inside an upgrade, on a simulated twin; run quarvel-upgrade upgrade";
    return ours;
}

// RunOnTwin sets the variable to exactly "1" or removes it from the child's environment; other
// values count as no.
bool RehearsalDespiteUpToDate()
{
    const char* value = std::getenv(kRehearsalDespiteUpToDateVariable);
    return value != nullptr && std::string(value) == "1";
}

RunScratch::~RunScratch()
{
    // released first: on Windows the lock file can't be removed while it is open
    platform::ReleaseScratchLock(lock_);
    // MakeSnapshot empties path_ on its failures, so a directory that was never made or is already
    // gone is not removed here.
    if (!path_.empty())
        platform::RemoveTree(path_);
}

bool RunScratch::MakeSnapshot(const std::string& firmware, std::string& error)
{
    unsigned major = 0, minor = 0, build = 0;
    if (!ParseFirmware(firmware, major, minor, build))
    {
        error = "the firmware version " + firmware + " names no version directory";
        return false;
    }
    std::string base;
    if (!platform::PrivateDirectory(base, error))
    {
        error = "the tool's private directory can't be used: " + error;
        return false;
    }
    // Done before this run's own directory is made, so that one can't be among the names looked
    // at.
    RemoveStaleScratch(base);
    const std::string prefix = platform::JoinPath(base, kScratchPrefix + std::to_string(platform::ProcessId()) + "-");
    std::string reason;
    if (!platform::MakeUniqueDirectory(prefix, path_, reason))
    {
        // Emptied so that the destructor does not remove a path this run did not create.
        path_.clear();
        error = "cannot create a rehearsal directory " + prefix + "XXXXXX: " + reason;
        return false;
    }
    lock_ = platform::TakeScratchLock(path_, reason);
    if (lock_ == platform::kNoLock)
    {
        error = "cannot lock the rehearsal directory: " + reason;
        platform::RemoveTree(path_);
        path_.clear();
        return false;
    }

    // read through the current directory: the package this run works in,
    // whatever its path names meanwhile; a file beyond the tool's file size
    // limit is refused by name
    platform::SetFileSizeSignalIgnored(true);
    // Gathered in a local map and taken over into identities_ only once the whole snapshot has
    // succeeded.
    platform::FileIdentities identities;
    const std::string directory = package::VersionDirName(major, minor);
    bool copied = true;
    digests_.clear();
    // the signed list is checked in the snapshot, so that what was verified is what is written
    for (const char* name : {package::kSumsFile, package::kSignatureFile})
        if (copied && platform::EntryExists(name))
            copied = CopyPackageEntry(name, identities, reason, false);
    // a package without a signature has no list to hold its files to: its
    // files are copied in the kernel, unhashed
    hashing_ = platform::EntryExists(platform::JoinPath(path_, package::kSignatureFile));
    // A package without the marker image still gets its snapshot; the lack shows later, when
    // RefuseRehearsal finds no marker flashed on the twin.
    if (copied && platform::EntryExists(QU_MARKER_IMAGE_NAME))
        copied = CopyPackageEntry(QU_MARKER_IMAGE_NAME, identities, reason);
    // Without a directory for this firmware the snapshot still succeeds, holding no configuration.
    if (copied && platform::IsDirectory(directory))
    {
        copied = platform::MakeDirectory(platform::JoinPath(path_, directory), reason);
        std::vector<std::string> names;
        for (unsigned k = package::kFirstConfigFile; copied && k <= package::kLastConfigFile; ++k)
        {
            // as the library searches them: up to the first missing number
            const std::string config = platform::JoinPath(directory, package::ConfigFileName(k));
            if (!platform::EntryExists(config))
                break;
            copied = CopyPackageEntry(config, identities, reason);
            if (copied)
            {
                // The image names come from the copy, not from the package, so the images gathered
                // are those of the configuration that the child will read, even if the package's
                // file changes meanwhile.
                std::ifstream copy(platform::JoinPath(path_, config), std::ios::binary);
                package::ImageNamesIn(copy, names);
            }
        }
        // Several configurations may name the same image; sorting brings equal names together so
        // that unique leaves one of each.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (size_t i = 0; copied && i < names.size(); ++i)
        {
            // A name that is not a bare file name, or an image the package lacks, is passed over
            // without failing the snapshot. One already in the snapshot, such as a configuration
            // named as an image, is not copied again.
            const std::string image = platform::JoinPath(directory, names[i]);
            if (package::IsBareFileName(names[i]) && platform::EntryExists(image) &&
                !platform::EntryExists(platform::JoinPath(path_, image)))
                copied = CopyPackageEntry(image, identities, reason);
        }
    }
    // Switched back before the result is looked at, so that the failure path restores it too.
    platform::SetFileSizeSignalIgnored(false);
    if (!copied)
    {
        // Once copied is false the later copies are skipped, so reason still tells of the first
        // failure.
        error = "cannot take the package's snapshot: " + reason;
        platform::ReleaseScratchLock(lock_);
        // Reset so that the destructor does not release the same lock a second time.
        lock_ = platform::kNoLock;
        platform::RemoveTree(path_);
        path_.clear();
        return false;
    }
    // Keyed by the plain form, because SameInPackage looks up by it: "5.3/./App.bin" and
    // "5.3/App.bin" must meet in one entry.
    for (const auto& [path, identity] : identities)
        identities_[PlainRelative(path)] = identity;
    return true;
}

// Hashes only when the caller asks and hashing_ is set. MakeSnapshot copies the list and its
// signature before it decides hashing_, so those two pass false, and files to be hashed must come
// after that decision.
bool RunScratch::CopyPackageEntry(const std::string& relative, platform::FileIdentities& identities, std::string& error,
                                  bool hashed)
{
    Hasher hasher(digests_);
    return platform::CopyIntoDirectory(relative, path_, identities, error, hashed && hashing_ ? &hasher : nullptr);
}

void RunScratch::Hasher::Began(const std::string& path)
{
    path_ = PlainRelative(path);
    // The result is dropped: this clears out bytes of an earlier file whose copy stopped before
    // Ended, which would spoil this file's digest.
    hash_.Final();
}

void RunScratch::Hasher::Copied(const void* data, size_t size)
{
    hash_.Add(data, size);
}

void RunScratch::Hasher::Ended()
{
    // Stored only at the end of a file, so a copy that broke off leaves no digest under its name.
    digests_[path_] = hash_.Final();
}

// Tells whether the package's file is still the one in the snapshot. For a file with a recorded
// identity, the identity now is compared and no contents are read; one that can't be had counts as
// changed. Other files are compared byte by byte with the scratch copy. The relative path is taken
// from the current directory, which must still be the package's.
bool RunScratch::SameInPackage(const std::string& relative) const
{
    const auto copied = identities_.find(PlainRelative(relative));
    if (copied == identities_.end())
        return SameBytes(relative, platform::JoinPath(path_, relative));
    std::string now;
    return platform::FileIdentity(relative, now) && now == copied->second;
}

Json TwinSensorDocument(const std::string& firmware, const FileTable& table)
{
    unsigned major = 0, minor = 0, build = 0;
    // The result is not looked at: the firmware must be one that ParseFirmware accepts, which
    // RunOnTwin checks before it calls.
    ParseFirmware(firmware, major, minor, build);
    sim::SimSensorState twin;
    twin.major = static_cast<uint8_t>(major);
    twin.minor = static_cast<uint8_t>(minor);
    twin.build = static_cast<uint16_t>(build);
    twin.flashSize = sim::kMaxFlashSize;
    twin.inMemory = true;
    // Of a row's attributes only the read-only one is carried over; the others are left clear on
    // the twin.
    for (const FlashFileRow& row : table.files)
        twin.files.push_back({row.id, row.type, row.version, row.offset, row.sizeInWords, row.crc,
                              static_cast<uint16_t>(row.readOnly ? flash_file::kReadOnly : 0)});
    // the simulated sensor's own file, as its package kit writes it
    return kit::SensorDocument(twin);
}

// True means that a report was read, not that the upgrade went well: a rehearsal that failed on
// the twin also returns true, with its failure in twinReport for RefuseRehearsal. The scratch
// directory must already hold the snapshot.
bool RunOnTwin(const TwinRequest& request, const RunScratch& scratchDirectory, TwinReport& twinReport,
               std::string& error)
{
    unsigned major = 0, minor = 0, build = 0;
    if (!ParseFirmware(request.firmware, major, minor, build))
    {
        error = "the firmware version " + request.firmware + " is not a version a twin can be made of";
        return false;
    }
    // Only whether an engine was found matters here; the reason for a refusal is already in error.
    if (FindSimulatedEngine(error).empty())
        return false;
    const std::string token = NewToken();
    if (token.empty())
    {
        error = "cannot read the system's random source for the rehearsal's token";
        return false;
    }
    const std::string& scratch = scratchDirectory.Path();
    std::string reason;
    const std::string twin = platform::JoinPath(scratch, kTwinSensorFile);
    // Both files must be there before the child starts, since IsTwinDirectory compares the token
    // file with the child's environment.
    if (!WriteText(twin, TwinSensorDocument(request.firmware, request.table).dump(2)) ||
        !WriteText(platform::JoinPath(scratch, kRehearsalTokenFile), token))
    {
        error = "cannot write the twin's sensor file in " + scratch;
        return false;
    }

    // the child: the tool itself, in the scratch directory, on the twin, with
    // no pace and no journal of the caller's
    platform::ChildRequest child;
    child.args = {ToolPath(), "--library", request.libraryPath, "--json"};
    if (request.hasSerial)
        child.args.insert(child.args.end(), {"--serial", request.serial});
    // Another command of the tool can be run on the twin in place of the rehearsal; an empty one
    // means the rehearsal.
    child.args.push_back(request.command.empty() ? std::string(kRehearsalCommand) : request.command);
    child.directory = scratch;
    child.setEnvironment = {{"XNEE_SENSOR_FILE", twin}, {kRehearsalTokenVariable, token}};
    child.unsetEnvironment = {"XNEE_DELAY_MS", "XNEE_JOURNAL"};
    // only this request tells the child to go on at an up-to-date twin,
    // never the caller's environment
    if (request.despiteUpToDate)
        child.setEnvironment.push_back({kRehearsalDespiteUpToDateVariable, "1"});
    else
        child.unsetEnvironment.push_back(kRehearsalDespiteUpToDateVariable);
    // Lies in the scratch directory and goes with it, so what is needed of it is read below, into
    // error.
    child.errorFile = platform::JoinPath(scratch, kChildErrors);
    child.timeoutSeconds = kRehearsalTimeoutSeconds;
    platform::ChildResult result;
    if (!platform::RunChild(child, result, reason))
    {
        error = "cannot start the rehearsal: " + reason;
        return false;
    }
    // A child stopped for time is refused before its output is parsed, whatever it had printed by
    // then.
    if (result.timedOut)
    {
        error = "the rehearsal did not end within " + std::to_string(kRehearsalTimeoutSeconds) + " s and was stopped";
        return false;
    }
    const std::string& text = result.output;
    // With exceptions off, broken or cut-off JSON gives a discarded value instead of a throw. The
    // child's exit code does not decide here: a report is used however the child ended.
    const Json report = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (report.is_discarded() || !report.is_object())
    {
        // Without a report, the child's error output is the best account of what happened; its
        // line ends are cut so that it closes the message neatly.
        std::string errors = ReadText(child.errorFile);
        while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r'))
            errors.pop_back();
        error = "the rehearsal ended without a report (" + result.ending + ")" +
                (errors.empty() ? std::string() : ": " + errors);
        return false;
    }
    twinReport = ReadTwinReport(report);
    return true;
}

// A step that StageNamed did not know is shown as the child wrote it. For an upload, entry 2 with
// image App.bin reads "File2 of" the configuration, then the image's name, which is left out when
// the report had none.
std::string TwinFailure::Where(const std::string& config) const
{
    if (!stage)
        return stepName;
    const std::string where = StageRow(*stage).where;
    if (*stage == UpgradeStage::kCount)
        return where + " " + config;
    if (*stage == UpgradeStage::kUpload)
        return where + " File" + std::to_string(entry) + " of " + config +
               (image.empty() ? std::string() : ", image \"" + image + "\"");
    return where;
}

// The field "reported" is not written: that the object exists says it, and ReadTwinReport sets it
// from that. The offset is null without a flash, so that 0 is not taken for a real place.
Json RehearsedMarkerJson(const RehearsedMarker& marker)
{
    return {{"flashed", marker.flashed},
            {"offset", marker.flashed ? Json(marker.offset) : Json(nullptr)},
            {"listed", marker.listed},
            {"stands", marker.stands},
            {"type_name", marker.typeName ? Json(*marker.typeName) : Json(nullptr)},
            {"deleted_by_clearing", marker.deletedByClearing}};
}

RehearsedMarker MarkerOnTwin(const LoggedPreparation& prepared, bool listed, const FileTable& table)
{
    // Looked up only after a logged flash; otherwise an unset offset could pick out a file that
    // has nothing to do with the marker.
    const FlashFileRow* row = prepared.markerFlashed ? table.AtOffset(prepared.markerOffset) : nullptr;
    RehearsedMarker marker;
    marker.reported = true;
    marker.flashed = prepared.markerFlashed;
    marker.offset = prepared.markerOffset;
    // A table that was listed but is incomplete counts as not listed, since a missing row would
    // prove nothing.
    marker.listed = listed && table.Complete();
    marker.stands = row != nullptr && row->type == UPGRADE_IN_PROGRESS;
    if (row != nullptr)
        marker.typeName = row->typeName;
    marker.deletedByClearing = prepared.Deleted(prepared.markerOffset);
    return marker;
}

// With no upload logged, "images" is an empty array, which RefuseRehearsedPlan later refuses. A
// log without an upgrade area gives null, and ReadTwinReport then leaves its area unset.
void ReportRehearsedUpgrade(const std::vector<LogLine>& lines, Json& report)
{
    Json images = Json::array();
    for (const UploadedImage& image : UploadedImages(lines))
        images.push_back(ExactImageJson(image));
    report["images"] = images;
    uint32_t first = 0, end = 0;
    report["area"] = LoggedUpgradeArea(lines, first, end) ? Json{{"first", first}, {"end", end}} : Json(nullptr);
}

bool TwinReport::Rehearsed() const
{
    return result == kRehearsedResult;
}

// Does not fail: what is missing or mistyped stays empty, zero or unset, and the judging is left
// to the two refusal functions.
TwinReport ReadTwinReport(const Json& report)
{
    TwinReport twin;
    if (!report.is_object())
        return twin;
    twin.result = TextOf(report, "result");
    twin.exitCode = NumberOf(report, "exit_code");
    const Json error = MemberOf(report, "error");
    if (error.is_object())
        twin.errorMessage = TextOf(error, "message");
    const Json failure = MemberOf(report, "failure");
    if (failure.is_object())
    {
        // Any failure object counts as a failure, even one with no usable members.
        TwinFailure failed;
        failed.stepName = TextOf(failure, "step");
        failed.stage = StageNamed(failed.stepName);
        failed.entry = static_cast<int32_t>(NumberOf(failure, "entry"));
        failed.image = TextOf(failure, "image");
        failed.line = TextOf(failure, "line");
        failed.status = static_cast<uint32_t>(NumberOf(failure, "status"));
        twin.failure = failed;
    }
    twin.config = TextOf(report, "config");
    twin.target = TextOf(report, "target");
    const Json marker = MemberOf(report, "marker");
    if (marker.is_object())
    {
        twin.marker.reported = true;
        twin.marker.flashed = FlagOf(marker, "flashed");
        twin.marker.offset = static_cast<uint32_t>(NumberOf(marker, "offset"));
        twin.marker.listed = FlagOf(marker, "listed");
        twin.marker.stands = FlagOf(marker, "stands");
        const Json typeName = MemberOf(marker, "type_name");
        // Left unset for null, which RefuseRehearsal words as no file standing at the offset.
        if (typeName.is_string())
            twin.marker.typeName = typeName.get<std::string>();
        twin.marker.deletedByClearing = FlagOf(marker, "deleted_by_clearing");
    }
    twin.tableAfter = TableFromJson(MemberOf(report, "table_after"));
    twin.images = ImagesFromJson(MemberOf(report, "images"));
    twin.firmwareAfter = TextOf(report, "firmware_after");
    twin.entries = static_cast<int32_t>(NumberOf(report, "num_files"));
    const Json area = MemberOf(report, "area");
    if (area.is_object())
        twin.area =
            FlashArea{static_cast<uint32_t>(NumberOf(area, "first")), static_cast<uint32_t>(NumberOf(area, "end"))};
    twin.summary = {{"result", MemberOf(report, "result")},
                    {"failure", failure},
                    {"firmware_after", MemberOf(report, "firmware_after")},
                    {"area", area}};
    return twin;
}

// No value means that the run may go on. The order of the checks matters: a failed step is named
// first as the most exact reason, then an early end, and only a finished rehearsal has its
// configuration, target and marker compared.
std::optional<Refusal> RefuseRehearsal(const TwinReport& twin, const RunFacts& facts)
{
    if (twin.failure)
    {
        const TwinFailure& failure = *twin.failure;
        // A report without a status reads as 0, which is XN_STATUS_OK, so the message and the JSON
        // then leave the status out.
        const bool hasStatus = failure.status != XN_STATUS_OK;
        return Refusal{kExitRehearsalFailed,
                       "the rehearsal on a simulated twin of the sensor failed " +
                           failure.Where(ShownPath(facts.config)) +
                           (failure.line.empty() ? std::string() : ": the library logged \"" + failure.line + "\"") +
                           (hasStatus ? ": " + DescribeStatus(failure.status) : std::string()),
                       hasStatus ? StatusJson(failure.status) : Json(nullptr)};
    }
    if (!twin.Rehearsed())
        // ended before its upgrade: not supported or up to date on the twin, or unable to start
        return Refusal{kExitRehearsalFailed,
                       "the rehearsal on a simulated twin of the sensor ended before its upgrade (" +
                           (twin.result.empty() ? "exit code " + std::to_string(twin.exitCode) : twin.result) +
                           (twin.errorMessage.empty() ? std::string() : ": " + twin.errorMessage) + ")"};
    // The child worked on the snapshot and this run on the package, so a different configuration
    // or target means that the two no longer agree.
    if (twin.config != facts.config || twin.target != facts.target)
        return Refusal{kExitPackageChanged, "the rehearsal found " + twin.config + " (target " + twin.target +
                                                ") where this run found " + ShownPath(facts.config) + " (target " +
                                                facts.target + "): the package changed meanwhile"};
    // after the clearing an upload-in-progress file must stand at the
    // marker's offset: else an upgrade that stops midway would look finished
    // to the sensor and to the next run
    const RehearsedMarker& marker = twin.marker;
    if (marker.reported && marker.stands)
        return std::nullopt;
    std::string why = "the rehearsal on a simulated twin of the sensor shows no upload-in-progress file at the "
                      "marker's offset";
    // From here on the refusal is certain and only its wording is chosen. The clearing is asked
    // about before the listing and the type, because a deleted marker explains why nothing stands
    // there.
    if (!marker.reported || !marker.flashed)
        why +=
            " after the clearing: the library logged no flash of the marker image " + std::string(QU_MARKER_IMAGE_NAME);
    else
    {
        why += " " + Hex(marker.offset) + " after the clearing: ";
        if (marker.deletedByClearing)
            why += "the upgrade area of " + ShownPath(facts.config) + " covers it, and the clearing deleted the marker";
        else if (!marker.listed)
            why += "the twin's table could not be listed";
        else if (marker.typeName)
            why += "the marker image " + std::string(QU_MARKER_IMAGE_NAME) + " flashed a file of type " +
                   *marker.typeName + ", not an upload-in-progress file";
        else
            why += "no file stands there";
    }
    return Refusal{kExitRehearsalFailed, why + "; an upgrade that stopped midway would look finished"};
}

// To be asked after RefuseRehearsal has passed: a child that ended early also reports no images,
// and would be blamed here on the configuration.
std::optional<Refusal> RefuseRehearsedPlan(const TwinReport& twin, const RunFacts& facts)
{
    if (twin.images.empty())
        return Refusal{kExitNothingToWrite, "the configuration " + ShownPath(facts.config) + " writes no image (" +
                                                std::to_string(twin.entries) +
                                                " entries, none uploaded on the twin), yet the upgrade would "
                                                "clear the upgrade area"};
    // Compared as text; a report without the version reads as empty and so differs from a target
    // that is set.
    if (twin.firmwareAfter != facts.target)
        return Refusal{kExitWrongTarget, "after the rehearsal the twin reports " + twin.firmwareAfter +
                                             ", not the target " + facts.target + " of " + ShownPath(facts.config) +
                                             ": the package's application image carries another version"};
    return std::nullopt;
}

} // namespace host
