/*
 * Keeps a text file with one line for the begin and one for the end of a run, and reads it back as
 * one entry per run. RunRecorder draws a run id when it is made and puts it in both lines;
 * ReadRunRecord joins the two by that id, and UnfinishedRun looks through the result. Writer and
 * reader agree through the field order and the two field counts, so these must change together.
 */
#include "run_record.h"

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "host_platform.h"

namespace host
{

namespace
{

constexpr const char* kBegan = "began";
constexpr const char* kEnded = "ended";
constexpr char kSeparator = '\t';
constexpr size_t kBeganFields = 7;
// The seven fields of a begin line (kind, run, time, command, from, to, log), then the outcome and
// the exit code.
constexpr size_t kEndedFields = 9;
constexpr size_t kRunIdBytes = 6;

// A field never holds the separator or a line end of the record.
std::string Field(const std::string& text)
{
    std::string field = text;
    for (char& c : field)
        if (c == kSeparator || c == '\n' || c == '\r')
            c = ' ';
    return field;
}

// An empty line gives one empty field, so a caller may read fields[0] without a check.
std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (char c : line)
        if (c == kSeparator)
            fields.emplace_back();
        else
            fields.back() += c;
    return fields;
}

std::string UtcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string NewRunId()
{
    unsigned char bytes[kRunIdBytes] = {};
    platform::RandomBytes(bytes, sizeof(bytes));
    static const char digits[] = "0123456789abcdef";
    std::string id = std::to_string(platform::ProcessId()) + "-";
    for (unsigned char byte : bytes)
        id += {digits[byte >> 4], digits[byte & 0xF]};
    return id;
}

} // namespace

// A missing file means no runs yet and succeeds with an empty list; false is kept for a file that
// exists but can't be opened or read.
bool ReadRunRecord(const std::string& path, std::vector<RecordedRun>& runs)
{
    runs.clear();
    if (!platform::EntryExists(path))
        return true;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::vector<std::string> fields = Split(line);
        // A line cut short has too few fields and is skipped, so a torn write doesn't spoil the
        // lines around it.
        const bool began = fields[0] == kBegan && fields.size() == kBeganFields;
        const bool ended = fields[0] == kEnded && fields.size() == kEndedFields;
        if (!began && !ended)
            continue;
        RecordedRun* run = nullptr;
        for (size_t i = runs.size(); i-- > 0 && run == nullptr;)
            if (runs[i].run == fields[1])
                run = &runs[i];
        // An end line without its begin line still makes an entry.
        if (run == nullptr)
        {
            runs.emplace_back();
            run = &runs.back();
            run->run = fields[1];
        }
        (began ? run->began : run->ended) = fields[2];
        run->command = fields[3];
        run->from = fields[4];
        run->to = fields[5];
        run->log = fields[6];
        if (ended)
        {
            run->outcome = fields[7];
            run->exitCode = std::atoi(fields[8].c_str());
        }
    }
    return !in.bad();
}

const RecordedRun* UnfinishedRun(const std::vector<RecordedRun>& runs)
{
    // The newest run that began writing decides alone: if it finished, older unfinished ones no
    // longer count. The pointer leads into runs and holds as long as that vector is unchanged.
    for (size_t i = runs.size(); i-- > 0;)
        if (runs[i].BeganWriting())
            return runs[i].Unfinished() ? &runs[i] : nullptr;
    return nullptr;
}

RunRecorder::RunRecorder(std::string command, std::string path)
    : command_(std::move(command)), path_(std::move(path)), run_(NewRunId())
{
}

std::string RunRecorder::Line(const char* kind, const std::string& from, const std::string& to,
                              const std::string& log) const
{
    std::string line = kind;
    for (const std::string& field : {run_, UtcNow(), command_, from, to, log})
        line += kSeparator + Field(field);
    return line;
}

bool RunRecorder::Began(const std::string& from, const std::string& to, const std::string& log, std::string& error)
{
    return platform::AppendDurably(path_, Line(kBegan, from, to, log) + "\n", error);
}

void RunRecorder::Ended(const std::string& from, const std::string& to, const std::string& log,
                        const std::string& outcome, int exitCode)
{
    std::string error;
    platform::AppendDurably(
        path_, Line(kEnded, from, to, log) + kSeparator + Field(outcome) + kSeparator + std::to_string(exitCode) + "\n",
        error);
}

} // namespace host
