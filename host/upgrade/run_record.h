// The tool's own record of its upgrade runs, beside the library's logs:
// ULog/quarvel-upgrade.runs in the package directory. The upgrade log is the
// library's and tells what the library did; the record tells what the tool
// set out to do and how each run ended, so that an upgrade that began
// writing to the flash and did not end done and verified is known as such,
// whatever the flash shows afterwards (a marker removed, a version that
// reads as the target).
//
// A text file of tab-separated lines, appended to and flushed to the disk
// line by line:
//
//   began <TAB> run <TAB> time <TAB> command <TAB> from <TAB> to <TAB> log <TAB> images
//   ended <TAB> run <TAB> time <TAB> command <TAB> from <TAB> to <TAB> log <TAB> outcome <TAB> exit code
//
// "began" is written just before the first write to the flash; "ended" once
// the run's outcome is known (every upgrade run, those that wrote nothing
// too). run is an id of the run, time its UTC time
// (2026-12-25T17:05:09+00:00; an older tool's 2026-12-25T17:05:09Z is read
// as the same), from and to the firmware versions, log the log file relative to the
// package directory, outcome the report's result ("upgraded", "failed",
// "stopped", "not verified", "refused", ...). A run with "began" and no
// "ended" was killed or lost its power while it wrote. images is what the
// run planned to write, as the read-back checks it:
// images=OFFSET:WORDS:CRC16,... (0x40000:49152:0x1234), each image's flash
// offset, its size in the table's words and the low 16 bits of its CRC-32;
// with the target, it lets a later run tell that every image is in place.
// A "began" line without it (an older tool's) has no plan. A run can have
// a second "ended" line: a later run's read-back that found every image of
// its plan in place ends it done, its command then saying so.
//
//   detail <TAB> run <TAB> start <TAB> reason
//
// follows an "ended" line, for history: start is where the run's lines
// begin in its log (the file's size before its banner: a log holds every
// run of its second), reason the message that the run ended with (why it
// was refused, what failed), empty when it ended well. A line of its own,
// so that a reader that does not know it passes it over and still reads
// every "ended" line.
//
//   plan <TAB> run <TAB> configuration <TAB> files
//
// follows a "began" line with a plan, on the disk before the first write
// too: the configuration that the plan came from ("5.3/./Config.002") and
// files=OFFSET:TYPE:VERSION,... (0x40000:6:0x0503002d), the type and version
// that the twin listed for each planned image. It tells a newer image of
// the same configuration from one that undoes the plan. A line of its own
// for the same reason; without it (an older tool's record, a power cut
// right after "began") an image of the plan counts only as itself.
//
//   signer <TAB> run <TAB> key
//
// follows a "began" line: the id of the key that signed the package that
// the run writes (as minisign shows it), or "unsigned" for a package
// written with --allow-unsigned.
#pragma once

#include <string>
#include <vector>

#include "platform/host_platform.h"
#include "upgrade/upgrade_plan.h"

namespace host
{

// The record's path, relative to the package directory, and its name in the
// log folder.
constexpr const char* kRunRecordFile = "ULog/quarvel-upgrade.runs";
constexpr const char* kRunRecordName = "quarvel-upgrade.runs";
// The signer of a package written with --allow-unsigned.
constexpr const char* kUnsignedSigner = "unsigned";
// The outcome of a run that ended done and verified.
constexpr const char* kRunOutcomeDone = "upgraded";
// What a run that began writing and has no "ended" line is, as check and
// history both tell it.
constexpr const char* kRunWithoutEnd =
    "ended from outside: the run record has no end (killed, a power cut, or a Ctrl-C that ended the tool at once)";

struct RecordedRun
{
    std::string run;
    std::string began; // the time of its "began" line; empty when it wrote nothing
    std::string ended; // the time of its "ended" line; empty when it has none
    std::string command;
    std::string from;
    std::string to;
    std::string log;
    std::string outcome; // empty without an "ended" line
    int exitCode = -1;
    std::string reason;    // the message it ended with; empty when none was recorded
    int64_t logStart = -1; // where its lines begin in its log; -1 when not recorded
    std::string signer;    // the key id that signed what it wrote, "unsigned"; empty when not recorded
    // what its "began" line recorded of the images it planned to write
    bool hasPlan = false;
    std::vector<PlannedImage> planned;
    // the configuration of its plan, from its "plan" line; empty without
    // one (its images' types are then unknown)
    std::string config;

