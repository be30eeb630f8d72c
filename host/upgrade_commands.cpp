#include "upgrade_commands.h"

#include <XnStatus.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <iostream>

#include "demo_package.h"
#include "exit_codes.h"
#include "upgrade_library.h"

namespace host
{

namespace
{

constexpr const char* kLogDirectory = "ULog";
constexpr const char* kLogPrefix = "quarvel_log_";
constexpr const char* kLogSuffix = ".log";

std::string CurrentDirectory()
{
    char path[4096];
    return getcwd(path, sizeof(path)) != nullptr ? path : ".";
}

std::string YesNo(bool value)
{
    return value ? "yes" : "no";
}

// A column of the text output: "Firmware version   5.3.20".
std::string Field(const std::string& name, const std::string& value)
{
    std::string line = "  " + name;
    line.resize(22, ' ');
    return line + value;
}

timespec Now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// The log file this run wrote: the newest one in ULog, changed since the run
// began (the library names it after the second it was opened, so two runs
// in one second share one file).
std::string FindRunLog(const timespec& since)
{
    DIR* directory = opendir(kLogDirectory);
    if (directory == nullptr)
        return {};
    std::string newest;
    timespec newestTime = since;
    const size_t prefix = std::strlen(kLogPrefix);
    const size_t suffix = std::strlen(kLogSuffix);
    while (const dirent* entry = readdir(directory))
    {
        const std::string name = entry->d_name;
        if (name.size() <= prefix + suffix || name.compare(0, prefix, kLogPrefix) != 0 ||
            name.compare(name.size() - suffix, suffix, kLogSuffix) != 0)
            continue;
        const std::string path = std::string(kLogDirectory) + "/" + name;
        struct stat info;
        if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        // a file written in the same second as the start counts: mtimes may be coarse
        const bool newer = info.st_mtim.tv_sec > newestTime.tv_sec ||
                           (info.st_mtim.tv_sec == newestTime.tv_sec &&
                            (newest.empty() || info.st_mtim.tv_nsec > newestTime.tv_nsec));
        if (newer)
        {
            newest = path;
            newestTime = info.st_mtim;
        }
    }
    closedir(directory);
    return newest.empty() ? std::string() : CurrentDirectory() + "/" + newest;
}

// The engine shipped with the tool simulates the sensor in a file; when
// connecting fails, the file is most often what is wrong.
std::string SimulatedSensorHint()
{
    const char* named = std::getenv("XNEE_SENSOR_FILE");
    const std::string path = named != nullptr && named[0] != '\0' ? std::string(named) : CurrentDirectory() + "/sim-sensor.json";
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return "; the simulated sensor file " + path + " does not exist";
    return "; the simulated sensor is read from " + path;
}

// A stop asked for while the flash is being written: the current entry is
// finished, then the run ends without removing the marker. A second signal
// ends the tool at once.
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void RequestStop(int signalNumber)
{
    stopRequested = 1;
    std::signal(signalNumber, SIG_DFL);
}

class StopGuard
{
public:
    StopGuard()
    {
        stopRequested = 0;
        for (int i = 0; i < kCount; ++i)
        {
            struct sigaction action{};
            action.sa_handler = RequestStop;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            sigaction(kSignals[i], &action, &previous_[i]);
        }
    }
    ~StopGuard()
    {
        for (int i = 0; i < kCount; ++i)
            sigaction(kSignals[i], &previous_[i], nullptr);
    }
    bool Requested() const { return stopRequested != 0; }

private:
    static constexpr int kCount = 3;
    static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous_[kCount];
};

// One run of the exports against one loaded library, steps 1 to 5 of the
// calling order and the closing step 7; the upgrade adds step 6.
class Session
{
public:
    Session(const UpgradeExports& library, const CommandContext& context, CommandOutput& output)
        : lib_(library), context_(context), output_(output)
    {
    }
    ~Session() { Close(); }

