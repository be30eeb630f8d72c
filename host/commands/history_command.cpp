// history: the runs that the library recorded in ULog, newest first, read
// from the logs' own lines and told apart with the tool's run record: done,
// failed (where, with its status), stopped (on request, or ended from
// outside: the log ends with the sensor open), refused before writing (its
// exit code and reason), and the checks, infos and dry runs that wrote
// nothing. Without the record, the logs alone tell what they can. A file
// that can't be made sense of is listed as such and never stops the listing.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "commands.h"
#include "common/upgrade_names.h"
#include "host_text.h"
#include "library/session.h"
#include "platform/host_platform.h"
#include "upgrade/run_record.h"

namespace host
{

namespace
{

constexpr const char* kLogPrefix = QU_LOG_FILE_PREFIX;
// How a run's record tells that a later read-back verified it (its command).
constexpr const char* kVerifiedLater = "verified by a later read-back";
// The run record's outcomes of runs that wrote nothing and refused nothing.
constexpr const char* kRecordedDryRun = "dry run";
constexpr const char* kRecordedUpToDate = "up to date";
constexpr const char* kRecordedStopped = "stopped";
constexpr const char* kRecordedNotVerified = "not verified";
// How a run's message names its log at its end.
constexpr const char* kLogClause = "; log: ";
// "2027-01-03T23:34:01", without the offset
constexpr size_t kIsoDateAndTime = 19;

struct Run
{
    LoggedRun logged;
    std::string sortKey;
    std::string log;                       // as the user finds it: the absolute path
    std::string logEntry;                  // as the run record names it: ULog/name
    size_t order = 0;                      // position within its file, to keep runs of one second apart
    std::string unreadable;                // why the file could not be read as a log
    const RecordedRun* recorded = nullptr; // the tool's record of this run, when it has one
};

// What history says of one run.
struct Told
{
    std::string outcome;
    std::string detail;
    int exitCode = -1; // -1: not known (no record of the run)
};

// "12/24/26" and "02:38:09" as "26-12-24 02:38:09", which sorts by time.
std::string SortKey(const std::string& date, const std::string& time)
{
    if (date.size() != 8 || date[2] != '/' || date[5] != '/')
        return date + " " + time;
    return date.substr(6, 2) + "-" + date.substr(0, 2) + "-" + date.substr(3, 2) + " " + time;
}

// Texts of a log shown on the terminal keep no control characters.
std::string Printable(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

Run Unreadable(const std::string& path, std::string why)
{
    Run run;
    run.log = path;
    run.unreadable = std::move(why);
    return run;
}

std::vector<Run> ReadRuns(const std::string& entry)
{
    const std::string path = platform::JoinPath(CurrentDirectory(), entry);
    // read as a stream: what is kept is what each run tells, so a log of any
    // size is listed in little memory
    LoggedRunReader reader;
    switch (ForEachLogLine(path, 0, true, [&](const LogLine& line) { reader.Line(line); }))
    {
    case LogRead::kRead:
        break;
    case LogRead::kCannotOpen:
        return {Unreadable(path, "the file cannot be read")};
    case LogRead::kNotALog:
        return {Unreadable(path, "not an upgrade log: it does not begin with the library's banner, or holds a line "
                                 "longer than " +
                                     std::to_string(kMaxLogLineBytes) + " bytes")};
    }
    std::vector<Run> runs;
    for (const LoggedRun& logged : reader.Runs())
    {
        Run run;
        run.logged = logged;
        run.sortKey = SortKey(logged.date, logged.time);
        run.log = path;
        run.logEntry = entry;
        run.order = runs.size();
        runs.push_back(std::move(run));
    }
    if (runs.empty())
        return {Unreadable(path, "no run of the upgrade library in it")};
    return runs;
}

// Entries of ULog named like logs that are not regular files.
std::vector<std::string> NotRegularFiles()
{
    std::vector<std::string> paths;
    std::vector<std::string> names;
    std::string error;
    if (!platform::ListDirectory(QU_LOG_DIRECTORY, names, error))
        return paths;
    for (const std::string& name : names)
    {
        const std::string path = platform::JoinPath(QU_LOG_DIRECTORY, name);
        int64_t size = 0;
        if (name.compare(0, std::strlen(kLogPrefix), kLogPrefix) == 0 && platform::EntryExists(path) &&
            !platform::RegularFileSize(path, size))
            paths.push_back(path);
    }
    return paths;
}

// Each recorded upgrade joined with its run in the log it names. A log file
// holds the runs of one second, and a check writes the same lines as an
// upgrade refused before writing: a run is found by where its lines begin,
// which the record holds; for a record without it (an older tool's), the
// record's runs of a file are matched from its last run back, a run that
// began writing with a run whose log shows the flash prepared, any other
// with one that does not.
void JoinRecord(std::vector<Run>& runs, const std::vector<RecordedRun>& recorded)
{
    std::map<std::string, std::vector<Run*>> byLog;
    for (Run& run : runs)
        if (run.unreadable.empty())
            byLog[run.logEntry].push_back(&run);
    std::map<std::string, std::vector<const RecordedRun*>> recordedByLog;
    for (const RecordedRun& run : recorded)
        if (!run.log.empty())
            recordedByLog[run.log].push_back(&run);
    for (auto& [log, logged] : byLog)
    {
        const auto found = recordedByLog.find(log);
        if (found == recordedByLog.end())
            continue;
        size_t bound = logged.size();
        for (size_t r = found->second.size(); r-- > 0 && bound > 0;)
        {
            const RecordedRun* record = found->second[r];
            // where its lines begin, when the record has it, tells its run
            // exactly
            size_t match = bound;
            for (size_t i = 0; i < bound && record->logStart >= 0; ++i)
                if (logged[i]->logged.start == record->logStart)
                    match = i;
            if (match < bound)
            {
                logged[match]->recorded = record;
                bound = match;
                continue;
            }
            for (size_t i = bound; i-- > 0 && match == bound;)
                if (logged[i]->logged.wrote == record->BeganWriting())
                    match = i;
            // a run killed between its record's "began" and its first write
            // logged no preparation: the latest run left is its run then
            if (match == bound)
                match = bound - 1;
            logged[match]->recorded = record;
            bound = match;
        }
    }
}

std::string ExitText(int code)
{
    return "exit " + std::to_string(code);
}

// The exit code's meaning from the tool's table, for a record without its
// reason (an older tool's).
std::string ExitMeaning(int code)
{
    for (const ExitCodeMeaning& row : kExitCodes)
        if (static_cast<int>(row.code) == code)
            return row.meaning;
    return "an exit code that this tool does not know";
}

std::string Joined(const std::string& first, const std::string& second)
{
    return first.empty() ? second : second.empty() ? first : first + "; " + second;
}

// What the log alone tells of a run that has no record.
Told FromLog(const LoggedRun& logged, bool recordKnowsUpgrades)
{
    Told told;
    told.outcome = logged.outcome;
    if (logged.hasStatus)
        told.detail = DescribeStatus(logged.status);
    else if (logged.outcome == "not verified")
        told.detail = "the sensor read back " + logged.readBack;
    else if (!logged.wrote)
        told.detail = recordKnowsUpgrades
                          ? "a check, info or verify (no upgrade in the tool's run record wrote this log)"
                          : "a check, info, verify, a dry run, or an upgrade refused before writing";
    else if (logged.outcome == "stopped")
        told.detail =
            logged.stage + (logged.interrupted ? ", ended from outside: the log ends without the library's shutdown "
                                                 "(killed, a power cut, or a Ctrl-C that ended the tool at once)"
                                               : ", on request or by the tool, with the upload marker left in flash");
    return told;
}

// The message a run ended with, without the log's path that ends it: history
// names the log on a line of its own.
std::string ReasonOf(const RecordedRun& record)
{
    const size_t log = record.reason.rfind(kLogClause);
    return log == std::string::npos ? record.reason : record.reason.substr(0, log);
}

// What the record adds: how the run ended, with its exit code and reason.
Told FromRecord(const LoggedRun& logged, const RecordedRun& record)
{
    const std::string reason = ReasonOf(record);
    Told told;
    told.exitCode = record.ended.empty() ? -1 : record.exitCode;
    if (!record.BeganWriting())
    {
        if (record.outcome == kRecordedDryRun)
            told = {"no write", "a dry run", record.exitCode};
        else if (record.outcome == kRecordedUpToDate)
            told = {"no write", "an upgrade: the sensor was up to date", record.exitCode};
        else
            told = {"refused",
                    ExitText(record.exitCode) + ": " + (reason.empty() ? ExitMeaning(record.exitCode) : reason),
                    record.exitCode};
        return told;
    }
    if (record.ended.empty())
    {
        told.outcome = "stopped";
        told.detail = (logged.stage.empty() ? std::string("while it wrote") : logged.stage) + ", " + kRunWithoutEnd;
        return told;
    }
    if (record.outcome == kRunOutcomeDone)
    {
        told.outcome = "done";
        if (record.command.find(kVerifiedLater) != std::string::npos)
            told.detail = kVerifiedLater;
        return told;
    }
    if (record.outcome == kRecordedStopped)
    {
        told.outcome = "stopped";
        told.detail = Joined(logged.stage.empty() ? std::string() : logged.stage + ", on request",
                             ExitText(record.exitCode) + ": " + reason);
        return told;
    }
    if (record.outcome == kRecordedNotVerified)
    {
        told.outcome = "not verified";
        told.detail = reason.empty() ? "the sensor read back " + logged.readBack : reason;
        return told;
    }
    // failed: where and with which status, as the log tells it, and why
    told.outcome = logged.hasStatus && logged.outcome.rfind("failed", 0) == 0 ? logged.outcome : "failed";
    told.detail = logged.hasStatus ? DescribeStatus(logged.status) : ExitText(record.exitCode) + ": " + reason;
    return told;
}

// The process of the run that holds the package now, when that is one of
// the tool's runs; 0 when none does or it can't be told.
long RunningProcess()
{
    // only a user who may write the package can hold its lock
    return platform::DirectoryLockHolder(CurrentDirectory());
}

// The newest run is the one going on when the package is held: by the
// process that the record's run id names, or, without a record, by any run
// of the tool while the log shows the sensor open.
bool IsRunning(const Run& run, long holder)
{
    if (holder == 0)
        return false;
    if (run.recorded != nullptr)
        return run.recorded->ended.empty() && run.recorded->run.rfind(std::to_string(holder) + "-", 0) == 0;
    return run.logged.interrupted;
}

Json Nullable(const std::string& text)
{
    return text.empty() ? Json(nullptr) : Json(text);
}

// The outcome for scripts, one of a fixed set, and the entry where it
// happened ("failed at entry 3": "failed" and 3), null where none.
std::pair<std::string, Json> OutcomeForScripts(const std::string& outcome)
{
    struct Kind
    {
        const char* begins; // the text's beginning
        const char* value;
    };
    static const Kind kinds[] = {
        {"done", "done"},
        {"failed", "failed"},
        {"stopped", "stopped"},
        {"refused", "refused"},
        {"no write", "no_write"},
        {"not verified", "not_verified"},
        {"uploaded, not read back", "not_read_back"},
        {"running", "running"},
        {"unreadable", "unreadable"},
    };
    std::string value = "unknown";
    for (const Kind& kind : kinds)
        if (outcome.rfind(kind.begins, 0) == 0)
        {
            value = kind.value;
            break;
        }
    const size_t entry = outcome.find("entry ");
    if (entry == std::string::npos)
        return {value, nullptr};
    return {value, std::atoi(outcome.c_str() + entry + std::strlen("entry "))};
}

// A date of the log as people read it: "2027-01-03 23:34:01"; the log's own
// text where it is no date.
std::string DateText(const LoggedRun& logged)
{
    const std::string iso = IsoTimeOfLog(logged.date, logged.time);
    if (iso.size() < kIsoDateAndTime)
        return logged.date.empty() ? std::string() : logged.date + " " + logged.time;
    std::string text = iso.substr(0, kIsoDateAndTime);
    text[kIsoDateAndTime - 9] = ' ';
    return text;
}

Outcome RunHistory(const CommandContext&, CommandOutput& output)
{
    Json& report = output.Report();
    report["directory"] = CurrentDirectory();
    std::vector<Run> runs;
    for (const auto& entry : ListLogFiles())
        for (Run& run : ReadRuns(entry.first))
            runs.push_back(std::move(run));
    for (const std::string& path : NotRegularFiles())
        runs.push_back(Unreadable(platform::JoinPath(CurrentDirectory(), path), "not a regular file"));
    std::vector<RecordedRun> recorded;
    std::string unreadable;
    const bool recordRead = ReadRunRecord(LogFolder(), recorded, unreadable);
    if (!recordRead)
        output.Line("The tool's run record can't be read (" + unreadable +
                    "): what follows is what the logs alone tell.");
    // each file's runs still in the order they were written
    JoinRecord(runs, recorded);
    // newest first; within one file (one second), the later run first
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        return a.sortKey != b.sortKey ? a.sortKey > b.sortKey : a.log != b.log ? a.log > b.log : a.order > b.order;
    });
    const bool recordKnowsUpgrades = recordRead && !recorded.empty();
    const long holder = RunningProcess();