    bool BeganWriting() const { return !began.empty(); }
    // Began writing, and did not end done and verified.
    bool Unfinished() const { return BeganWriting() && (ended.empty() || outcome != kRunOutcomeDone); }
};

// The runs of the record in the log folder, in the order they began, read as
// a stream in bounded memory. Lines that are not the record's are passed
// over: a line too long for the record, and a last line without its end (a
// write torn by a power cut); a line of the record appended onto a torn one
// is still found. False, with error set, when the record can't be read (no
// regular file, or a read failed): what it holds is then unknown. No record
// is no error: no runs.
bool ReadRunRecord(const platform::DirectoryHandle& folder, std::vector<RecordedRun>& runs, std::string& error);

// The last run that began writing, when it is unfinished; null otherwise (a
// later run that ended done and verified finished what it left).
const RecordedRun* UnfinishedRun(const std::vector<RecordedRun>& runs);

// What differs between the plan that run recorded (its images, its target)
// and the sensor as this run reads it; empty when nothing does, and the
// earlier upgrade is then finished after all. Without a recorded plan,
// nothing can be told: one difference that says so.
std::vector<std::string> VerifyRecordedPlan(const RecordedRun& run, const std::string& version, const FileTable& table);

// What an upgrade that finishes run would leave undone of the plan that
// run recorded. Each image of that plan must be in the upgrade's end state
// (upgrade.after, the twin's table after its rehearsal) at its offset, with
// its size and CRC, or be replaced there by a newer image of the same type
// that the upgrade writes from the configuration of that plan (config: the
// upgrade's). lacking: the images that the sensor does not hold now (now:
// its table as this run listed it), which the upgrade does not restore;
// undone: those it holds now, which the upgrade deletes or replaces. Both
// empty when the upgrade keeps the plan, and when the record holds none.
// kept: the images of that plan that stay as they are without the upgrade
// writing them, with the type and version that the end state lists; its
// read-back checks them too, and its own record carries them on.
struct PlanShortfall
{
    std::vector<PlannedImage> lacking;
    std::vector<PlannedImage> undone;
    std::vector<PlannedImage> kept;

    bool Empty() const { return lacking.empty() && undone.empty(); }
};
PlanShortfall ShortfallOfRecordedPlan(const RecordedRun& run, const FileTable& now, const UpgradePlan& upgrade,
                                      const std::string& config);
// The path that a kept image of an earlier plan carries, with entry 0.
constexpr const char* kKeptImagePath = "the image that an earlier upgrade wrote";
// "0x80000 (DEPTH_CMOS, 8192 words, CRC 0x1C3D)": an image of a recorded
// plan as the messages name it.
std::string RecordedImageText(const PlannedImage& image);

// One run's lines, written as the run goes.
class RunRecorder
{
public:
    // folder: the log folder as the run checked it, held open; the record is
    // opened in it at the first line and kept open to the last.
    RunRecorder(std::string command, const platform::DirectoryHandle& folder);
    ~RunRecorder();
    RunRecorder(const RunRecorder&) = delete;
    RunRecorder& operator=(const RunRecorder&) = delete;

    // The "began" line and its "plan" (config: the configuration that the
    // images come from), on the disk before it returns; false, with error
    // set, when they can't be.
    bool Began(const std::string& from, const std::string& to, const std::string& log,
               const std::vector<PlannedImage>& images, const std::string& config, std::string& error);
    // The "ended" line; the run's other fields as they are known by now.
    // Its "detail" line follows: logStart, where the run's lines begin in
    // its log, and reason, the message that the run ended with.
    void Ended(const std::string& from, const std::string& to, const std::string& log, const std::string& outcome,
               int exitCode, int64_t logStart = -1, const std::string& reason = std::string());
    // An "ended" line for an earlier run whose plan this run's read-back
    // found in place: done, with exit code 0, its command saying how it
    // ended. False, with error set, when it can't be written.
    bool EndedVerifiedLater(const RecordedRun& earlier, std::string& error);
    // The "signer" line, after "began": the key id, or kUnsignedSigner.
    bool Signed(const std::string& keyId, std::string& error);

private:
    std::string Line(const char* kind, const std::string& run, const std::string& command, const std::string& from,
                     const std::string& to, const std::string& log) const;
    bool Append(const std::string& line, std::string& error);

    std::string command_;
    const platform::DirectoryHandle& folder_;
    platform::RecordFile file_;
    std::string run_;
};

} // namespace host
