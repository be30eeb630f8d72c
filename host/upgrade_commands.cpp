/*
 * Carries out the tool's commands (check, upgrade, rehearsal, demo) through the loaded upgrade
 * library, each ending in text, a JSON report and an exit code. Session makes the library calls in
 * their order: Inspect opens the sensor and gathers facts, Close shuts down and finds the log.
 * UpgradeRun drives the stages on top of it, and each stage hands back kGoOn or the code that ends
 * the run. The stages share the table read before the upgrade, the plan made from the rehearsal
 * and the report inside CommandOutput. Log files and the package lock are looked for in the
 * current directory, so any chdir has to come before a run starts.
 */
#include "upgrade_commands.h"

#include <XnStatus.h>
#include <XnStatusCodes.h>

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
#include <map>

#include "demo_package.h"
#include "exit_codes.h"
#include "package_lock.h"
#include "rehearsal.h"
#include "upgrade_library.h"
#include "upgrade_log_reader.h"
#include "upgrade_plan.h"

namespace host
{

namespace
{

// Relative on purpose of lookup: it resolves against the current directory, so a chdir between the
// two listings of one run would compare different directories.
constexpr const char* kLogDirectory = "ULog";
constexpr const char* kLogPrefix = "quarvel_log_";
constexpr const char* kLogSuffix = ".log";

// Falls back to "." when getcwd fails, for instance when the path does not fit the buffer, so
// callers can join names to it without a check.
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
    // Pads or cuts to 22 characters, the two leading spaces included: "Unfinished upgrade" takes
    // 20 and leaves a gap of two. A name longer than 20 characters would lose its end.
    line.resize(22, ' ');
    return line + value;
}


// The library's log files in ULog, with their sizes.
using LogSizes = std::map<std::string, off_t>;

// A directory that cannot be opened gives an empty listing, so on a package's first run whatever
// log appears later counts as new.
LogSizes ListLogFiles()
{
    LogSizes sizes;
    DIR* directory = opendir(kLogDirectory);
    if (directory == nullptr)
        return sizes;
    const size_t prefix = std::strlen(kLogPrefix);
    const size_t suffix = std::strlen(kLogSuffix);
    while (const dirent* entry = readdir(directory))
    {
        const std::string name = entry->d_name;
        // The length test comes first because the suffix comparison subtracts from name.size().
        // Prefix and suffix take 12 and 4 characters, so a name needs at least 17: something must
        // stand between them.
        if (name.size() <= prefix + suffix || name.compare(0, prefix, kLogPrefix) != 0 ||
            name.compare(name.size() - suffix, suffix, kLogSuffix) != 0)
            continue;
        const std::string path = std::string(kLogDirectory) + "/" + name;
        struct stat info;
        // lstat does not follow links, so a symbolic link with a log's name is left out, as is a
        // directory.
        if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            sizes[path] = info.st_size;
    }
    closedir(directory);
    return sizes;
}

// The log file this run wrote: the one that is new or has grown since the
// listing taken before InitLogger (the library names it after the second it
// was opened, so two runs in one second share one file). Clocks play no
// part: file times may lag the clock by a tick.
std::string FindRunLog(const LogSizes& before)
{
    std::string grown;
    off_t growth = 0;
    for (const auto& [path, size] : ListLogFiles())
    {
        // A file missing from the earlier listing counts with its whole size. One that went from
        // 500 to 800 bytes counts 300, and one that is unchanged, shrunk or new but empty adds
        // nothing and cannot be chosen. The largest growth wins; on a tie the first path in the
        // map's order stays.
        const auto earlier = before.find(path);
        const off_t added = size - (earlier == before.end() ? 0 : earlier->second);
        if (added > growth)
        {
            grown = path;
            growth = added;
        }
    }
    // The listing's paths start with ULog, so the current directory is put in front to give a path
    // that still holds after a chdir. Empty means that no log grew.
    return grown.empty() ? std::string() : CurrentDirectory() + "/" + grown;
}

// The engine shipped with the tool simulates the sensor in a file; when
// connecting fails, the file is most often what is wrong.
std::string SimulatedSensorHint()
{
    // A variable that is set but empty is treated like one that is not set, and the file in the
    // current directory is named instead.
    const char* named = std::getenv("XNEE_SENSOR_FILE");
    const std::string path = named != nullptr && named[0] != '\0' ? std::string(named) : CurrentDirectory() + "/sim-sensor.json";
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return "; the simulated sensor file " + path + " does not exist";
    return "; the simulated sensor is read from " + path;
}

// A stop asked for (Ctrl-C, SIGTERM, SIGHUP) is noted and acted on between
// steps: before any write the run ends with the sensor shut down; while the
// flash is being written the current entry is finished, then the run ends
// without removing the marker. A second signal ends the tool at once.
volatile std::sig_atomic_t stopRequested = 0;

// Does no more than a signal handler may: it sets a flag and puts back the default action for the
// signal that arrived, so that the same signal a second time kills the process even while a
// library call blocks.
extern "C" void RequestStop(int signalNumber)
{
    stopRequested = 1;
    std::signal(signalNumber, SIG_DFL);
}

// Owns the handling of the stop signals for as long as it lives and then puts back what was there
// before. The flag itself is global to this file, because a handler has no object to reach, so two
// guards alive at once would share it.
class StopGuard
{
public:
    StopGuard()
    {
        // Cleared before the handlers go in: a stop from an earlier run in this process does not
        // carry over, and a signal that arrives after installation is not wiped out.
        stopRequested = 0;
        // SA_RESTART lets restartable system calls inside the library resume after a signal, so a
        // stop request does not by itself make a flash write fail halfway with EINTR.
        for (int i = 0; i < kCount; ++i)
            Install(kSignals[i], SA_RESTART, &previous_[i]);
    }
    ~StopGuard()
    {
        for (int i = 0; i < kCount; ++i)
            sigaction(kSignals[i], &previous_[i], nullptr);
    }
    bool Requested() const { return stopRequested != 0; }

