// upgrade: the real run on the sensor (upgrade/upgrade_run.h), with the
// package locked and the tool's run record around it; and rehearse, the
// child that the run starts to rehearse the same pass on a simulated twin
// (upgrade/twin_run.h).
#include <memory>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "commands/command_entry.h"
#include "commands/upgrade_command.h"
#include "library/session.h"
#include "library/upgrade_library.h"
#include "platform/host_platform.h"
#include "upgrade/package_lock.h"
#include "upgrade/rehearsal.h"
#include "upgrade/run_record.h"
#include "upgrade/stop_guard.h"
#include "upgrade/twin_run.h"
#include "upgrade/upgrade_run.h"

namespace host
{

namespace
{

constexpr const char* kUpgradeCommand = "upgrade";

// The rehearsal's side, in the child that the upgrade starts: the same pass
// on the twin, without the real run's lock, question and run record, on the
// engine it is bound to.
Outcome RunRehearsal(const CommandContext& context, CommandOutput& output)
{
    std::string error;
    if (!IsTwinDirectory(error))
        return Outcome::Failed(kExitUsage, error);
    // the twin is the simulated engine's, whatever engine the system has
    const std::string engine = FindSimulatedEngine(error);
    if (engine.empty() || !BindEngine(engine, error))
        return Outcome::Failed(kExitLibrary, error);
    const StopGuard stop;
    UpgradeLibrary library;
    Outcome failed;
    if (!LoadUpgradeLibrary(library, context, output, failed))
        return failed;
    Session session(library.Exports(), context, output);
    return TwinRehearsal(session, stop).Run();
}

// upgrade's own options.
CommandLine DeclareUpgrade(CLI::App& command)
{
    const auto options = std::make_shared<UpgradeOptions>();
    command.add_flag("-y,--yes", options->yes, "write to the flash without asking");
    command.add_flag("-n,--dry-run", options->dryRun,
                     "rehearse the upgrade on a simulated twin of the sensor, show the plan, and stop without writing "
                     "to the sensor");
    command.add_flag("--allow-unsigned", options->allowUnsigned,
                     "write a package that has no SHA256SUMS.minisig (nothing proves who made it); a bad signature is "
                     "refused all the same");
    AddTrustedKeyOption(command, options->trustedKeys);
    return {[options](const CommandContext& context, CommandOutput& output) {
        return RunUpgrade(context, *options, output);
    }};
}

} // namespace

Outcome RunUpgrade(const CommandContext& context, const UpgradeOptions& options, CommandOutput& output)
{
    const StopGuard stop;
    stop.TellEndAtOnce(platform::ShellWord(platform::ToolPath()), platform::ShellWord(CurrentDirectory()));
    // one run a package: taken before the library is loaded, so a second run
    // refuses before any engine call
    PackageLock lock;
    Outcome failed;
    if (!LockPackage(lock, failed))
    {
        output.Report()["result"] = "refused";
        return failed;
    }
    std::string privateDirectory, error;
    if (platform::PrivateDirectory(privateDirectory, error))
        RemoveStaleScratch(privateDirectory);
    UpgradeLibrary library;
    if (!LoadUpgradeLibrary(library, context, output, failed))
        return failed;
    Session session(library.Exports(), context, output);
    RunRecorder recorder(kUpgradeCommand, LogFolder());
    const Outcome outcome = UpgradeRun(session, options, stop, recorder).Run();
    const Json& result = output.Report()["result"];
    recorder.Ended(session.Firmware(), session.Target(), session.LogFile(),
                   result.is_string() ? result.get<std::string>() : "failed", outcome.code,
                   session.LogFile().empty() ? -1 : session.LogStart(), outcome.error);
    return outcome;
}

#define QU_UPGRADE_KEYS                                                                                            \
    QU_SESSION_KEYS, "table_before", "rehearsal", "plan", "result", "num_files", "entries", "uploaded", "skipped", \
        "failed_step", "failed_entry", "failure", "firmware_after", "table_after", "verification", "verified",     \
        "elapsed_seconds", "package_changed", "rerun", "signature"

Command UpgradeCommand()
{
    return {"upgrade",
            "rehearse the upgrade on a simulated twin of the sensor, show its plan, upgrade the sensor, and read it "
            "back",
            kSessionOptions,
            DeclareUpgrade,
            {QU_UPGRADE_KEYS, QU_CLOSING_KEYS},
            {QU_SESSION_CODES, kExitUpgradeFailed, kExitNotSupported, kExitNotConfirmed, kExitRehearsalFailed,
             kExitNothingToWrite, kExitWrongTarget, kExitNoMarkerRoom, kExitNotVerified, kExitPackageChanged,
             kExitUnsigned, kExitBadSignature, kExitInterrupted}};
}

// the child that an upgrade starts to rehearse on the twin
Command RehearseCommand()
{
    return {"rehearse",
            "",
            kUsesLibrary | kUsesSession | kUsesOutput,
            [](CLI::App&) { return CommandLine{RunRehearsal}; },
            {QU_UPGRADE_KEYS, "images", "area", "marker", QU_CLOSING_KEYS}};
}

} // namespace host
