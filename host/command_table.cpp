// The one table of quarvel-upgrade's commands: name, help, options, handler
// and the keys of its --json report.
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
        "failed_step", "failed_entry", "failure", "firmware_after", "table_after", "verification", "elapsed_seconds", \
        "package_changed", "rerun"
#define QU_CLOSING_KEYS "log", "error", "exit_code"

constexpr unsigned kSessionOptions = kUsesLibrary | kUsesPackage | kUsesSession | kUsesOutput;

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
         {QU_SESSION_KEYS, "unfinished_upgrade", "unfinished_run", "run_record_readable", QU_CLOSING_KEYS}},
        {"info", "show what is on the sensor's flash: its file table, a map of the flash, the upload marker, and the "
                 "configuration that applies",
         kSessionOptions, RunInfo, {QU_SESSION_KEYS, "table", "marker", "area", "flash_map", QU_CLOSING_KEYS}},
        {"upgrade", "rehearse the upgrade on a simulated twin of the sensor, show its plan, upgrade the sensor, and "
                    "read it back",
         kSessionOptions | kUsesUpgrade, RunUpgrade, {QU_UPGRADE_KEYS, QU_CLOSING_KEYS}},
        {"history", "list the runs recorded in the package's ULog, newest first", kUsesPackage | kUsesOutput,
         RunHistory, {"command", "directory", "runs", "error", "exit_code"}},
        {"demo", "write a demo package and a simulated sensor at 5.3.20 into a new directory, upgrade it, check it",
         kUsesLibrary | kUsesSession | kUsesOutput | kUsesDemo, RunDemo,
         {"command", "directory", "package", "upgrade", "check", "from", "to", "sensor_file", "flash_dir", "journal",
          "engine_log_dir", "error", "exit_code"}},
        // the child that an upgrade starts to rehearse on the twin
        {"rehearse", "", kUsesLibrary | kUsesSession | kUsesOutput, RunRehearsal,
         {QU_UPGRADE_KEYS, "images", "area", "marker", QU_CLOSING_KEYS}},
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
    for (const char* key : command->reportKeys)
        report[key] = nullptr;
    report["command"] = command->name;

    const Outcome outcome = early != nullptr ? *early : command->handler(context, output);

    Json error = nullptr;
    if (outcome.code != kExitDone || !outcome.error.empty())
    {
        error = {{"message", outcome.error}, {"status", nullptr}, {"status_name", nullptr}, {"status_text", nullptr}};
        if (outcome.status.is_object())
            error.update(outcome.status);
    }
    report["error"] = error;
    report["exit_code"] = static_cast<int>(outcome.code);
    return outcome;
}

} // namespace host
