// history: the runs that the library recorded in ULog, newest first, read
// from the logs' own lines. A file that can't be made sense of is listed as
// such and never stops the listing.
#include <algorithm>

#include "commands.h"
#include "session.h"

namespace host
{

namespace
{

// The library's texts that tell how a run went.
constexpr const char* kBannerOpening = "Logger initialized.";
// The trailing space belongs to the prefix; without it VersionAfter would return the version with
// a leading blank.
constexpr const char* kCurrentVersion = "Check current version result ";
constexpr const char* kTargetVersion = "Check target version result ";
constexpr const char* kPreUpload = "Pre upload files ..";
// The spelling here and in the texts below has to stay as the log has it, because lines are
// compared with it literally; correcting it would make finished runs look unfinished.
constexpr const char* kPostUploadDone = "Post upload files actions succesfully completed.";
constexpr const char* kPostUploadStart = "Post upload files actions..";
// Lines that open an entry and lines that report its success can both begin with this, so ReadRun
// has to test for the success text first.
constexpr const char* kUploadStart = "Upload file number ";
constexpr const char* kUploaded = " succesfull.";
constexpr const char* kSkipped = "skipped - succesfull file upload";
constexpr const char* kShutdown = "Shutdown..";

bool StartsWith(const std::string& text, const char* prefix)
{
    // With a start position of 0, rfind can match only at the beginning, so the rest of the line
    // is not searched.
    return text.rfind(prefix, 0) == 0;
}

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// "5.3.45" out of "Check current version result 5.3.45."
std::string VersionAfter(const std::string& text, const char* prefix)
{
    // The text must begin with the prefix, as both callers check first; substr throws if the text
    // is shorter than the prefix.
    std::string version = text.substr(std::string(prefix).size());
    if (!version.empty() && version.back() == '.')
        version.pop_back();
    return version;
}

// ReadRuns fills this by position for files that it can't read, so adding or reordering fields
// means changing those initializers too.
struct Run
{
    std::string when;   // "12/24/26 02:38:09", as the log has it
    // Empty for an unreadable file, which puts it after all dated runs in the descending sort.
    std::string sortKey;
    std::string log;
    size_t order = 0;   // position in the listing, to keep runs of one file apart
    std::string firmware;
    std::string target;
    std::string outcome; // "done", "failed at entry N", "stopped", "no write", "unreadable"
    std::string detail;  // the status text of a failure, or why a file was unreadable
    int uploaded = 0;
    int skipped = 0;
};

// "12/24/26" and "02:38:09" as "26-12-24 02:38:09", which sorts by time.
std::string SortKey(const std::string& date, const std::string& time)
{
    // Only the length and the two slashes are checked. A date of another shape is kept as it is,
    // so the run is still listed, though its place may not follow time.
    if (date.size() != 8 || date[2] != '/' || date[5] != '/')
        return date + " " + time;
    return date.substr(6, 2) + "-" + date.substr(0, 2) + "-" + date.substr(3, 2) + " " + time;
}

// The status text of the last step line before the run's shutdown.
std::string FailureText(const std::vector<LogLine>& lines, size_t end)
{
    // The index is tested before it is decremented, so the body sees end - 1 down to 0 and an end
    // of 0 runs nothing. The line at end itself is left out.
    for (size_t i = end; i-- > 0;)
    {
        uint32_t status = 0;
        // A status of 0 is success and is passed over, so the search goes on back to the nearest
        // line with a real error.
        if (StatusOfLine(lines[i].message, status) && status != 0)
            return DescribeStatus(status);
    }
    return {};
}

// Reads the lines from begin up to, but not including, end; begin must be a valid index, as the
// date is taken from it. One pass gathers flags and counts, and the outcome is chosen from them
// afterwards.
Run ReadRun(const std::vector<LogLine>& lines, size_t begin, size_t end)
{
    Run run;
    run.when = lines[begin].date + " " + lines[begin].time;
    run.sortKey = SortKey(lines[begin].date, lines[begin].time);
    bool prepared = false;
    bool finished = false;
    bool finishing = false;
    // Stays 0 until a line opens an entry, which later tells a failure in preparation from one
    // after uploading began.
    int32_t entry = 0;
    // Starts true so that a run that never opened an entry is not reported as failing at one.
    bool entryEnded = true;
    // The value end means that no shutdown was seen. The first one after preparation is kept, and
    // FailureText searches back from it, so a status logged during shutdown is not taken for the
    // cause.
    size_t shutdown = end;
    for (size_t i = begin; i < end; ++i)
    {
        const std::string& text = lines[i].message;
        // The first version found is kept; a later check in the same run does not replace it.
        if (run.firmware.empty() && StartsWith(text, kCurrentVersion))
            run.firmware = VersionAfter(text, kCurrentVersion);
        else if (run.target.empty() && StartsWith(text, kTargetVersion))
            run.target = VersionAfter(text, kTargetVersion);
        else if (text == kPreUpload)
            prepared = true;
        else if (text == kPostUploadStart)
            finishing = true;
        else if (text == kPostUploadDone)
            finished = true;
        else if (StartsWith(text, kUploadStart) && Contains(text, kUploaded) && !Contains(text, kSkipped))
        {
            ++run.uploaded;
            entryEnded = true;
        }
        else if (Contains(text, kSkipped))
        {
            ++run.skipped;
            entryEnded = true;
        }
        else if (StartsWith(text, kUploadStart))
        {
            // atoi stops at the first character that is not a digit, so "Upload file number 3"
            // followed by other text gives 3. The entry counts as open until a success or skip
            // line closes it.
            entry = std::atoi(text.c_str() + std::string(kUploadStart).size());
            entryEnded = false;
        }
        else if (text == kShutdown && shutdown == end && prepared)
            shutdown = i;
    }
    // The order of these tests matters: each one relies on those before it having failed. What
    // falls through to "stopped" had prepared, closed its last entry and never begun the final
    // actions.
    if (!prepared)
        run.outcome = "no write (a check, a dry run, or an upgrade refused before writing)";
    else if (finished)
        run.outcome = "done";
    else if (!entryEnded)
    {
        run.outcome = "failed at entry " + std::to_string(entry);
        run.detail = FailureText(lines, shutdown);
    }
    else if (finishing)
    {
        run.outcome = "failed removing the upload marker";
        run.detail = FailureText(lines, shutdown);
    }
    else if (entry == 0)
    {
        run.outcome = "failed while preparing the flash";
        run.detail = FailureText(lines, shutdown);
    }
    else
        run.outcome = "stopped";
    return run;
}

// The runs of one log file: each begins with the library's banner.
std::vector<Run> ReadRuns(const std::string& path)
{
    std::vector<LogLine> lines;
    if (!ReadUpgradeLog(path, lines))
        return {Run{"", "", path, 0, "", "", "unreadable", "the file cannot be read", 0, 0}};
    std::vector<size_t> starts;
    // The banner's date is required because the run's time and sort key come from that line. Lines
    // before the first banner belong to no run.
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].message == kBannerOpening && !lines[i].date.empty())
            starts.push_back(i);
    if (starts.empty())
        return {Run{"", "", path, 0, "", "", "unreadable", "no run of the upgrade library in it", 0, 0}};
    std::vector<Run> runs;
    // A run ends where the next banner begins, and the last at the end of the file: banners at 0
    // and 40 in 90 lines give 0 to 39 and 40 to 89.
    for (size_t k = 0; k < starts.size(); ++k)
    {
        Run run = ReadRun(lines, starts[k], k + 1 < starts.size() ? starts[k + 1] : lines.size());
        run.log = path;
        run.order = k;
        runs.push_back(run);
    }
    return runs;
}

} // namespace

