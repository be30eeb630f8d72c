#include "library/session.h"

#include <XnStatus.h>
#include <XnStatusCodes.h>

#include <cstdlib>
#include <cstring>

#include "common/log_texts.h"
#include "common/upgrade_names.h"
#include "host_text.h"
#include "platform/host_platform.h"
#include "platform/write_access.h"
#include "sim_control.h"

namespace host
{

namespace
{

constexpr const char* kLogPrefix = QU_LOG_FILE_PREFIX;
constexpr const char* kLogSuffix = QU_LOG_FILE_SUFFIX;
// The first message of the library's banner after its star lines.
constexpr const char* kBannerOpening = QU_LOG_BANNER_OPENING;
constexpr size_t kFieldWidth = 22;

// The log file this run wrote, relative to the current directory (read
// there, so a package directory renamed meanwhile is still the one the run
// writes its log in): the one that is new or has grown since the
// listing taken before InitLogger (the library names it after the second it
// was opened, so two runs in one second share one file), and where the run's
// lines begin in it: its size before. Clocks play no part: file times may lag
// the clock by a tick.
std::string FindRunLog(const LogSizes& before, int64_t& start)
{
    std::string grown;
    int64_t growth = 0;
    for (const auto& [path, size] : ListLogFiles())
    {
        const auto earlier = before.find(path);
        const int64_t added = size - (earlier == before.end() ? 0 : earlier->second);
        if (added > growth)
        {
            grown = path;
            growth = added;
            start = earlier == before.end() ? 0 : earlier->second;
        }
    }
    return grown;
}

// The engine shipped with the tool simulates the sensor in a file; when
// connecting through it fails, the file is most often what is wrong. A real
// engine gets no such hint.
std::string SimulatedSensorHint()
{
    if (!SimulatedEngineLoaded())
        return {};
    const char* named = std::getenv("XNEE_SENSOR_FILE");
    const std::string path = named != nullptr && named[0] != '\0'
                                 ? std::string(named)
                                 : platform::JoinPath(CurrentDirectory(), sim::kSensorFileName);
    if (!platform::Exists(path))
        return "; the simulated sensor file " + path + " does not exist";
    // the engine makes its hold's lock file beside the sensor file
    const size_t last = path.find_last_of(std::string("/") + platform::kPathSeparator);
    const std::string folder = last == std::string::npos ? std::string(".") : path.substr(0, std::max<size_t>(last, 1));
    if (platform::DirectoryWriteAccess(folder) == platform::WriteAccess::kNotWritable)
        return "; the simulated sensor is read from " + path + ", and " + folder +
               " is not writable by you; the sensor's hold is written there; run as its owner or as root";
    return "; the simulated sensor is read from " + path;
}

// The lock file of the simulated engine's hold: beside the sensor file that
// the environment or the package directory names, with ".lock" in place of
// ".json" (only its name is known here; nothing of it is read).
std::string SimulatedHoldFile()
{
    const char* named = std::getenv("XNEE_SENSOR_FILE");
    std::string path = named != nullptr && named[0] != '\0'
                           ? std::string(named)
                           : platform::JoinPath(CurrentDirectory(), sim::kSensorFileName);
    const std::string json = ".json";
    if (path.size() > json.size() && path.compare(path.size() - json.size(), json.size(), json) == 0)
        path.erase(path.size() - json.size());
    return path + ".lock";
}

// Another program holds the sensor: which one, where the system tells it
// (the holder of a lock on a file beside the simulated sensor; a real
// engine's hold is not seen), and what to do.
std::string SensorHolder()
{
    const long holder = SimulatedEngineLoaded() ? platform::FileLockHolder(SimulatedHoldFile()) : 0;
    std::string who;
    if (holder > 0)
    {
        const std::string name = platform::ProcessName(holder);
        const std::string user = platform::ProcessUserName(holder);
        who = " (process " + std::to_string(holder) + (name.empty() ? "" : ", " + name) +
              (user.empty() ? "" : ", user " + user) + ")";
    }
    return "another program" + who + " holds the sensor";
}

} // namespace

std::string CurrentDirectory()
{
    return platform::CurrentDirectory();
}

std::string Field(const std::string& name, const std::string& value)
{
    std::string line = "  " + name;
    line.resize(std::max(line.size() + 1, kFieldWidth), ' ');
    return line + value;
}

std::string YesNo(bool value)
{
    return value ? "yes" : "no";
}

LogSizes ListLogFiles(const std::string& folder)
{
    LogSizes sizes;
    std::vector<std::string> names;
    std::string error;
    if (!platform::ListDirectory(folder, names, error))
        return sizes;
    const size_t prefix = std::strlen(kLogPrefix);
    const size_t suffix = std::strlen(kLogSuffix);
    for (const std::string& name : names)
    {
        if (name.size() <= prefix + suffix || name.compare(0, prefix, kLogPrefix) != 0 ||
            name.compare(name.size() - suffix, suffix, kLogSuffix) != 0)
            continue;
        const std::string path = platform::JoinPath(folder, name);
        int64_t size = 0;
        if (platform::RegularFileSize(path, size))
            sizes[path] = size;
    }
    return sizes;
}

namespace
{

// Where the package's log folder led when CheckLogFolder checked it.
std::string checkedLogFolder;
// That folder held open, once it exists.
platform::DirectoryHandle logFolder;
bool logFolderOpen = false;

bool OpenLogFolder()
{
    // each command holds its own package's folder (demo runs two in turn)
    platform::CloseDirectoryHandle(logFolder);
    std::string error;
    logFolderOpen = platform::OpenDirectoryHandle(QU_LOG_DIRECTORY, logFolder, error);
    if (!logFolderOpen)
        logFolder.path = QU_LOG_DIRECTORY;
    return logFolderOpen;
}

} // namespace

const platform::DirectoryHandle& LogFolder()
{
    if (!logFolderOpen)
        OpenLogFolder();
    return logFolder;
}

std::string CheckLogFolder()
{
    const std::string foreign =
        platform::ForeignLogFolder(platform::JoinPath(CurrentDirectory(), QU_LOG_DIRECTORY), checkedLogFolder);
    if (!foreign.empty())
        return foreign;
    // held open from here on: the package's owner may swap ULog while the
    // run goes on, and the run keeps to the folder that was checked; the
    // one opened must be that folder, not where a swap led meanwhile
    if (OpenLogFolder() && !platform::HeldFolderElsewhere(logFolder, checkedLogFolder).empty())
        return std::string(QU_LOG_DIRECTORY) + " was changed while the run began: it no longer leads to " +
               checkedLogFolder;
    return {};
}

namespace
{

// The log folder that the library's log goes into, held open: the one held
// since the check, or ULog made now (as the library would make it) and
// opened without following a link. Null, with why set, when there is no
// such folder (link set when a link stands at ULog).
const platform::DirectoryHandle* FolderForLibraryLog(bool& link, std::string& why)
{
    link = false;
    if (logFolderOpen)
        return &logFolder;
    platform::CloseDirectoryHandle(logFolder);
    logFolderOpen = platform::OpenOrMakeDirectoryHere(QU_LOG_DIRECTORY, logFolder, link, why);
    if (!logFolderOpen)
        logFolder.path = QU_LOG_DIRECTORY;
    return logFolderOpen ? &logFolder : nullptr;
}

} // namespace

bool Session::OpenLibraryLog(Outcome& failed)
{
    const char* serial = context_.hasSerial ? context_.serial.c_str() : nullptr;
    // The library opens its log as ULog/<name> in its current directory.
    // Called from a seat whose ULog leads to the folder held, it writes into
    // that folder and no other, whatever the package's ULog names by then;
    // the log is in place from its first line, so a run killed at any moment
    // leaves it where the user finds it.
    std::string why;
    bool link = false;
    const platform::DirectoryHandle* folder = FolderForLibraryLog(link, why);
    platform::DirectoryHandle package, seat;
    if (folder != nullptr && platform::OpenDirectoryHandle(".", package, why) &&
        platform::MakeFolderSeat(*folder, QU_LOG_DIRECTORY, seat, why) && platform::EnterDirectory(seat))
    {
        lib_.InitLogger(serial);
        const bool back = platform::EnterDirectory(package);
        platform::RemoveFolderSeat(seat, QU_LOG_DIRECTORY);
        platform::CloseDirectoryHandle(package);
        if (back)
            return true;
        failed = Fail(kExitLogUnwritable, "cannot return to the package directory after the log was opened; "
                                          "nothing was written to the sensor");
        return false;
    }
    platform::CloseDirectoryHandle(package);
    platform::RemoveFolderSeat(seat, QU_LOG_DIRECTORY);
    // a run as root writes through no folder that it did not hold: a link
    // put at ULog after the check could lead it anywhere (a file there is
    // the library's to fail on, as ever)
    if (folder == nullptr && link && platform::IsSuperuser())
    {
        failed = Fail(kExitLogUnwritable, "refused to run as root: the log folder " + why +
                                              "; it was changed while the run began; nothing was done");
        return false;
    }
    // nor by its path where a seat should have been made
    if (folder != nullptr && !why.empty() && platform::IsSuperuser())
    {
        failed = Fail(kExitLogUnwritable, "refused to run as root: the library's log can't be opened through the log "
                                          "folder held (" +
                                              why + "); nothing was done");
        return false;
    }
    // where no seat can be made (no /proc, Windows), the library finds the
    // folder by its path, and LogWhereChecked judges where the log went
    lib_.InitLogger(serial);
    return true;
}

Session::Session(const UpgradeExports& library, const CommandContext& context, CommandOutput& output)
    : lib_(library), context_(context), output_(output)
{
}

Session::~Session()
{
    Close();
}

bool Session::Inspect(Outcome& failed)
{
    logsBefore_ = ListLogFiles();
    if (!OpenLibraryLog(failed))
        return false;
    if (context_.engineLog)
    {
        lib_.InitXnLogger();
        engineLogOn_ = true;
    }

    const bool busy = lib_.IsServerBusy() == 1;
    Report()["server_busy"] = busy;
    if (busy)
    {
        failed = Fail(kExitServerBusy, "the sensor server is running and holds the sensor; stop it and try again");
        return false;
    }

    const XnStatus connect = lib_.ConnectToDevice();
    sensorOpen_ = lib_.IsConnected() == 1;
    Report()["connected"] = sensorOpen_;
    if (connect == XN_STATUS_USB_ALREADY_OPEN)
    {
        failed = FailStatus(kExitNoSensor, "cannot connect to the sensor: " + SensorHolder(), connect,
                            "; close that program or wait until it ends, then run this command again");
        return false;
    }
    if (connect != XN_STATUS_OK)
    {
        failed = FailStatus(kExitNoSensor, "cannot connect to the sensor", connect, SimulatedSensorHint());
        return false;
    }

    const XnStatus version = lib_.CheckFirmwareVersion();
    const bool found = lib_.IsFirmwareVersionFound() == 1;
    firmware_ = lib_.GetCurrRDVersion();
    if (version != XN_STATUS_OK || !found)
    {
        failed = FailStatus(kExitNoSensor, "cannot read the sensor's firmware version", version);
        return false;
    }
    Report()["firmware"] = firmware_;

    const XnStatus search = lib_.FindSuitableUpdateConfig();
    const bool located = lib_.IsSuitableConfigLocated() == 1;
    supported_ = lib_.IsSupported() == 1;
    upToDate_ = lib_.IsUpToDate() == 1;
    config_ = lib_.GetConfigPath();
    target_ = lib_.GetUpgradeTarget();
    if (search != XN_STATUS_OK)
    {
        failed = FailStatus(kExitConfigUnreadable, "cannot read the upgrade configuration " + config_, search);
        return false;
    }
    Report()["config_located"] = located;
    Report()["supported"] = supported_;
    Report()["up_to_date"] = upToDate_;
    Report()["target"] = supported_ ? Json(target_) : Json(nullptr);
    Report()["config"] = supported_ ? Json(config_) : Json(nullptr);
    return true;
}

bool Session::LogWhereChecked(Outcome& failed)
{
    // a run as root checked the log folder before the library was loaded
    // (CheckLogFolder); the package's owner could have led it elsewhere since,
    // and back: the log file that the library holds open must be where the
    // check's own walk ended.
    // Nothing that a package names (an image's name) is logged before the
    // upload, so the check stands before it.
    // The folder is held open from here on, if it was not yet (it did not
    // exist before the library's log): it must be the one checked too.
    std::string why = platform::HeldFolderElsewhere(LogFolder(), checkedLogFolder);
    if (why.empty())
        why = platform::LogOpenedElsewhere(checkedLogFolder, kLogPrefix, kLogSuffix);
    if (why.empty())
        return true;
    failed = Fail(kExitLogUnwritable, "refused to run as root: " + why + "; nothing was written to the sensor");
    return false;
}

void Session::ShutdownSensor()
{
    if (sensorOpen_ && resetAtClose_)
        lib_.Shutdown();
    sensorOpen_ = false;
}

uint32_t Session::Reconnect(std::string& version)
{
    const XnStatus connect = lib_.ConnectToDevice();
    sensorOpen_ = lib_.IsConnected() == 1;
    if (connect != XN_STATUS_OK)
        return connect;
    const XnStatus read = lib_.CheckFirmwareVersion();
    version = lib_.GetCurrRDVersion();
    if (read == XN_STATUS_OK && lib_.IsFirmwareVersionFound() != 1)
        return XN_STATUS_ERROR;
    return read;
}

void Session::Close()
{
    if (closed_)
        return;
    closed_ = true;
    ShutdownSensor();
    if (engineLogOn_)
        lib_.ShutdownLogger();
    if (log_.empty())
        log_ = FindRunLog(logsBefore_, logStart_);
    Report()["log"] = log_.empty() ? Json(nullptr) : Json(LogPath());
}

std::string Session::LogPath() const
{
    return log_.empty() ? std::string() : platform::JoinPath(CurrentDirectory(), log_);
}

bool Session::RunLines(std::vector<LogLine>& lines)
{
    if (log_.empty())
        log_ = FindRunLog(logsBefore_, logStart_);
    // the run's lines begin where the file ended before its InitLogger: what
    // another program appends later, banner or not, is never taken for them
    if (log_.empty() || !ReadUpgradeLog(LogThroughFolder(), lines, logStart_))
        return false;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].message == kBannerOpening)
        {
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    return true;
}

