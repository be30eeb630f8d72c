// The host killed with SIGKILL in the middle of an upgrade, at each engine
// call and again a little later, with the simulated flash slowed to a real
// one's pace. Whatever moment the kill hits, the log holds whole lines that
// are a beginning of the whole run's log, the sensor file is whole and holds
// every change reported done (and at most the one in flight), and a later
// run finishes the upgrade.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/upgrade_names.h"
#include "figures.h"
#include "loaded_library.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "upgrade_fixture.h"
#include "upgrade_logs.h"
#include "upgrade_package.h"

namespace
{
using Json = nlohmann::json;

constexpr const char* kSensorFile = sim::kSensorFileName;
constexpr const char* kJournal = "journal.jsonl"; // where the host runs put it
constexpr const char* kMarkerImage = QU_MARKER_IMAGE_NAME;
// The start of the names of the runs' scratch directories, made in the
// tool's private directory in the package directory (the runs' temporary
// directory).
constexpr const char* kScratchPrefix = "rehearsal-";
// Each flash write and deletion takes this long, so a kill lands inside one.
constexpr int kDelayMs = 20;
constexpr auto kRunLimit = std::chrono::seconds(60);

ChildProcess StartHost(const std::string& dir, int delayMs)
{
    return StartHostUpgrade(QU_TOOL, dir, delayMs);
}

// Runs the host in dir and kills it once the journal shows `calls` ended and
// another `lateMs` have passed (or lets it finish when it gets there first).
HostExit RunAndKill(const std::string& dir, size_t calls, int lateMs)
{
    ChildProcess child = StartHost(dir, kDelayMs);
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        HostExit finished;
        if (ChildEnded(child, finished))
            return finished;
        if (EndedCalls(dir + "/" + kJournal) >= calls)
        {
            if (lateMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    KillProcess(child);
    return WaitForHost(child);
}

// The calls of the journal that ended, and in pending the intent of one that
// began and did not (null when none).
std::vector<Json> JournalLines(const std::string& path, Json* pending = nullptr)
{
    std::vector<Json> lines;
    Json begun = nullptr;
    std::istringstream in(ReadTextFile(path));
    for (std::string line; std::getline(in, line);)
    {
        Json parsed = Json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "journal line is no JSON: " << line;
        if (parsed.value("intent", false))
            begun = parsed;
        else
        {
            lines.push_back(parsed);
            begun = nullptr;
        }
    }
    if (pending != nullptr)
        *pending = begun;
    return lines;
}

bool IsChange(const Json& call)
{
    const std::string property = call.value("property", "");
    return call.value("call", "") == "SetProperty" &&
           (property == "FlashFile" || property == "DeleteFile" || property == "FileAttributes");
}

// The flash table as it stands after some of a run's changes, worked out
// from the journal by the sensor's own rules: a flash at a taken offset
// replaces that file, otherwise the file gets the lowest free id.
class TableModel
{
public:
    TableModel(const std::vector<sim::SimFile>& files, std::map<std::string, std::vector<uint8_t>> images)
        : files_(files), images_(std::move(images))
    {
    }

    void Apply(const Json& call)
    {
        const std::string property = call.value("property", "");
        const Json& value = call["value"];
        if (property == "DeleteFile")
            files_.erase(std::remove_if(files_.begin(), files_.end(),
                                        [&](const sim::SimFile& f) { return f.id == value.get<uint16_t>(); }),
                         files_.end());
        else if (property == "FileAttributes")
        {
            for (sim::SimFile& file : files_)
                if (file.id == value.value("Id", 0))
                    file.attributes = static_cast<uint16_t>(value.value("Attributes", 0));
        }
        else if (property == "FlashFile")
            Flash(value.value("FlashOffset", 0u), value.value("ImagePath", std::string()));
    }

    const std::vector<sim::SimFile>& Files() const { return files_; }

private:
    void Flash(uint32_t offset, const std::string& path)
    {
        const auto image = images_.find(path);
        if (image == images_.end() || image->second.size() < sim::kImageHeaderSize)
        {
            ADD_FAILURE() << "no image known as " << path;
            return;
        }
        const std::vector<uint8_t>& bytes = image->second;
        auto file =
            std::find_if(files_.begin(), files_.end(), [&](const sim::SimFile& f) { return f.offset == offset; });
        if (file == files_.end())
        {
            uint16_t id = 1;
            while (std::any_of(files_.begin(), files_.end(), [&](const sim::SimFile& f) { return f.id == id; }))
                ++id;
            files_.push_back(FlashEntry(id, 0, offset));
            file = files_.end() - 1;
        }
        file->type = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
        file->version = static_cast<uint32_t>(bytes[8] | bytes[9] << 8 | bytes[10] << 16) | uint32_t{bytes[11]} << 24;
        file->size = static_cast<uint32_t>((bytes.size() + 1) / 2);
        file->crc = static_cast<uint16_t>(kit::Crc32(bytes) & 0xFFFF);
        file->attributes = 0;
    }

    std::vector<sim::SimFile> files_;
    std::map<std::string, std::vector<uint8_t>> images_;
};

std::string FlashBytesPath(const std::string& dir, uint32_t offset)
{
    char name[32];
    snprintf(name, sizeof(name), "/sim-sensor.flash/%08x.bin", offset);
    return dir + name;
}

// Log lines that report a change to the flash done.
size_t ChangesReportedDone(const std::vector<std::string>& messages)
{
    const std::string ok = "rc : " + StatusWithText(0) + ".";
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
        const bool change = m.rfind("Uploading the file. offset: ", 0) == 0 ||
                            m.rfind("Deleting file result ", 0) == 0 || m.rfind("Cancelling read-only result ", 0) == 0;
        return change && m.size() >= ok.size() && m.compare(m.size() - ok.size(), ok.size(), ok) == 0;
    }));
}