    // kExitDone once the configuration facts are known.
    int Inspect()
    {
        started_ = Now();
        lib_.InitLogger(context_.hasSerial ? context_.serial.c_str() : nullptr);
        if (context_.engineLog)
        {
            lib_.InitXnLogger();
            engineLogOn_ = true;
        }

        if (lib_.IsServerBusy() == 1)
        {
            Report()["server_busy"] = true;
            return Fail(kExitServerBusy, "the sensor server is running and holds the sensor; stop it and try again");
        }
        Report()["server_busy"] = false;

        const XnStatus connect = lib_.ConnectToDevice();
        connected_ = lib_.IsConnected() == 1;
        Report()["connected"] = connected_;
        if (connect != XN_STATUS_OK)
            return FailStatus(kExitNoSensor, "cannot connect to the sensor", connect, SimulatedSensorHint());

        const XnStatus version = lib_.CheckFirmwareVersion();
        const bool found = lib_.IsFirmwareVersionFound() == 1;
        firmware_ = lib_.GetCurrRDVersion();
        if (version != XN_STATUS_OK || !found)
            return FailStatus(kExitNoSensor, "cannot read the sensor's firmware version", version);
        Report()["firmware"] = firmware_;

        const XnStatus search = lib_.FindSuitableUpdateConfig();
        located_ = lib_.IsSuitableConfigLocated() == 1;
        supported_ = lib_.IsSupported() == 1;
        upToDate_ = lib_.IsUpToDate() == 1;
        config_ = lib_.GetConfigPath();
        target_ = lib_.GetUpgradeTarget();
        if (search != XN_STATUS_OK)
            return FailStatus(kExitConfigUnreadable, "cannot read the upgrade configuration " + config_, search);
        Report()["config_located"] = located_;
        Report()["supported"] = supported_;
        Report()["up_to_date"] = upToDate_;
        Report()["target"] = supported_ ? Json(target_) : Json(nullptr);
        Report()["config"] = supported_ ? Json(config_) : Json(nullptr);
        return kExitDone;
    }

    // Step 7: Shutdown when the sensor was opened; ShutdownLogger when the
    // engine log was switched on. Then the run's log is known.
    void Close()
    {
        if (closed_)
            return;
        closed_ = true;
        if (connected_)
            lib_.Shutdown();
        if (engineLogOn_)
            lib_.ShutdownLogger();
        log_ = FindRunLog(started_);
        Report()["log"] = log_.empty() ? Json(nullptr) : Json(log_);
    }

    void PrintFacts() const
    {
        output_.Line(Field("Firmware version", firmware_));
        output_.Line(Field("Upgrade supported", YesNo(supported_)));
        output_.Line(Field("Up to date", YesNo(upToDate_)));
        output_.Line(Field("Target version", supported_ ? target_ : "none"));
        output_.Line(Field("Configuration", supported_ ? config_ : "none applies"));
    }

    void PrintLog() const { output_.Line(Field("Log", log_.empty() ? "none written" : log_)); }
    std::string LogClause() const { return log_.empty() ? std::string() : "; log: " + log_; }

    int Fail(int code, const std::string& message)
    {
        Close();
        output_.Error(message + LogClause());
        return code;
    }
    int FailStatus(int code, const std::string& message, XnStatus status, const std::string& hint = "")
    {
        Report()["error"] = StatusJson(status);
        return Fail(code, message + ": " + DescribeStatus(status) + hint);
    }

    Json& Report() { return output_.Report(); }
    const UpgradeExports& Lib() const { return lib_; }
    CommandOutput& Output() { return output_; }

