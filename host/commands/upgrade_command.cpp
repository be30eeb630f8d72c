// upgrade: the real run on the sensor (upgrade/upgrade_run.h), with the
// package locked and the tool's run record around it; and rehearse, the
// child that the run starts to rehearse the same pass on a simulated twin
// (upgrade/twin_run.h).
#include "commands.h"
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

} // namespace

Outcome RunUpgrade(const CommandContext& context, CommandOutput& output)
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
    const Outcome outcome = UpgradeRun(session, stop, recorder).Run();
    const Json& result = output.Report()["result"];
    recorder.Ended(session.Firmware(), session.Target(), session.LogFile(),
                   result.is_string() ? result.get<std::string>() : "failed", outcome.code,
                   session.LogFile().empty() ? -1 : session.LogStart(), outcome.error);
    return outcome;
}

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

} // namespace host