    // One line from standard input, given up when a stop is asked for (the
    // read is not restarted after the signal). False at the end of input or
    // on a stop.
    bool ReadLine(std::string& line) const
    {
        // Installed again without SA_RESTART, so that a signal breaks the blocking read. Once a
        // stop was requested this is skipped, because it would undo the default action that the
        // handler restored for a second signal. The previous action is not asked for here, which
        // keeps the ones saved by the constructor.
        for (int signalNumber : kSignals)
            if (!Requested())
                Install(signalNumber, 0, nullptr);
        line.clear();
        bool ended = false;
        char c = 0;
        while (!Requested())
        {
            // One byte at a time without a buffer, so nothing after the newline is taken from
            // standard input.
            const ssize_t got = read(STDIN_FILENO, &c, 1);
            // An interrupted read goes back to the loop's condition: a stop signal ends the loop
            // there, while another signal just leads to the next read.
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
            {
                // A read error is handled like the end of input. Text that was typed without a
                // final newline is still in line, but the result is false, so a bare "y" at the
                // end of input does not count as an answer.
                ended = true;
                break;
            }
            if (c == '\n')
                break;
            line += c;
        }
        // The read is over, so the handlers go back to restarting calls before the library is used
        // again.
        for (int signalNumber : kSignals)
            if (!Requested())
                Install(signalNumber, SA_RESTART, nullptr);
        // Takes off the carriage return of a CRLF line, so that "y\r\n" compares equal to "y".
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return !ended && !Requested();
    }

private:
    // previous receives the action in force until now, or is null where the caller has no need to
    // restore it.
    static void Install(int signalNumber, int flags, struct sigaction* previous)
    {
        struct sigaction action{};
        action.sa_handler = RequestStop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = flags;
        sigaction(signalNumber, &action, previous);
    }

    // Sizes both arrays below. The same index ties a signal to its saved action, so a signal added
    // to kSignals needs this count raised with it.
    static constexpr int kCount = 3;
    static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous_[kCount];
};

// One run of the exports against one loaded library, steps 1 to 5 of the
// calling order and the closing step 7; the upgrade adds step 6.
class Session
{
public:
    // Keeps references only: the library's exports, the context and the output must outlive the
    // session.
    Session(const UpgradeExports& library, const CommandContext& context, CommandOutput& output)
        : lib_(library), context_(context), output_(output)
    {
    }
    // Covers the return paths that did not close the session themselves. It calls into the
    // library, so the session has to be destroyed before the UpgradeLibrary that its exports come
    // from.
    ~Session() { Close(); }

    // kExitDone once the configuration facts are known.
    int Inspect()
    {
        // Must precede InitLogger: the run's log is recognised by its growth since this listing,
        // and a file opened earlier would already be in it.
        logsBefore_ = ListLogFiles();
        // A null serial stands for "none given".
        lib_.InitLogger(context_.hasSerial ? context_.serial.c_str() : nullptr);
        if (context_.engineLog)
        {
            // Remembered so that Close calls ShutdownLogger just for a run that switched the
            // engine log on.
            lib_.InitXnLogger();
            engineLogOn_ = true;
        }

        // Asked before connecting, since a running server holds the sensor and the connection
        // attempt would give a less telling error.
        if (lib_.IsServerBusy() == 1)
        {
            Report()["server_busy"] = true;
            return Fail(kExitServerBusy, "the sensor server is running and holds the sensor; stop it and try again");
        }
        Report()["server_busy"] = false;

        // The open state is read from IsConnected before the status is judged: should the
        // connection stand although the call reported an error, Close still shuts the sensor down.
        const XnStatus connect = lib_.ConnectToDevice();
        connected_ = lib_.IsConnected() == 1;
        sensorOpen_ = connected_;
        Report()["connected"] = connected_;
        if (connect != XN_STATUS_OK)
            return FailStatus(kExitNoSensor, "cannot connect to the sensor", connect, SimulatedSensorHint());

        const XnStatus version = lib_.CheckFirmwareVersion();
        // A good status is not enough, the version must also have been found; otherwise the later
        // stages would work with a version that means nothing.
        const bool found = lib_.IsFirmwareVersionFound() == 1;
        firmware_ = lib_.GetCurrRDVersion();
        if (version != XN_STATUS_OK || !found)
            return FailStatus(kExitNoSensor, "cannot read the sensor's firmware version", version);
        Report()["firmware"] = firmware_;

        // All results are fetched before the status is checked, because the failure message names
        // the configuration file that could not be read.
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
        // Target and configuration have a meaning only when a configuration applies; a reader of
        // the report gets null instead of leftover text.
        Report()["target"] = supported_ ? Json(target_) : Json(nullptr);
        Report()["config"] = supported_ ? Json(config_) : Json(nullptr);
        return kExitDone;
    }

    // Shutdown of the sensor, once for each connection.
    void ShutdownSensor()
    {
        // The flag makes a second call do nothing. Reconnect sets it again, so a sensor opened for
        // the read-back gets a Shutdown of its own from Close.
        if (sensorOpen_)
            lib_.Shutdown();
        sensorOpen_ = false;
    }