int64_t Session::LogEnd()
{
    if (log_.empty())
        log_ = FindRunLog(logsBefore_, logStart_);
    int64_t size = -1;
    if (log_.empty() || !platform::RegularFileSize(LogThroughFolder(), size) || size < logStart_)
        return -1;
    return size;
}

bool Session::RunLinesFrom(int64_t end, std::vector<LogLine>& lines)
{
    if (end < 0)
        return RunLines(lines);
    return ReadUpgradeLog(LogThroughFolder(), lines, end);
}

std::string Session::LogThroughFolder() const
{
    // the log in the folder held open, whatever ULog names by now
    const std::string folder = std::string(QU_LOG_DIRECTORY) + "/";
    if (log_.compare(0, folder.size(), folder) != 0 || log_.find('/', folder.size()) != std::string::npos)
        return log_;
    return platform::PathInDirectory(LogFolder(), log_.substr(folder.size()));
}

void Session::PrintFacts() const
{
    output_.Line(Field("Firmware version", firmware_));
    output_.Line(Field("Upgrade supported", YesNo(supported_)));
    output_.Line(Field("Up to date", YesNo(upToDate_)));
    output_.Line(Field("Target version", supported_ ? target_ : "none"));
    output_.Line(Field("Configuration", supported_ ? ShownPath(config_) : "none applies"));
}

void Session::PrintLog() const
{
    output_.Line(Field("Log", log_.empty() ? "none written" : LogPath()));
}

std::string Session::LogClause() const
{
    return log_.empty() ? std::string() : "; log: " + LogPath();
}

Outcome Session::Fail(ExitCode code, const std::string& message)
{
    Close();
    return Outcome::Failed(code, message + LogClause());
}

Outcome Session::FailStatus(ExitCode code, const std::string& message, uint32_t status, const std::string& hint)
{
    Close();
    return Outcome::Failed(code, message + ": " + DescribeStatus(status) + hint + LogClause(), StatusJson(status));
}

} // namespace host