// The one log of the run in dir, read as whole lines. A run killed by
// SIGKILL may leave its last line cut, though each line reaches the file in
// one write: the kernel copies a write into the file page by page and gives
// up between two pages once a fatal signal is pending. So where killed is
// given, a last line without its end is taken off the file and handed back
// there, when the file ends on a page boundary (a multiple of the smallest
// page there is); a cut anywhere else would be a line written in pieces.
std::vector<LogLine> LinesOfTheOnlyLog(const std::string& dir, std::string* cutByKill = nullptr)
{
    constexpr size_t kSmallestPage = 4096;
    std::vector<std::string> logs = ListDir(dir + "/ULog");
    // the library's logs, not the tool's run record beside them
    logs.erase(std::remove_if(logs.begin(), logs.end(),
                              [](const std::string& name) { return name.rfind("quarvel_log_", 0) != 0; }),
               logs.end());
    EXPECT_EQ(logs.size(), 1u) << "expected one log in " << dir;
    if (logs.size() != 1)
        return {};
    const std::string path = dir + "/ULog/" + logs.front();
    const std::string text = ReadTextFile(path);
    if (cutByKill != nullptr && !text.empty() && text.back() != '\n' && text.size() % kSmallestPage == 0)
    {
        const size_t end = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
        *cutByKill = text.substr(end);
        if (!cutByKill->empty() && cutByKill->back() == '\r')
            cutByKill->pop_back(); // cut between the two bytes of a CR LF
        std::filesystem::resize_file(path, end);
    }
    return ReadLogLines(path);
}

std::vector<std::string> Messages(const std::vector<LogLine>& lines)
{
    std::vector<std::string> messages;
    for (const LogLine& line : lines)
        messages.push_back(line.message);
    return messages;
}