    // Connects once more and reads the version: the sensor as it stands now.
    XnStatus Reconnect(std::string& version)
    {
        // Expects ShutdownSensor to have run before. On a failed connection version is left as the
        // caller passed it.
        const XnStatus connect = lib_.ConnectToDevice();
        sensorOpen_ = lib_.IsConnected() == 1;
        connected_ = connected_ || sensorOpen_;
        if (connect != XN_STATUS_OK)
            return connect;
        const XnStatus read = lib_.CheckFirmwareVersion();
        version = lib_.GetCurrRDVersion();
        // Turns "status fine, but no version found" into an error, so that a caller who checks the
        // status alone never takes an unread version for a real one.
        if (read == XN_STATUS_OK && lib_.IsFirmwareVersionFound() != 1)
            return XN_STATUS_ERROR;
        return read;
    }

    // Step 7: Shutdown when the sensor was opened; ShutdownLogger when the
    // engine log was switched on. Then the run's log is known.
    void Close()
    {
        // Runs its body once, whichever comes first of Fail, a stage's own call and the
        // destructor. The sensor goes before the engine's logger, and the log is looked for last,
        // so that what the shutdown writes counts towards the file's growth too.
        if (closed_)
            return;
        closed_ = true;
        ShutdownSensor();
        if (engineLogOn_)
            lib_.ShutdownLogger();
        if (log_.empty())
            log_ = FindRunLog(logsBefore_);
        // Written here because here the log's path is settled; a report taken before Close has no
        // "log" entry.
        Report()["log"] = log_.empty() ? Json(nullptr) : Json(log_);
    }

    // The lines that this run has written to its log so far: from its own
    // banner on, as a log reopened in the same second holds earlier runs too.
    // False when the run has no log.
    bool RunLines(std::vector<LogLine>& lines)
    {
        // The path is looked up until it is found and then kept, so later calls read the same file
        // even if another log grows meanwhile.
        if (log_.empty())
            log_ = FindRunLog(logsBefore_);
        if (log_.empty() || !ReadUpgradeLog(log_, lines))
            return false;
        for (size_t i = lines.size(); i-- > 0;)
            if (lines[i].message == kBannerOpening)
            {
                lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        return true;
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
    // Empty until the log is known, so it is of use after Close or RunLines; Fail closes first for
    // that reason.
    std::string LogClause() const { return log_.empty() ? std::string() : "; log: " + log_; }

    // Closes the session before the message is built, so that the message can end with the log's
    // path. It hands the code back, which lets a stage end with a single return.
    int Fail(int code, const std::string& message)
    {
        Close();
        output_.Error(message + LogClause());
        return code;
    }
    // The status goes into the report as "error", and the text becomes message, status, hint and
    // log in that order. A hint therefore brings its own leading "; ".
    int FailStatus(int code, const std::string& message, XnStatus status, const std::string& hint = "")
    {
        Report()["error"] = StatusJson(status);
        return Fail(code, message + ": " + DescribeStatus(status) + hint);
    }

    Json& Report() { return output_.Report(); }
    const UpgradeExports& Lib() const { return lib_; }
    CommandOutput& Output() { return output_; }
    const CommandContext& Context() const { return context_; }

    const std::string& Firmware() const { return firmware_; }
    const std::string& Target() const { return target_; }
    const std::string& Config() const { return config_; }
    bool Supported() const { return supported_; }
    bool UpToDate() const { return upToDate_; }

private:
    // The first message of the library's banner after its star lines.
    static constexpr const char* kBannerOpening = "Logger initialized.";

    const UpgradeExports& lib_;
    const CommandContext& context_;
    CommandOutput& output_;
    LogSizes logsBefore_;
    bool engineLogOn_ = false;
    bool connected_ = false;
    // True while a Shutdown is still owed to the library.
    bool sensorOpen_ = false;
    bool closed_ = false;
    bool located_ = false;
    bool supported_ = false;
    bool upToDate_ = false;
    std::string firmware_;
    std::string config_;
    std::string target_;
    // Full path of this run's log; empty as long as no log file has grown.
    std::string log_;
};

// Library path and directory enter the report before loading, so a report about a failed load also
// tells what was tried and where.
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

// Every command returns through here, which keeps the exit code in the report equal to the one
// returned.
int Finish(CommandOutput& output, int code)
{
    output.Report()["exit_code"] = code;
    return code;
}

std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f s", seconds);
    return text;
}

// The separator goes between parts only: "a" and "b" with "; " give "a; b", one part comes back
// unchanged and no parts give an empty string.
std::string Joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : separator) + parts[i];
    return text;
}

// A step's result: go on to the next stage, or end the run with this code.
constexpr int kGoOn = -1;

// One upgrade: its stages in order. A rehearsal is the same run on the
// twin, in the child, without the stages that only the real sensor needs.
class UpgradeRun
{
public:
    // report_ is the same object as the report inside output_, so what the session and the stages
    // write lands in one place.
    UpgradeRun(Session& session, const UpgradeOptions& options, const StopGuard& stop)
        : session_(session), options_(options), stop_(stop), output_(session.Output()), report_(session.Report()),
          lib_(session.Lib())
    {
    }

