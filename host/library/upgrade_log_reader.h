// What the host learns of the sensor from the upgrade library's own log: the
// flash file table that ConnectToDevice and Shutdown list, and the images
// that UploadFile reports flashed. The plan, the rehearsal's twin, the
// verification and check all read the log through this one reader, so that
// they work the same on any engine under the library.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/flash_file_types.h"

namespace host
{

// One line of the log: category, date, time, source file, source line and
// the message, separated by tabs.
struct LogLine
{
    std::string category;
    std::string date;
    std::string time;
    std::string sourceFile;
    std::string sourceLine;
    std::string message;
    int64_t offset = -1; // where the line begins in its file, as ForEachLogLine read it
};

// A line longer than this is no line of the library's (its messages are cut
// at 1 KiB): a file that holds one is not a log.
constexpr size_t kMaxLogLineBytes = 64 * 1024;
// A log begins with the library's banner: a file whose first banner line
// does not begin within this many bytes is not a log.
constexpr size_t kBannerWithinBytes = 4096;

enum class LogRead
{
    kRead,
    kCannotOpen,
    kNotALog, // a line too long, or (when the banner is required) none early
};

// Reads the log at path from byte `from` on as a stream, each line handed to
// onLine as it is read: the memory it takes is bounded by the longest line,
// whatever the file's size. A line without its six fields is kept with the
// whole text as its message.
LogRead ForEachLogLine(const std::string& path, int64_t from, bool bannerRequired,
                       const std::function<void(const LogLine&)>& onLine);

// The lines of one log file from byte `from` on; false when it can't be read
// or holds a line too long for a log.
bool ReadUpgradeLog(const std::string& path, std::vector<LogLine>& lines, int64_t from = 0);

// A type that the log names "Unknown Type": its number is not in the log.
constexpr uint16_t kTypeUnknown = 0xFFFF;
// Files that the library's table array holds; a larger table is cut.
constexpr size_t kFileTableCapacity = 100;

struct FlashFileRow
{
    uint16_t id = 0;
    uint16_t type = kTypeUnknown;
    std::string typeName;
    uint32_t version = 0; // major in bits 24-31, minor 16-23, build 0-15
    uint32_t offset = 0;
    uint32_t sizeInWords = 0;
    uint16_t crc = 0;
    bool readOnly = false;
};

// One listing of the table in the log.
struct FileTable
{
    bool found = false;      // a listing was in the log
    bool readFailed = false; // the library logged "Error: ..." in place of the table
    std::string error;       // that text
    bool cut = false;        // the sensor reported more files than were listed
    uint32_t reportedCount = 0;
    uint32_t status = 0; // the listing's status, as its caller logged it
    std::vector<FlashFileRow> files;

    bool Complete() const { return found && !readFailed && !cut; }
    const FlashFileRow* AtOffset(uint32_t offset) const;
    bool HasMarker() const;
};

// The last listing that follows ConnectToDevice's "Logging file list..".
FileTable LastConnectTable(const std::vector<LogLine>& lines);

// The status of the sensor's reset in the last Shutdown; false when no
// Shutdown has logged one.
bool LastResetStatus(const std::vector<LogLine>& lines, uint32_t& status);

// An image that UploadFile reports flashed.
struct UploadedImage
{
    int32_t entry = 0;
    std::string path; // as the library formed it, e.g. 5.3/App.bin
    uint32_t offset = 0;
    uint32_t size = 0; // bytes
    uint32_t crc = 0;  // CRC-32 of the bytes that the library checked
};
std::vector<UploadedImage> UploadedImages(const std::vector<LogLine>& lines);

// The last "File path is %s." line, which names the image of the entry that
// UploadFile worked on last; empty when none.
std::string LastImagePath(const std::vector<LogLine>& lines);

// Why UploadFile skipped its last entry, from its last line: "function
// clause", "sensor-specific" or "Dummy"; empty when it did not say.
std::string SkipReason(const std::vector<LogLine>& lines);

// The upgrade area that the last area clearing logged: from first up to
// end. False when none was logged.
bool LoggedUpgradeArea(const std::vector<LogLine>& lines, uint32_t& first, uint32_t& end);

// The marker's flash and the clearing, as the library logged them in the
// last PreUploadFiles of the lines.
struct LoggedPreparation
{
    bool markerFlashed = false;
    uint32_t markerOffset = 0;
    uint32_t markerStatus = 0;
    std::vector<uint32_t> deletedOffsets; // of the files that the clearing deleted

    bool Deleted(uint32_t offset) const;
};
LoggedPreparation LastPreparation(const std::vector<LogLine>& lines);

// The status at the end of a line such as "... rc : 65537 Error!." or
// "... result : 65537 : Error!": a number after "rc : " or "result : " that
// the status's own text follows. False when the line carries none, as
// "Getting path to config file result : 5.3/./Config.002" or "Checking if
// connected result : 1", whose numbers are values, not statuses.
bool StatusOfLine(const std::string& message, uint32_t& status);

// One run of the library in a log: from its banner to the next one.
struct LoggedRun
{
    std::string date; // as the log has them: "12/24/26", "02:38:09"
    std::string time;
    std::string firmware; // the version the run first read
    std::string target;
    // what the lines tell: "done" (uploaded, marker removed and the target
    // read back), "not verified", "uploaded, not read back", "failed at entry
    // N", "failed while preparing the flash", "failed reading the number of
    // entries", "failed removing the upload marker", "stopped", or "no write"
    std::string outcome;
    bool hasStatus = false; // the failing step's status
    uint32_t status = 0;
    std::string readBack; // the version read after the upload
    int uploaded = 0;
    int skipped = 0;
    // The log ends with the sensor open: no Shutdown followed the run's last
    // connection, so the run was ended from outside (killed, a power cut, a
    // second Ctrl-C), or still runs.
    bool interrupted = false;
    // Where a run that wrote stopped, for "stopped": "while preparing the
    // flash", "at entry 3", "after entry 3", "while removing the upload
    // marker", "while reading the sensor back"; empty otherwise.
    std::string stage;
    bool wrote = false; // the run began to write to the flash (PreUploadFiles)
    int64_t start = -1; // where its banner begins in the file; -1 when not known
};
// The runs of one log's lines, in the order they were written.
std::vector<LoggedRun> LoggedRuns(const std::vector<LogLine>& lines);

// The same, fed one line at a time: it keeps what each run tells, never the
// lines themselves.
class LoggedRunReader
{
public:
    void Line(const LogLine& line);
    // The runs read, the last one closed.
    std::vector<LoggedRun> Runs();

private:
    struct Progress
    {
        bool prepared = false, preparedDone = false, finishing = false, finished = false, entryOpen = false,
             shutdown = false;
        bool sensorOpen = false; // connected, and no Shutdown has ended since
        int64_t entry = 0;
    };
    std::string Stage() const;
    void CloseRun();

    std::vector<LoggedRun> runs_;
    // where the two lines before this one began: a run's banner begins two
    // lines before its "Logger initialized."
    int64_t earlier_[2] = {-1, -1};
    bool open_ = false;
    LoggedRun run_;
    Progress progress_;
};

// The size in bytes that a size in 16-bit words stands for, at most.
inline uint64_t WordsToBytes(uint32_t words)
{
    return uint64_t(words) * 2;
}

} // namespace host