// Ends as done even when there are no runs or some files are unreadable; those show up as rows,
// not as an exit code.
Outcome RunHistory(const CommandContext&, CommandOutput& output)
{
    Json& report = output.Report();
    report["directory"] = CurrentDirectory();
    std::vector<Run> runs;
    for (const auto& entry : ListLogFiles())
        for (Run& run : ReadRuns(CurrentDirectory() + "/" + entry.first))
            runs.push_back(std::move(run));
    // newest first; within one file (one second), the later run first
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        // All three keys descend. The log path separates files with the same time, and order puts
        // run 1 of a file before run 0 when their seconds are equal.
        return a.sortKey != b.sortKey ? a.sortKey > b.sortKey : a.log != b.log ? a.log > b.log : a.order > b.order;
    });

    // Set before the loop so that an empty history is reported as an empty array instead of null.
    report["runs"] = Json::array();
    if (runs.empty())
        output.Line("No runs recorded in " + CurrentDirectory() + "/" + kLogDirectory + ".");
    for (const Run& run : runs)
    {
        // Fields that the log did not give become null here, while the text line shows "?" or "(no
        // date)" for them.
        report["runs"].push_back({{"when", run.when.empty() ? Json(nullptr) : Json(run.when)},
                                  {"firmware", run.firmware.empty() ? Json(nullptr) : Json(run.firmware)},
                                  {"target", run.target.empty() ? Json(nullptr) : Json(run.target)},
                                  {"outcome", run.outcome},
                                  {"detail", run.detail.empty() ? Json(nullptr) : Json(run.detail)},
                                  {"uploaded", run.uploaded},
                                  {"skipped", run.skipped},
                                  {"log", run.log}});
        output.Line((run.when.empty() ? std::string("(no date)") : run.when) + "  " +
                    (run.firmware.empty() ? "?" : run.firmware) + " -> " + (run.target.empty() ? "?" : run.target) +
                    "  " + run.outcome + (run.detail.empty() ? "" : ": " + run.detail) +
                    (run.uploaded + run.skipped > 0 ? "  (" + std::to_string(run.uploaded) + " uploaded, " +
                                                          std::to_string(run.skipped) + " skipped)"
                                                    : ""));
        output.Line("    " + run.log);
    }
    return Outcome::Done();
}

} // namespace host