// A line cut by a kill is the beginning of the line that the whole run
// wrote next: its fields, but for the clock's, as far as they go.
void ExpectBeginningOf(const std::string& cut, const LogLine& next)
{
    std::vector<std::string> fields;
    std::istringstream in(cut);
    for (std::string field; std::getline(in, field, '\t');)
        fields.push_back(field);
    const std::vector<std::string> whole = {next.category,   next.date,       next.time,
                                            next.sourceFile, next.sourceLine, next.message};
    ASSERT_LE(fields.size(), whole.size()) << cut;
    for (size_t i = 0; i < fields.size(); ++i)
    {
        if (i == 1 || i == 2)
            continue; // the date and time of another run
        const bool last = i + 1 == fields.size();
        EXPECT_EQ(last ? whole[i].substr(0, fields[i].size()) : whole[i], fields[i])
            << "the cut line \"" << cut << "\" is not the beginning of \"" << next.message << "\"";
    }
}

int FailureParts()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}
} // namespace

class CrashSafety : public TempDirTest
{
protected:
    std::string Prepare(const std::string& name)
    {
        const std::string dir = Dir() + "/" + name;
        MakeDirs(dir);
        EXPECT_EQ(chdir(dir.c_str()), 0);
        package_.Write();
        WriteTextFile(kSensorFile, package_.SensorJson());
        EXPECT_EQ(chdir(Dir().c_str()), 0);
        return dir;
    }

    std::map<std::string, std::vector<uint8_t>> Images() const
    {
        std::map<std::string, std::vector<uint8_t>> images = {{kMarkerImage, package_.marker}};
        for (const PackageImage& image : package_.images)
            images[Native("5.3/" + image.name)] = image.bytes; // the path as the library hands it over
        return images;
    }

    // The flashed bytes beside the sensor file match what the table says
    // was flashed there in this run.
    void ExpectBytesOfFlashedFiles(const std::string& dir, const std::vector<sim::SimFile>& files)
    {
        std::map<uint32_t, const std::vector<uint8_t>*> flashed = {{package_.markerOffset, &package_.marker}};
        for (const PackageImage& image : package_.images)
            flashed[image.offset] = &image.bytes;
        for (const sim::SimFile& file : files)
        {
            const auto image = flashed.find(file.offset);
            if (image == flashed.end() || file.crc != (kit::Crc32(*image->second) & 0xFFFF))
                continue; // a file of the sensor's own, not flashed by the upgrade
            EXPECT_EQ(ReadBinaryFile(FlashBytesPath(dir, file.offset)), *image->second)
                << "table names a file at " << file.offset << " without its bytes";
        }
    }

    const UpgradePackage package_ = StandardPackage();
};

