// history: the runs that the library recorded in ULog, newest first, read
// from the logs' own lines. A file that can't be made sense of is listed as
// such and never stops the listing.
#include <algorithm>
#include <cstring>

#include "commands.h"
#include "host_text.h"
#include "common/upgrade_names.h"
#include "platform/host_platform.h"
#include "library/session.h"

namespace host
{

namespace
{

constexpr const char* kLogPrefix = QU_LOG_FILE_PREFIX;

struct Run
{
    LoggedRun logged;
    std::string sortKey;
    std::string log;
    size_t order = 0; // position within its file, to keep runs of one second apart
    std::string unreadable; // why the file could not be read as a log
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

std::vector<Run> ReadRuns(const std::string& path)
{
    // read as a stream: what is kept is what each run tells, so a log of any
    // size is listed in little memory
    LoggedRunReader reader;
    switch (ForEachLogLine(path, 0, true, [&](const LogLine& line) { reader.Line(line); }))
    {
    case LogRead::kRead:
        break;
    case LogRead::kCannotOpen:
        return {Run{{}, "", path, 0, "the file cannot be read"}};
    case LogRead::kNotALog:
        return {Run{{}, "", path, 0,
                    "not an upgrade log: it does not begin with the library's banner, or holds a line longer than " +
                        std::to_string(kMaxLogLineBytes) + " bytes"}};
    }
    std::vector<Run> runs;
    for (const LoggedRun& logged : reader.Runs())
        runs.push_back(Run{logged, SortKey(logged.date, logged.time), path, runs.size(), ""});
    if (runs.empty())
        return {Run{{}, "", path, 0, "no run of the upgrade library in it"}};
    return runs;
}

// Entries of ULog named like logs that are not regular files.
std::vector<std::string> NotRegularFiles()
{
    std::vector<std::string> paths;
    std::vector<std::string> names;
    std::string error;
    if (!platform::ListDirectory(kLogDirectory, names, error))
        return paths;
    for (const std::string& name : names)
    {
        const std::string path = platform::JoinPath(kLogDirectory, name);
        int64_t size = 0;
        if (name.compare(0, std::strlen(kLogPrefix), kLogPrefix) == 0 && platform::EntryExists(path) &&
            !platform::RegularFileSize(path, size))
            paths.push_back(path);
    }
    return paths;
}

Json Nullable(const std::string& text)
{
    return text.empty() ? Json(nullptr) : Json(text);
}

} // namespace

Outcome RunHistory(const CommandContext&, CommandOutput& output)
{
    Json& report = output.Report();
    report["directory"] = CurrentDirectory();
    std::vector<Run> runs;
    for (const auto& entry : ListLogFiles())
        for (Run& run : ReadRuns(platform::JoinPath(CurrentDirectory(), entry.first)))
            runs.push_back(std::move(run));
    for (const std::string& path : NotRegularFiles())
        runs.push_back(Run{{}, "", platform::JoinPath(CurrentDirectory(), path), 0, "not a regular file"});
    // newest first; within one file (one second), the later run first
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        return a.sortKey != b.sortKey ? a.sortKey > b.sortKey : a.log != b.log ? a.log > b.log : a.order > b.order;
    });

    report["runs"] = Json::array();
    if (runs.empty())
        output.Line("No runs recorded in " + platform::JoinPath(CurrentDirectory(), kLogDirectory) + ".");
    for (const Run& run : runs)
    {
        const LoggedRun& logged = run.logged;
        const std::string outcome = run.unreadable.empty() ? logged.outcome : "unreadable";
        std::string detail = run.unreadable;
        if (logged.hasStatus)
            detail = DescribeStatus(logged.status);
        else if (outcome == "not verified")
            detail = "the sensor read back " + logged.readBack;
        const std::string when = logged.date.empty() ? std::string() : logged.date + " " + logged.time;
        report["runs"].push_back({{"when", Nullable(when)},
                                  {"time", Nullable(IsoTimeOfLog(logged.date, logged.time))},
                                  {"firmware", Nullable(logged.firmware)},
                                  {"target", Nullable(logged.target)},
                                  {"outcome", outcome},
                                  {"detail", Nullable(detail)},
                                  {"uploaded", logged.uploaded},
                                  {"skipped", logged.skipped},
                                  {"log", run.log}});
        output.Line(Printable((when.empty() ? std::string("(no date)") : when) + "  " +
                              (logged.firmware.empty() ? "?" : logged.firmware) + " -> " +
                              (logged.target.empty() ? "?" : logged.target) + "  " + outcome +
                              (outcome == "no write" ? " (a check, a dry run, or an upgrade refused before writing)" : "") +
                              (detail.empty() ? "" : ": " + detail) +
                              (logged.uploaded + logged.skipped > 0 ? "  (" + std::to_string(logged.uploaded) + " uploaded, " +
                                                                          std::to_string(logged.skipped) + " skipped)"
                                                                    : "")));
        output.Line("    " + Printable(run.log));
    }
    return Outcome::Done();
}

} // namespace host