    // A stage runs only if the one before it returned kGoOn. The rehearsal flag skips Rehearse,
    // without which a child would start a rehearsal of its own, and also the question.
    // FinishAndVerify never returns kGoOn, so the result is always an exit code.
    int Run()
    {
        int code = Prepare();
        if (code == kGoOn && !options_.rehearsal)
        {
            code = Rehearse();
            // A dry run ends here with a plan that has passed the rehearsal's checks, before the
            // question and before any write.
            if (code == kGoOn && options_.dryRun)
                return StopAfterPlan();
            if (code == kGoOn)
                code = ConfirmWrite();
        }
        if (code == kGoOn)
            code = Upload();
        if (code == kGoOn)
            code = FinishAndVerify();
        return code;
    }

private:
    // The facts of the sensor and the package, and everything that can be
    // checked before the rehearsal: support, the log, room for the marker.
    int Prepare()
    {
        report_["command"] = options_.rehearsal ? "rehearse" : "upgrade";
        int code = session_.Inspect();
        if (code != kExitDone)
            return code;
        if (!session_.Supported())
        {
            // The facts come first, so a person sees which firmware was found before reading that
            // it is not supported.
            session_.PrintFacts();
            report_["result"] = "not supported";
            return session_.Fail(kExitNotSupported, "firmware " + session_.Firmware() +
                                                        " is not supported: no configuration file of the package in "
                                                        "this directory applies to it; nothing was written to the sensor");
        }
        if (session_.UpToDate())
        {
            // Closed before PrintLog, which would otherwise have no settled path to show.
            // Returning kExitDone instead of kGoOn ends the run as a success.
            session_.Close();
            report_["result"] = "up to date";
            output_.Line("The sensor is up to date at " + session_.Firmware() + "; nothing to do.");
            session_.PrintLog();
            return kExitDone;
        }

        std::vector<LogLine> lines;
        // Serves as a test of the log as well: Inspect has already made the library write, so a
        // run without a grown, readable log file has no working log.
        if (!session_.RunLines(lines))
            return Refuse(kExitLogUnwritable, "the upgrade log cannot be written in " + CurrentDirectory() + "/" +
                                                  kLogDirectory + ", and it is the only record of what an upgrade does "
                                                  "to the sensor; make the package directory writable");
        // The table logged when Inspect connected. It seeds the simulated twin and is the starting
        // point of the plan.
        before_ = LastConnectTable(lines);
        report_["table_before"] = TableJson(before_);
        // Two cases share the refusal: no table in the log, or a table whose reading failed. Only
        // the second has a status worth adding to the message.
        if (!before_.found || before_.readFailed)
        {
            if (before_.status != XN_STATUS_OK)
                report_["error"] = StatusJson(before_.status);
            return Refuse(kExitNoMarkerRoom, "the sensor's flash file table could not be read" +
                                                 (before_.readFailed ? ": " + DescribeStatus(before_.status) : std::string()));
        }
        // The upload marker is a file too and needs one free place: a table one short of its
        // capacity passes, a full one is refused. A table that was cut is refused as well, and the
        // message uses the reported count because the list may hold fewer files.
        if (before_.cut || before_.files.size() >= kFileTableCapacity)
            return Refuse(kExitNoMarkerRoom, "the sensor's flash holds " + std::to_string(before_.reportedCount) +
                                                 " files, and the table has room for " +
                                                 std::to_string(kFileTableCapacity) + " with the upload marker");
        return kGoOn;
    }

    // The same upgrade on a simulated twin; its outcome becomes the plan.
    int Rehearse()
    {
        // Leaves the line open. Each way out of this stage first completes it with "done",
        // "failed" or "stopped", which a new return path has to do as well.
        output_.Partial("Rehearsing the upgrade on a simulated twin of the sensor ... ");
        RehearsalRequest request;
        request.libraryPath = session_.Context().libraryPath;
        request.packageDirectory = CurrentDirectory();
        request.firmware = session_.Firmware();
        request.table = before_;
        request.hasSerial = session_.Context().hasSerial;
        request.serial = session_.Context().serial;
        Json twin;
        std::string error;
        // The host:: is needed: inside the class the plain name finds this member function and not
        // the free one.
        const bool ran = host::Rehearse(request, twin, error);
        // Checked before the outcome, because a stop can itself be the reason why the rehearsal
        // did not run through, and it should be reported as a stop and not as a failed rehearsal.
        if (stop_.Requested())
        {
            output_.Line("stopped");
            return Stopped("stopped on request during the rehearsal");
        }
        if (!ran)
        {
            output_.Line("failed");
            return Refuse(kExitRehearsalFailed, "the rehearsal could not be run: " + error);
        }
        // The record that NoteFailure wrote in the child's run. A missing entry and a null one
        // both mean that the twin's upgrade did not fail.
        const Json failure = twin.value("failure", Json(nullptr));
        report_["rehearsal"] = {{"result", twin.value("result", Json(nullptr))},
                                {"failure", failure},
                                {"firmware_after", twin.value("firmware_after", Json(nullptr))},
                                {"log_lines", twin.value("log_lines", Json::array())}};
        if (failure.is_object())
        {
            output_.Line("failed");
            return RefuseWithTwinFailure(failure);
        }
        const FileTable after = TableFromJson(twin.value("table_after", Json(nullptr)));
        const std::vector<UploadedImage> images = ImagesFromJson(twin.value("images", Json(nullptr)));
        const std::string versionAfter = twin.value("firmware_after", std::string());
        // Stored in the report before the two checks that follow, so a refusal still shows what
        // the upgrade would have done.
        plan_ = MakePlan(before_, after, images, versionAfter);
        report_["plan"] = PlanJson(plan_);
        // Without an image the upgrade would still clear the upgrade area and put nothing in its
        // place, so this is refused although the twin reported no failure.
        if (images.empty())
        {
            output_.Line("failed");
            return Refuse(kExitNothingToWrite, "the configuration " + session_.Config() + " writes no image (" +
                                                   std::to_string(twin.value("num_files", 0)) +
                                                   " entries, none uploaded on the twin), yet the upgrade would "
                                                   "clear the upgrade area");
        }
        // Compares what the twin really reports after the upgrade with what the configuration
        // promises. A package with the wrong application image is caught here, while the sensor is
        // still unchanged.
        if (versionAfter != session_.Target())
        {
            output_.Line("failed");
            return Refuse(kExitWrongTarget, "after the rehearsal the twin reports " + versionAfter +
                                                ", not the target " + session_.Target() + " of " + session_.Config() +
                                                ": the package's application image carries another version");
        }
        output_.Line("done");
        PrintPlan(plan_, output_);
        return kGoOn;
    }

