// The one table of quarvel-upgrade's commands: name, help, options, handler
// and the keys of its --json report.
#include <algorithm>

#include "commands.h"

namespace host
{

namespace
{

// The facts every command that connects reports first.
#define QU_SESSION_KEYS                                                                                              \
    "command", "library", "directory", "server_busy", "connected", "firmware", "config_located", "supported",        \
        "up_to_date", "target", "config"
#define QU_UPGRADE_KEYS                                                                                               \
    QU_SESSION_KEYS, "table_before", "rehearsal", "plan", "result", "num_files", "entries", "uploaded", "skipped",    \
        "failed_step", "failed_entry", "failure", "firmware_after", "table_after", "verification", "verified",          \
        "elapsed_seconds", "package_changed", "rerun", "signature"
#define QU_CLOSING_KEYS "log", "error", "exit_code"

// The ways every command that opens the sensor can end: a bad directory,
// the package in use, the log folder refused, no library, the sensor
// server, no sensor, an unreadable configuration.
#define QU_SESSION_CODES                                                                                       \
    kExitDone, kExitUsage, kExitPackageBusy, kExitLogUnwritable, kExitLibrary, kExitServerBusy, kExitNoSensor, \
        kExitConfigUnreadable, kExitUntrustedPackage

constexpr unsigned kSessionOptions = kUsesLibrary | kUsesPackage | kUsesSession | kUsesOutput | kUsesSignature;

const Command* Find(const std::string& name)
{
    for (const Command& command : Commands())
        if (name == command.name)
            return &command;
    return nullptr;
}

} // namespace

const std::vector<Command>& Commands()
{
    static const std::vector<Command> commands = {
        {"check", "show the firmware version, whether an upgrade is supported or needed, the target, the "
                  "configuration, and whether an earlier upgrade stopped midway",
         kSessionOptions, RunCheck,
         {QU_SESSION_KEYS, "unfinished_upgrade", "unfinished_run", "run_record_readable", "signature", QU_CLOSING_KEYS},
         {QU_SESSION_CODES, kExitNotSupported, kExitUpgradeAvailable, kExitUnfinishedRun}},
        {"info", "show what is on the sensor's flash: its file table, a map of the flash, the upload marker, and the "
                 "configuration that applies",
         kSessionOptions, RunInfo,
         {QU_SESSION_KEYS, "table", "marker", "area", "flash_map", "signature", QU_CLOSING_KEYS},
         {QU_SESSION_CODES}},
        {"upgrade", "rehearse the upgrade on a simulated twin of the sensor, show its plan, upgrade the sensor, and "
                    "read it back",
         kSessionOptions | kUsesUpgrade, RunUpgrade, {QU_UPGRADE_KEYS, QU_CLOSING_KEYS},
         {QU_SESSION_CODES, kExitUpgradeFailed, kExitNotSupported, kExitNotConfirmed, kExitRehearsalFailed,
          kExitNothingToWrite, kExitWrongTarget, kExitNoMarkerRoom, kExitNotVerified, kExitPackageChanged,
          kExitUnsigned, kExitBadSignature, kExitInterrupted}},
        {"verify", "compare the sensor's flash with what the package installs at its version: each image's offset, "
                   "size and CRC, and the version; nothing is written",
         kSessionOptions, RunVerify, {QU_SESSION_KEYS, "table", "marker", "images", "verification", "verified",
                                      "signature", QU_CLOSING_KEYS},
         {QU_SESSION_CODES, kExitNotSupported, kExitRehearsalFailed, kExitNotVerified}},
        {"history", "list the runs recorded in the package's ULog, newest first", kUsesPackage | kUsesOutput,
         RunHistory, {"command", "directory", "runs", "error", "exit_code"},
         {kExitDone, kExitUsage, kExitUntrustedPackage}},
        {"demo", "write a demo package and a simulated sensor at 5.3.20 into a new directory, upgrade it, check it",
         kUsesLibrary | kUsesSession | kUsesOutput | kUsesDemo, RunDemo,
         {"command", "directory", "package", "signed", "upgrade", "check", "from", "to", "sensor_file", "flash_dir", "journal",
          "engine_log_dir", "error", "exit_code"},
         {kExitDone, kExitUpgradeFailed, kExitUsage, kExitLibrary, kExitDemoSetup, kExitUntrustedPackage}},
        // the child that an upgrade starts to rehearse on the twin
        {"rehearse", "", kUsesLibrary | kUsesSession | kUsesOutput, RunRehearsal,
         {QU_UPGRADE_KEYS, "images", "area", "marker", QU_CLOSING_KEYS}},
        // the child that verify starts to read the package's images on a blank twin
        {kTwinImagesCommand, "", kUsesLibrary | kUsesSession | kUsesOutput, RunTwinImages,
         {QU_SESSION_KEYS, "num_files", "images", "failure", QU_CLOSING_KEYS}},
    };
    return commands;
}

Outcome RunCommand(const std::string& name, const CommandContext& context, CommandOutput& output, const Outcome* early)
{
    const Command* command = Find(name);
    if (command == nullptr)
        return Outcome::Failed(kExitUsage, "no command " + name);
    Json& report = output.Report();
    report = Json::object();
    report["schema"] = kReportSchema;
    for (const char* key : command->reportKeys)
        report[key] = nullptr;
    report["command"] = command->name;

    const Outcome outcome = early != nullptr ? *early : command->handler(context, output);

    Json error = nullptr;
    if ((outcome.code != kExitDone && !outcome.answer) || !outcome.error.empty())
    {
        error = {{"message", outcome.error}, {"status", nullptr}, {"status_name", nullptr}, {"status_text", nullptr}};
        if (outcome.status.is_object())
            error.update(outcome.status);
    }
    report["error"] = error;
    report["exit_code"] = static_cast<int>(outcome.code);
    return outcome;
}

namespace
{

// The edits (insertions, deletions, replacements) that turn a into b.
size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
    {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j)
        {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Typing errors that still name a command: at most two edits, and fewer
// than the typed letters (two edits make any short word another).
constexpr size_t kMaxEditsOfATypo = 2;

} // namespace

std::string NearestCommand(const std::string& typed)
{
    std::vector<std::string> names = {kHelpCommand};
    for (const Command& command : Commands())
        if (command.summary[0] != '\0')
            names.push_back(command.name);
    return NearestName(typed, names);
}

std::string NearestName(const std::string& typed, const std::vector<std::string>& names)
{
    // the beginning of one command's name only ("hist") is meant as it
    const auto begins = [&](const std::string& name) { return name.compare(0, typed.size(), typed) == 0; };
    if (typed.size() >= 2 && std::count_if(names.begin(), names.end(), begins) == 1)
        return *std::find_if(names.begin(), names.end(), begins);
    std::string nearest;
    size_t best = kMaxEditsOfATypo + 1;
    for (const std::string& name : names)
    {
        const size_t edits = EditDistance(typed, name);
        if (edits < best && edits < typed.size())
        {
            best = edits;
            nearest = name;
        }
    }
    return nearest;
}

} // namespace host