TEST_F(CrashSafety, HostKilledAtEachEngineCallLeavesAWholeLogAndSensor)
{
    // the whole run, not interrupted
    const std::string reference = Prepare("reference");
    const HostExit whole = WaitForHost(StartHost(reference, 0));
    ASSERT_EQ(whole.code, 0) << ReadTextFile(reference + "/host.out");
    const std::vector<LogLine> wholeLines = LinesOfTheOnlyLog(reference);
    const std::vector<std::string> wholeLog = Messages(wholeLines);
    const std::vector<Json> wholeJournal = JournalLines(reference + "/" + kJournal);
    ASSERT_GE(wholeJournal.size(), package_.ImpliedEngineCalls());
    std::vector<std::vector<TableRow>> states; // after 0, 1, ... changes
    TableModel model(package_.sensor.files, Images());
    states.push_back(TableRows(model.Files()));
    for (const Json& call : wholeJournal)
        if (IsChange(call) && call.value("status", 1) == 0)
        {
            model.Apply(call);
            states.push_back(TableRows(model.Files()));
        }
    std::vector<sim::SimFile> finalFiles;
    int finalBuild = 0;
    ASSERT_TRUE(ReadSensorFile(reference + "/" + kSensorFile, finalFiles, finalBuild));
    ASSERT_EQ(TableRows(finalFiles), states.back()) << "the model of the table went astray";
    EXPECT_EQ(finalBuild, package_.targetBuild);

    size_t kills = 0;
    size_t survived = 0;
    for (size_t calls = 1; calls < wholeJournal.size(); ++calls)
        for (const int lateMs : {0, kDelayMs + static_cast<int>(calls % 4)})
        {
            const std::string name = "kill-" + std::to_string(calls) + "-" + std::to_string(lateMs);
            SCOPED_TRACE(name);
            const int before = FailureParts();
            const std::string dir = Prepare(name);
            const HostExit killed = RunAndKill(dir, calls, lateMs);
            kills += killed.killed ? 1 : 0;

            // the log: whole lines, a beginning of the whole run's log, and
            // at most the beginning of the next, cut by the kill
            std::string cut;
            const std::vector<std::string> log = Messages(LinesOfTheOnlyLog(dir, killed.killed ? &cut : nullptr));
            ASSERT_LE(log.size(), wholeLog.size());
            EXPECT_TRUE(std::equal(log.begin(), log.end(), wholeLog.begin())) << "the log went another way";
            if (!cut.empty())
            {
                ASSERT_LT(log.size(), wholeLines.size()) << "a line cut after the last: " << cut;
                ExpectBeginningOf(cut, wholeLines[log.size()]);
            }

            // the sensor: whole, with every change done, and one more only
            // where the journal shows a change begun and not ended
            Json pending;
            const std::vector<Json> journal = JournalLines(dir + "/" + kJournal, &pending);
            const size_t done = static_cast<size_t>(std::count_if(journal.begin(), journal.end(), [](const Json& c) {
                return IsChange(c) && c.value("status", 1) == 0;
            }));
            ASSERT_LT(done, states.size());
            std::vector<sim::SimFile> files;
            int build = 0;
            ASSERT_TRUE(ReadSensorFile(dir + "/" + kSensorFile, files, build)) << "the sensor file is not whole";
            const std::vector<TableRow> rows = TableRows(files);
            const bool asJournalled = rows == states[done];
            const bool inFlight = pending.is_object() && IsChange(pending);
            const bool oneMore = inFlight && done + 1 < states.size() && rows == states[done + 1];
            EXPECT_TRUE(asJournalled || oneMore) << "the table after " << done << " changes is neither"
                                                 << (inFlight ? "" : " (and no change was in flight)");
            const size_t reported = ChangesReportedDone(log);
            EXPECT_TRUE(reported == done || reported + 1 == done)
                << reported << " changes reported done, " << done << " journalled";
            ExpectBytesOfFlashedFiles(dir, files);

            // a later run finishes the upgrade
            std::error_code moved;
            std::filesystem::rename(dir + "/ULog", dir + "/ULog-killed", moved);
            EXPECT_FALSE(moved) << moved.message();
            const HostExit again = WaitForHost(StartHost(dir, 0));
            EXPECT_EQ(again.code, 0) << ReadTextFile(dir + "/host.out");
            // a rehearsal of the killed host ended with it, and the later
            // run removed its scratch directory
            const std::string scratch = dir + "/" + ToolPrivateDirectoryName();
            for (const std::string& entry : PathExists(scratch) ? ListDir(scratch) : std::vector<std::string>{})
                EXPECT_NE(entry.rfind(kScratchPrefix, 0), 0u) << entry << " outlived its run";
            ASSERT_TRUE(ReadSensorFile(dir + "/" + kSensorFile, files, build));
            EXPECT_EQ(TableRows(files), states.back());
            EXPECT_FALSE(HasMarker(files, package_.markerOffset));
            EXPECT_EQ(build, package_.targetBuild);
            ExpectBytesOfFlashedFiles(dir, files);
            if (FailureParts() == before)
                ++survived;
        }
    const size_t points = 2 * (wholeJournal.size() - 1);
    EXPECT_EQ(survived, points);
    EXPECT_GE(kills, points / 2) << "most runs should have been killed before they finished";
    ReportFigure("crash safety: kill points", points);
    ReportFigure("crash safety: hosts killed", kills);
    ReportFigure("crash safety: kills survived", survived);
}