    int StopAfterPlan()
    {
        session_.Close();
        report_["result"] = "dry run";
        output_.Line("Dry run: nothing was written to the sensor.");
        session_.PrintLog();
        return kExitDone;
    }

    // Asked before the first flash write. Without a terminal there is no one
    // to ask, and writing unasked would surprise: --yes is the answer then.
    int ConfirmWrite()
    {
        output_.Line("Upgrading the sensor from " + session_.Firmware() + " to " + session_.Target() + " with " +
                     session_.Config() + ".");
        if (options_.yes)
            return kGoOn;
        // Set ahead for the refusals below. Stopped replaces it with "stopped", and after a yes
        // Upload replaces it with "failed" until the outcome is known.
        report_["result"] = "not confirmed";
        if (isatty(STDIN_FILENO) == 0)
            return session_.Fail(kExitNotConfirmed,
                                 "not upgrading without confirmation: standard input is not a terminal; pass --yes to "
                                 "confirm the flash write (nothing was written to the sensor)");
        // The question goes to standard error, which keeps it out of whatever reads the standard
        // output.
        std::cerr << "Upgrade the sensor from " << session_.Firmware() << " to " << session_.Target()
                  << "? This rewrites files in its flash. [y/N] " << std::flush;
        std::string answer;
        const bool answered = stop_.ReadLine(answer);
        // Asked before the answer is looked at, because ReadLine returns false both for a stop and
        // for the end of input.
        if (stop_.Requested())
        {
            std::cerr << '\n';
            return Stopped("stopped on request at the question");
        }
        // Only these exact spellings confirm. An empty line, "yEs" or a leading space counts as
        // no, in line with the capital N of the prompt.
        if (answered && (answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes"))
            return kGoOn;
        return session_.Fail(kExitNotConfirmed, std::string(answered ? "upgrade not confirmed" : "no answer (end of input)") +
                                                    "; nothing was written to the sensor");
    }

    // Step 6 of the calling order: marker and clearing, the entries, the
    // marker's removal.
    int Upload()
    {
        // The report starts out as a failed upgrade with nothing uploaded, so each early return
        // below leaves it consistent. "failed" also stays when the read-back in FinishAndVerify
        // cannot connect.
        report_["entries"] = Json::array();
        report_["uploaded"] = 0;
        report_["skipped"] = 0;
        report_["result"] = "failed";
        // Restarted here so that the elapsed time leaves out the rehearsal and the wait at the
        // question.
        begin_ = std::chrono::steady_clock::now();
        // Used just for failures after PreUploadFiles has succeeded, when the marker is known to
        // be in flash. The failure of that call has a text of its own, since it is then uncertain
        // whether a marker was written.
        const std::string unfinished = "; the upgrade did not finish and the upload marker stays in the sensor's flash, "
                                       "so the sensor and the next run know it; run the upgrade again";

        output_.Partial("Preparing the flash: upload marker, clearing the upgrade area ... ");
        // The first write to the flash. From here on Refuse and Stopped are out of place, as both
        // say that nothing was written.
        const XnStatus prepared = lib_.PreUploadFiles();
        if (prepared != XN_STATUS_OK)
        {
            output_.Line("failed");
            report_["failed_step"] = "prepare";
            NoteFailure("prepare", 0, prepared);
            return session_.FailStatus(kExitUpgradeFailed, "upgrade failed while preparing the flash", prepared,
                                       "; the upgrade did not finish: files of the upgrade area may be deleted and any "
                                       "upload marker written stays in flash; run the upgrade again");
        }
        output_.Line("done");

        // The count enters the report even when reading it failed. A count of 0 skips the loop; in
        // a real run the rehearsal has already refused a configuration that writes no image.
        const XnStatus counted = lib_.CheckNumFiles();
        const int32_t count = lib_.GetNumFiles();
        report_["num_files"] = count;
        if (counted != XN_STATUS_OK)
        {
            report_["failed_step"] = "count";
            NoteFailure("count", 0, counted);
            return session_.FailStatus(kExitUpgradeFailed, "cannot read the number of entries of " + session_.Config(),
                                       counted, unfinished);
        }

        // Entries are numbered from 1 up to and including count, matching the section names: the
        // third of seven is File3 and shows as "[3/7] File3 ... ".
        for (int32_t number = 1; number <= count; ++number)
        {
            const std::string entry = "File" + std::to_string(number);
            const std::string position = "entry " + std::to_string(number) + " of " + std::to_string(count);
            // The one place in the loop where a stop takes effect, so an entry is never left half
            // written by it. A stop during File3 of 7 lets File3 end, then the run ends before
            // File4 with entry 4 in the failure record.
            if (stop_.Requested())
            {
                output_.Line("");
                report_["failed_step"] = "stopped";
                // No library call failed, so the record carries an OK status and the step alone
                // tells the reason.
                NoteFailure("stopped", number, XN_STATUS_OK);
                return session_.Fail(kExitUpgradeFailed, "stopped on request before " + entry + " (" + position + ")" +
                                                             unfinished);
            }
            output_.Partial("[" + std::to_string(number) + "/" + std::to_string(count) + "] " + entry + " ... ");
            const XnStatus status = lib_.UploadFile(number);
            // Read straight after UploadFile, as it speaks of the last file. After an error it
            // tells whether the entry failed before its image was written or during the write.
            const bool wasSkipped = lib_.IsLastFileSkipped() == 1;
            Json item = Json::object();
            item["number"] = number;
            item["section"] = entry;
            if (status != XN_STATUS_OK)
            {
                output_.Line("failed");
                item["result"] = "failed";
                item.update(StatusJson(status));
                report_["entries"].push_back(item);
                report_["failed_step"] = "upload";
                report_["failed_entry"] = number;
                NoteFailure("upload", number, status);
                return session_.FailStatus(kExitUpgradeFailed,
                                           "upgrade failed at " + entry + " (" + position + ") " +
                                               (wasSkipped ? "before its image was written"
                                                           : "while writing its image to flash"),
                                           status, unfinished);
            }
            item["result"] = wasSkipped ? "skipped" : "uploaded";
            report_["entries"].push_back(item);
            ++(wasSkipped ? skipped_ : uploaded_);
            // Refreshed after each entry, so a failure at a later one still reports how many went
            // through.
            report_["uploaded"] = uploaded_;
            report_["skipped"] = skipped_;
            output_.Line(wasSkipped ? "skipped" : "uploaded");
        }
        // Catches a stop that came during the last entry. All entries are written by then, but the
        // marker stays and the run counts as unfinished. Entry 0 in the record means that no
        // single entry is concerned.
        if (stop_.Requested())
        {
            report_["failed_step"] = "stopped";
            NoteFailure("stopped", 0, XN_STATUS_OK);
            return session_.Fail(kExitUpgradeFailed,
                                 "stopped on request before the upload marker was removed" + unfinished);
        }

        output_.Partial("Finishing: removing the upload marker ... ");
        // Has to come last: the marker is what tells the sensor and the next run that an upgrade
        // is incomplete, so it may go only after every entry has succeeded.
        const XnStatus finished = lib_.PostUploadFiles();
        if (finished != XN_STATUS_OK)
        {
            output_.Line("failed");
            report_["failed_step"] = "finish";
            NoteFailure("finish", 0, finished);
            return session_.FailStatus(kExitUpgradeFailed,
                                       "every entry was written, but the upload marker could not be removed", finished,
                                       "; the sensor keeps reporting its old firmware until a run removes it; run "
                                       "the upgrade again");
        }
        output_.Line("done");
        return kGoOn;
    }

    // The sensor shut down, as after every upgrade, then read back: "done"
    // only when it reports the target and holds every planned image.
    int FinishAndVerify()
    {
        // The shutdown has to come before the log is read, because the status of the sensor's
        // reset is taken from the lines it leaves there.
        session_.ShutdownSensor();
        output_.Partial("Verifying: reading the sensor back ... ");
        std::vector<LogLine> lines;
        session_.RunLines(lines);
        // a sensor that refused its reset still runs its old firmware
        uint32_t reset = XN_STATUS_OK;
        // A failed reset does not end the run here. It is noted in the report, and the sensor is
        // still read back; a real run then lists it among the differences.
        if (LastResetStatus(lines, reset) && reset != XN_STATUS_OK)
            report_["error"] = StatusJson(reset);
        std::string version;
        const XnStatus read = session_.Reconnect(version);
        if (read != XN_STATUS_OK)
        {
            output_.Line("failed");
            report_["failed_step"] = "verify";
            NoteFailure("verify", 0, read);
            return session_.FailStatus(kExitNotVerified,
                                       "the upgrade ran, but the sensor could not be read back to verify it", read);
        }
        // Read a second time because Reconnect has just logged a new table; the lines fetched
        // above still end before it.
        session_.RunLines(lines);
        const FileTable after = LastConnectTable(lines);
        if (after.readFailed)
            report_["error"] = StatusJson(after.status);
        report_["firmware_after"] = version;
        report_["table_after"] = TableJson(after);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
        report_["elapsed_seconds"] = elapsed;

        // The child ends here with version, table and images in its report, which the parent's
        // Rehearse turns into the plan. There is no plan in the child to compare with.
        if (options_.rehearsal)
        {
            // the parent judges the twin: this run only reports it
            Json images = Json::array();
            for (const UploadedImage& image : UploadedImages(lines))
                images.push_back(ImageJson(image));
            report_["images"] = images;
            session_.Close();
            report_["result"] = "rehearsed";
            return kExitDone;
        }

        std::vector<std::string> differences = VerifyAgainstPlan(plan_, version, after);
        // Put in front of the other differences, since a refused reset explains an old version or
        // table that follows in the list.
        if (reset != XN_STATUS_OK)
            differences.insert(differences.begin(), "the sensor's reset after the upload failed with " + DescribeStatus(reset));
        if (after.readFailed)
            differences.push_back("reading the table back failed with " + DescribeStatus(after.status));
        // Written on success too: an empty list says that the comparison was made and found
        // nothing.
        report_["verification"] = differences;
        if (!differences.empty())
        {
            output_.Line("failed");
            report_["result"] = "not verified";
            return session_.Fail(kExitNotVerified, "the upgrade ran, but the sensor read back differs from the plan: " +
                                                       Joined(differences, "; "));
        }
        output_.Line("done");
        session_.Close();
        report_["result"] = "upgraded";
        output_.Line("Upgrade to " + session_.Target() + " done: " + std::to_string(uploaded_) + " entries uploaded, " +
                     std::to_string(skipped_) + " skipped, in " + Seconds(elapsed) +
                     "; read back and verified: the sensor reports " + version + " and holds every image.");
        session_.PrintLog();
        return kExitDone;
    }

    // A refusal before any write: the sensor is shut down untouched.
    int Refuse(int code, const std::string& reason)
    {
        // May be used only until Upload begins, because the message states that nothing was
        // written. Session::Fail shuts the sensor down.
        report_["result"] = "refused";
        return session_.Fail(code, "refusing to upgrade: " + reason + "; nothing was written to the sensor");
    }

    // For stops before the first write. A stop during the upload ends through Session::Fail with
    // kExitUpgradeFailed instead, as the flash has changed by then.
    int Stopped(const std::string& what)
    {
        report_["result"] = "stopped";
        return session_.Fail(kExitInterrupted, what + "; nothing was written to the sensor");
    }

    // What the rehearsal's failure tells: the step, the entry and its image,
    // the line that the library logged, the status.
    int RefuseWithTwinFailure(const Json& failure)
    {
        // Fields missing from the child's record fall back to empty or zero, and the message
        // leaves out the parts that are empty.
        const std::string step = failure.value("step", std::string());
        const int32_t entry = failure.value("entry", 0);
        const std::string image = failure.value("image", std::string());
        const std::string line = failure.value("line", std::string());
        const uint32_t status = failure.value("status", uint32_t(0));
        // Step "upload" with entry 3 and image "Depth.bin" reads: at File3 of the configuration,
        // image "Depth.bin". A step without wording here is shown by its bare name, so a new step
        // passed to NoteFailure should get a case.
        std::string where = step == "prepare" ? "while preparing the flash (upload marker, clearing the upgrade area)"
                            : step == "count" ? "reading the number of entries (NumFiles) of " + session_.Config()
                            : step == "upload" ? "at File" + std::to_string(entry) + " of " + session_.Config() +
                                                     (image.empty() ? std::string() : ", image \"" + image + "\"")
                            : step == "finish" ? "while removing the upload marker"
                            : step == "verify" ? "while reading the twin back"
                                               : step;
        report_["error"] = StatusJson(status);
        return Refuse(kExitRehearsalFailed, "the rehearsal on a simulated twin of the sensor failed " + where +
                                                (line.empty() ? std::string() : ": the library logged \"" + line + "\"") +
                                                (status != XN_STATUS_OK ? ": " + DescribeStatus(status) : std::string()));
    }

    // The failure as a record for the parent of a rehearsal, with the
    // library's last line, which names what it could not do.
    void NoteFailure(const char* step, int32_t entry, XnStatus status)
    {
        // Has to run before Fail or FailStatus: these close the session, and lines logged by the
        // shutdown could then follow the one that names the failure.
        std::vector<LogLine> lines;
        session_.RunLines(lines);
        Json failure = {{"step", step}, {"entry", entry}, {"image", LastImagePath(lines)},
                        {"line", lines.empty() ? std::string() : lines.back().message}};
        failure.update(StatusJson(status));
        report_["failure"] = failure;
    }

    Session& session_;
    const UpgradeOptions& options_;
    const StopGuard& stop_;
    CommandOutput& output_;
    Json& report_;
    const UpgradeExports& lib_;
    // Set by Prepare; the stages after it rely on it being complete and readable.
    FileTable before_;
    // Set by Rehearse, so it stays empty in the child's own run.
    UpgradePlan plan_;
    std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
    int uploaded_ = 0;
    int skipped_ = 0;
};

// A directory that cannot be opened counts as not empty, so the demo refuses it instead of writing
// into it.
bool IsEmptyDirectory(const std::string& path)
{
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr)
        return false;
    bool empty = true;
    // "." and ".." are in every listing and do not count; the first other name settles the answer.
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
        // mkdtemp replaces the six X at the end in place and creates the directory, so pattern
        // holds the real path afterwards, for example /tmp/quarvel-demo-a1B2c3.
        if (mkdtemp(pattern.data()) == nullptr)
        {
            error = "cannot create a demo directory " + pattern + ": " + std::strerror(errno);
            return false;
        }
        directory = pattern;
        return true;
    }
    struct stat info;
    // stat follows links, so a link to an empty directory is accepted. When stat fails, mkdir is
    // tried; it creates the last part of the path only, so a missing parent ends in the error
    // below.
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

// Looks at the sensor without calling any of the upload exports. An unsupported firmware still
// gets its facts printed before the error.
int RunCheck(const CommandContext& context, CommandOutput& output)
{
    output.Report()["command"] = "check";
    UpgradeLibrary library;
    if (!LoadLibrary(library, context, output))
        return Finish(output, kExitLibrary);
    // Declared after the library and therefore destroyed before it, while the exports can still be
    // called.
    Session session(library.Exports(), context, output);
    int code = session.Inspect();
    if (code != kExitDone)
        return Finish(output, code);
    std::vector<LogLine> lines;
    const bool logged = session.RunLines(lines);
    const FileTable table = LastConnectTable(lines);
    // The lines are already in memory, so the sensor can be released before anything is printed;
    // it also settles the path for PrintLog.
    session.Close();
    session.PrintFacts();
    // an upload marker in flash: an earlier upgrade stopped between writing
    // and removing it
    const bool unfinished = table.HasMarker();
    // Null when the table was not seen, since "no marker found" would then claim more than is
    // known.
    output.Report()["unfinished_upgrade"] = logged && table.found ? Json(unfinished) : Json(nullptr);
    if (unfinished)
        output.Line(Field("Unfinished upgrade",
                          "yes: an upload marker is in the flash, so an earlier upgrade stopped before it ended; "
                          "run quarvel-upgrade upgrade again"));
    session.PrintLog();
    if (!session.Supported())
    {
        code = kExitNotSupported;
        output.Error("firmware " + session.Firmware() + " is not supported: no configuration file of the package in this directory applies to it");
    }
    return Finish(output, code);
}

int RunUpgrade(const CommandContext& context, const UpgradeOptions& options, CommandOutput& output)
{
    output.Report()["command"] = options.rehearsal ? "rehearse" : "upgrade";
    // The order of these locals matters: they are destroyed in reverse, so the session closes
    // while the library and the lock are still held, and the signal handlers are put back last.
    const StopGuard stop;
    // one run a package: taken before the library is loaded, so a second run
    // refuses before any engine call
    PackageLock lock;
    // A rehearsal takes no lock: the upgrade that started it holds one while it waits for the
    // result.
    if (!options.rehearsal)
    {
        bool busy = false;
        std::string error;
        if (!lock.Take(CurrentDirectory(), busy, error))
        {
            output.Report()["result"] = "refused";
            output.Error(error + "; nothing was done");
            // A lock held by another run has its own exit code; a lock that could not be taken for
            // another reason counts as a usage error.
            return Finish(output, busy ? kExitPackageBusy : kExitUsage);
        }
    }
    UpgradeLibrary library;
    if (!LoadLibrary(library, context, output))
        return Finish(output, kExitLibrary);
    Session session(library.Exports(), context, output);
    UpgradeRun run(session, options, stop);
    return Finish(output, run.Run());
}

// The engine is bound before RunUpgrade loads the library, and a failure here ends the run with
// nothing loaded.
int RunRehearsal(const CommandContext& context, const std::string& engine, CommandOutput& output)
{
    std::string error;
    if (!BindEngine(engine, error))
    {
        output.Error(error);
        return Finish(output, kExitLibrary);
    }
    UpgradeOptions options;
    options.yes = true;
    options.rehearsal = true;
    return RunUpgrade(context, options, output);
}

// Sets up a package with a simulated sensor, then runs the real upgrade and check commands on it
// in this process. The process stays in the demo directory afterwards.
int RunDemo(const CommandContext& context, const std::string& asked, CommandOutput& output)
{
    Json& report = output.Report();
    report["command"] = "demo";
    std::string directory;
    std::string error;
    if (!MakeDemoDirectory(asked, directory, error))
    {
        output.Error(error);
        // A directory that the caller named is the caller's mistake to correct; one that the tool
        // picked itself is a setup failure.
        return Finish(output, asked.empty() ? kExitDemoSetup : kExitUsage);
    }
    // The runs below take their package, lock and logs from the current directory, so this has to
    // happen before them.
    if (chdir(directory.c_str()) != 0)
    {
        output.Error("cannot work in the demo directory " + directory + ": " + std::strerror(errno));
        return Finish(output, kExitDemoSetup);
    }
    // Read back as a full path: a relative name such as "demo" would no longer lead here after the
    // chdir.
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
    // Set before RunUpgrade loads the library. A journal that the caller named is kept;
    // overwriting matters where the variable exists but is empty.
    setenv("XNEE_JOURNAL", journalPath.c_str(), 1);

    report["package"] = Json::array();
    output.Line("Demo package and simulated sensor in " + directory + ":");
    for (const DemoItem& item : package.items)
    {
        std::string line = "  " + item.path;
        // Descriptions start at column 32, or one space after a longer path: a 10-character path
        // takes 12 with its indent and is padded to 32, a 40-character one takes 42 and becomes
        // 43.
        line.resize(std::max<size_t>(line.size() + 1, 32), ' ');
        output.Line(line + item.what);
        report["package"].push_back({{"path", item.path}, {"what", item.what}});
    }

    output.Line("");
    output.Line("$ quarvel-upgrade upgrade --yes");
    // An output of its own for the inner run, whose report would otherwise overwrite the demo's
    // "command" and "exit_code". It is nested under "upgrade" afterwards, even when the run
    // failed.
    CommandOutput upgrade(output.Mode());
    UpgradeOptions options;
    options.yes = true;
    const int upgraded = RunUpgrade(context, options, upgrade);
    report["upgrade"] = upgrade.Report();
    if (upgraded != kExitDone)
    {
        output.Error("the demo's upgrade ended with exit code " + std::to_string(upgraded) + "; everything is in " + directory);
        return Finish(output, upgraded);
    }

    output.Line("");
    output.Line("$ quarvel-upgrade check");
    CommandOutput check(output.Mode());
    // A separate run with its own library object and session, so the result rests on a fresh
    // connection and not on what the upgrade remembered.
    const int checked = RunCheck(context, check);
    report["check"] = check.Report();
    const Json& facts = check.Report();
    // A missing entry counts as not up to date, so the demo cannot succeed without a positive
    // answer.
    const bool upToDate = facts.value("up_to_date", false);
    if (checked != kExitDone || !upToDate)
    {
        output.Error("after the demo's upgrade the sensor is not up to date (check ended with exit code " +
                     std::to_string(checked) + "); everything is in " + directory);
        // The check can end well and still find the sensor out of date; the code is then replaced,
        // because returning kExitDone would report success.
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
    // The check's report holds null when no log was found, so the type is tested before the text
    // is taken.
    output.Line(Field("Upgrade log", facts.value("log", Json(nullptr)).is_string() ? facts["log"].get<std::string>() : "none written"));
    if (context.engineLog)
    {
        // OpenNI writes its own log to Log/ of the current directory
        report["engine_log_dir"] = directory + "/Log/";
        output.Line(Field("OpenNI log", directory + "/Log/"));
    }
    // The directory is a full path here, so the printed command works from any directory.
    output.Line("Check it again: quarvel-upgrade -C " + directory + " check");
    return Finish(output, kExitDone);
}

} // namespace host