    report["runs"] = Json::array();
    if (runs.empty())
        output.Line("No runs recorded in " + platform::JoinPath(CurrentDirectory(), QU_LOG_DIRECTORY) + ".");
    for (size_t i = 0; i < runs.size(); ++i)
    {
        const Run& run = runs[i];
        const LoggedRun& logged = run.logged;
        Told told = !run.unreadable.empty()   ? Told{"unreadable", run.unreadable, -1}
                    : run.recorded != nullptr ? FromRecord(logged, *run.recorded)
                                              : FromLog(logged, recordKnowsUpgrades);
        if (i == 0 && run.unreadable.empty() && IsRunning(run, holder))
            told = {"running",
                    "process " + std::to_string(holder) + " is running it now" +
                        (logged.stage.empty() ? std::string() : ", " + logged.stage),
                    -1};
        const std::string when = DateText(logged);
        const std::string time = IsoTimeOfLog(logged.date, logged.time);
        const auto [outcome, entry] = OutcomeForScripts(told.outcome);
        report["runs"].push_back(
            {{"when", Nullable(time)},
             {"time", Nullable(time)},
             {"firmware", Nullable(logged.firmware)},
             {"target", Nullable(logged.target)},
             {"outcome", outcome},
             {"entry", entry},
             {"outcome_text", told.outcome},
             {"detail", Nullable(told.detail)},
             {"uploaded", logged.uploaded},
             {"skipped", logged.skipped},
             {"log", run.log},
             {"exit_code", told.exitCode < 0 ? Json(nullptr) : Json(told.exitCode)},
             {"recorded", run.recorded != nullptr},
             {"signer", run.recorded != nullptr ? Nullable(run.recorded->signer) : Json(nullptr)}});
        output.Line(Printable(
            (when.empty() ? std::string("(no date)") : when) + "  " +
            (logged.firmware.empty() ? "?" : logged.firmware) + " -> " + (logged.target.empty() ? "?" : logged.target) +
            "  " + told.outcome + (told.detail.empty() ? "" : ": " + told.detail) +
            (logged.uploaded + logged.skipped > 0 ? "  (" + std::to_string(logged.uploaded) + " uploaded, " +
                                                        std::to_string(logged.skipped) + " skipped)"
                                                  : "")));
        output.Line("    " + Printable(run.log));
        // the key of the package that a run wrote
        if (run.recorded != nullptr && !run.recorded->signer.empty())
            output.Line("    " + std::string(run.recorded->signer == kUnsignedSigner
                                                 ? "unsigned package (--allow-unsigned)"
                                                 : "package signed by key " + Printable(run.recorded->signer)));
    }
    return Outcome::Done();
}

} // namespace

Command HistoryCommand()
{
    return {"history",
            "list the runs recorded in the package's ULog, newest first",
            kUsesPackage | kUsesOutput,
            [](CLI::App&) { return CommandLine{RunHistory}; },
            {"command", "directory", "runs", "error", "exit_code"},
            {kExitDone, kExitUsage, kExitUntrustedPackage}};
}

} // namespace host