    const std::string& Firmware() const { return firmware_; }
    const std::string& Target() const { return target_; }
    const std::string& Config() const { return config_; }
    bool Supported() const { return supported_; }
    bool UpToDate() const { return upToDate_; }

private:
    const UpgradeExports& lib_;
    const CommandContext& context_;
    CommandOutput& output_;
    timespec started_{};
    bool engineLogOn_ = false;
    bool connected_ = false;
    bool closed_ = false;
    bool located_ = false;
    bool supported_ = false;
    bool upToDate_ = false;
    std::string firmware_;
    std::string config_;
    std::string target_;
    std::string log_;
};

bool LoadLibrary(UpgradeLibrary& library, const CommandContext& context, CommandOutput& output)
{
    output.Report()["library"] = context.libraryPath;
    output.Report()["directory"] = CurrentDirectory();
    std::string error;
    if (library.Load(context.libraryPath, error))
        return true;
    output.Error(error);
    return false;
}

int Finish(CommandOutput& output, int code)
{
    output.Report()["exit_code"] = code;
    return code;
}

// Asked before the first flash write. Without a terminal there is no one to
// ask, and writing unasked would surprise: --yes is the answer then.
bool Confirm(bool yes, const std::string& question, Session& session, int& code)
{
    if (yes)
        return true;
    code = kExitNotConfirmed;
    session.Report()["result"] = "not confirmed";
    if (isatty(STDIN_FILENO) == 0)
    {
        session.Fail(code, "not upgrading without confirmation: standard input is not a terminal; pass --yes to "
                           "confirm the flash write (nothing was written to the sensor)");
        return false;
    }
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    if (std::getline(std::cin, answer) && (answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes"))
        return true;
    session.Fail(code, "upgrade not confirmed; nothing was written to the sensor");
    return false;
}

std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f s", seconds);
    return text;
}

int UpgradeWith(Session& session, bool yes)
{
    CommandOutput& output = session.Output();
    const UpgradeExports& lib = session.Lib();
    Json& report = session.Report();
    report["command"] = "upgrade";

    int code = session.Inspect();
    if (code != kExitDone)
        return code;
    if (!session.Supported())
    {
        session.PrintFacts();
        report["result"] = "not supported";
        return session.Fail(kExitNotSupported, "firmware " + session.Firmware() +
                                                   " is not supported: no configuration file of the package in this "
                                                   "directory applies to it; nothing was written to the sensor");
    }
    if (session.UpToDate())
    {
        session.Close();
        report["result"] = "up to date";
        output.Line("The sensor is up to date at " + session.Firmware() + "; nothing to do.");
        session.PrintLog();
        return kExitDone;
    }

    output.Line("Upgrading the sensor from " + session.Firmware() + " to " + session.Target() + " with " +
                session.Config() + ".");
    if (!Confirm(yes,
                 "Upgrade the sensor from " + session.Firmware() + " to " + session.Target() +
                     "? This rewrites files in its flash.",
                 session, code))
        return code;

    report["entries"] = Json::array();
    report["uploaded"] = 0;
    report["skipped"] = 0;
    report["result"] = "failed";
    const auto begin = std::chrono::steady_clock::now();
    const StopGuard stop;
    const std::string unfinished = "; the upgrade did not finish and the upload marker stays in the sensor's flash, so "
                                   "the sensor and the next run know it; run the upgrade again";

    output.Partial("Preparing the flash: upload marker, clearing the upgrade area ... ");
    const XnStatus prepared = lib.PreUploadFiles();
    if (prepared != XN_STATUS_OK)
    {
        output.Line("failed");
        report["failed_step"] = "prepare";
        return session.FailStatus(kExitUpgradeFailed, "upgrade failed while preparing the flash", prepared,
                                  "; the upgrade did not finish: files of the upgrade area may be deleted and any "
                                  "upload marker written stays in flash; run the upgrade again");
    }
    output.Line("done");

    const XnStatus counted = lib.CheckNumFiles();
    const int32_t count = lib.GetNumFiles();
    report["num_files"] = count;
    if (counted != XN_STATUS_OK)
    {
        report["failed_step"] = "count";
        return session.FailStatus(kExitUpgradeFailed, "cannot read the number of entries of " + session.Config(), counted,
                                  unfinished);
    }

    int uploaded = 0;
    int skipped = 0;
    for (int32_t number = 1; number <= count; ++number)
    {
        const std::string entry = "File" + std::to_string(number);
        const std::string position = "entry " + std::to_string(number) + " of " + std::to_string(count);
        if (stop.Requested())
        {
            output.Line("");
            report["failed_step"] = "stopped";
            return session.Fail(kExitUpgradeFailed, "stopped on request before " + entry + " (" + position + ")" +
                                                        unfinished);
        }
        output.Partial("[" + std::to_string(number) + "/" + std::to_string(count) + "] " + entry + " ... ");
        const XnStatus status = lib.UploadFile(number);
        const bool wasSkipped = lib.IsLastFileSkipped() == 1;
        Json item = Json::object();
        item["number"] = number;
        item["section"] = entry;
        if (status != XN_STATUS_OK)
        {
            output.Line("failed");
            item["result"] = "failed";
            item.update(StatusJson(status));
            report["entries"].push_back(item);
            report["failed_step"] = "upload";
            report["failed_entry"] = number;
            return session.FailStatus(kExitUpgradeFailed,
                                      "upgrade failed at " + entry + " (" + position + ") " +
                                          (wasSkipped ? "before its image was written" : "while writing its image to flash"),
                                      status, unfinished);
        }
        item["result"] = wasSkipped ? "skipped" : "uploaded";
        report["entries"].push_back(item);
        ++(wasSkipped ? skipped : uploaded);
        report["uploaded"] = uploaded;
        report["skipped"] = skipped;
        output.Line(wasSkipped ? "skipped" : "uploaded");
    }
    if (stop.Requested())
    {
        report["failed_step"] = "stopped";
        return session.Fail(kExitUpgradeFailed, "stopped on request before the upload marker was removed" + unfinished);
    }

    output.Partial("Finishing: removing the upload marker ... ");
    const XnStatus finished = lib.PostUploadFiles();
    if (finished != XN_STATUS_OK)
    {
        output.Line("failed");
        report["failed_step"] = "finish";
        return session.FailStatus(kExitUpgradeFailed, "every entry was written, but the upload marker could not be removed",
                                  finished, "; the sensor keeps reporting its old firmware until a run removes it; run "
                                            "the upgrade again");
    }
    output.Line("done");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    session.Close();
    report["result"] = "upgraded";
    report["elapsed_seconds"] = elapsed;
    output.Line("Upgrade to " + session.Target() + " done: " + std::to_string(uploaded) + " entries uploaded, " +
                std::to_string(skipped) + " skipped, in " + Seconds(elapsed) + ".");
    session.PrintLog();
    return kExitDone;
}

bool IsEmptyDirectory(const std::string& path)
{
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr)
        return false;
    bool empty = true;
    while (const dirent* entry = readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        {
            empty = false;
            break;
        }
    closedir(directory);
    return empty;
}

// A new directory for the demo: the one asked for (created, or used when it
// is empty), else a fresh one under the system's temporary directory.
bool MakeDemoDirectory(const std::string& asked, std::string& directory, std::string& error)
{
    if (asked.empty())
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/quarvel-demo-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
        {
            error = "cannot create a demo directory " + pattern + ": " + std::strerror(errno);
            return false;
        }
        directory = pattern;
        return true;
    }
    struct stat info;
    if (stat(asked.c_str(), &info) == 0)
    {
        if (!S_ISDIR(info.st_mode) || !IsEmptyDirectory(asked))
        {
            error = "the demo directory " + asked + " already exists and is not an empty directory; name a new one";
            return false;
        }
    }
    else if (mkdir(asked.c_str(), 0755) != 0)
    {
        error = "cannot create the demo directory " + asked + ": " + std::strerror(errno);
        return false;
    }
    directory = asked;
    return true;
}

} // namespace

int RunCheck(const CommandContext& context, CommandOutput& output)
{
    output.Report()["command"] = "check";
    UpgradeLibrary library;
    if (!LoadLibrary(library, context, output))
        return Finish(output, kExitLibrary);
    Session session(library.Exports(), context, output);
    int code = session.Inspect();
    if (code != kExitDone)
        return Finish(output, code);
    session.Close();
    session.PrintFacts();
    session.PrintLog();
    if (!session.Supported())
    {
        code = kExitNotSupported;
        output.Error("firmware " + session.Firmware() + " is not supported: no configuration file of the package in this directory applies to it");
    }
    return Finish(output, code);
}

int RunUpgrade(const CommandContext& context, bool yes, CommandOutput& output)
{
    output.Report()["command"] = "upgrade";
    UpgradeLibrary library;
    if (!LoadLibrary(library, context, output))
        return Finish(output, kExitLibrary);
    Session session(library.Exports(), context, output);
    return Finish(output, UpgradeWith(session, yes));
}

int RunDemo(const CommandContext& context, const std::string& asked, CommandOutput& output)
{
    Json& report = output.Report();
    report["command"] = "demo";
    std::string directory;
    std::string error;
    if (!MakeDemoDirectory(asked, directory, error))
    {
        output.Error(error);
        return Finish(output, asked.empty() ? kExitDemoSetup : kExitUsage);
    }
    if (chdir(directory.c_str()) != 0)
    {
        output.Error("cannot work in the demo directory " + directory + ": " + std::strerror(errno));
        return Finish(output, kExitDemoSetup);
    }
    directory = CurrentDirectory();
    report["directory"] = directory;

    DemoPackage package;
    if (!WriteDemoPackage(directory, package, error))
    {
        output.Error(error);
        return Finish(output, kExitDemoSetup);
    }
    // the demo's own sensor, whatever a caller had pointed the engine at
    unsetenv("XNEE_SENSOR_FILE");
    const char* journal = std::getenv("XNEE_JOURNAL");
    const std::string journalPath = journal != nullptr && journal[0] != '\0' ? journal : directory + "/engine-journal.jsonl";
    setenv("XNEE_JOURNAL", journalPath.c_str(), 1);

    report["package"] = Json::array();
    output.Line("Demo package and simulated sensor in " + directory + ":");
    for (const DemoItem& item : package.items)
    {
        std::string line = "  " + item.path;
        line.resize(std::max<size_t>(line.size() + 1, 32), ' ');
        output.Line(line + item.what);
        report["package"].push_back({{"path", item.path}, {"what", item.what}});
    }

    output.Line("");
    output.Line("$ quarvel-upgrade upgrade --yes");
    CommandOutput upgrade(output.Mode());
    const int upgraded = RunUpgrade(context, true, upgrade);
    report["upgrade"] = upgrade.Report();
    if (upgraded != kExitDone)
    {
        output.Error("the demo's upgrade ended with exit code " + std::to_string(upgraded) + "; everything is in " + directory);
        return Finish(output, upgraded);
    }

    output.Line("");
    output.Line("$ quarvel-upgrade check");
    CommandOutput check(output.Mode());
    const int checked = RunCheck(context, check);
    report["check"] = check.Report();
    const Json& facts = check.Report();
    const bool upToDate = facts.value("up_to_date", false);
    if (checked != kExitDone || !upToDate)
    {
        output.Error("after the demo's upgrade the sensor is not up to date (check ended with exit code " +
                     std::to_string(checked) + "); everything is in " + directory);
        return Finish(output, checked != kExitDone ? checked : kExitUpgradeFailed);
    }

    const std::string firmware = facts.value("firmware", "");
    report["from"] = package.fromVersion;
    report["to"] = firmware;
    report["sensor_file"] = directory + "/" + package.sensorFile;
    report["flash_dir"] = directory + "/" + package.flashDir;
    report["journal"] = journalPath;
    output.Line("");
    output.Line("Demo done: the sensor went from " + package.fromVersion + " to " + firmware + " and is up to date.");
    output.Line(Field("Package", directory));
    output.Line(Field("Sensor", directory + "/" + package.sensorFile));
    output.Line(Field("Flashed bytes", directory + "/" + package.flashDir));
    output.Line(Field("Engine journal", journalPath));
    output.Line(Field("Upgrade log", facts.value("log", Json(nullptr)).is_string() ? facts["log"].get<std::string>() : "none written"));
    if (context.engineLog)
    {
        // OpenNI writes its own log to Log/ of the current directory
        report["engine_log_dir"] = directory + "/Log/";
        output.Line(Field("OpenNI log", directory + "/Log/"));
    }
    output.Line("Check it again: quarvel-upgrade -C " + directory + " check");
    return Finish(output, kExitDone);
}

} // namespace host
