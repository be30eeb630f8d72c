// check: the firmware, whether an upgrade is supported or needed, its
// target and configuration, and whether an earlier upgrade stopped midway.
#include "commands/check_command.h"

#include <memory>

#include <CLI/CLI.hpp>

#include "commands/command_entry.h"
#include "commands/inspect.h"
#include "host_text.h"
#include "library/session.h"
#include "platform/host_platform.h"
#include "upgrade/run_record.h"
#include "upgrade/signature_check.h"

namespace host
{

namespace
{

std::string HowItEnded(const RecordedRun& run)
{
    if (run.ended.empty())
        return kRunWithoutEnd;
    return "ended " + run.outcome + " with exit code " + std::to_string(run.exitCode) +
           (run.log.empty() ? std::string() : " (log: " + platform::JoinPath(CurrentDirectory(), run.log) + ")");
}

// What the sensor, as this run listed it, lacks of the plan that the
// unfinished run recorded (its version and each image); empty when it lacks
// nothing.
std::vector<std::string> PlanDifferences(const Session& session, const RecordedRun& run, const FileTable& table)
{
    return VerifyRecordedPlan(run, session.Firmware(), table);
}

Json UnfinishedRunJson(const Session& session, const RecordedRun* run, const FileTable& table)
{
    if (run == nullptr)
        return nullptr;
    const std::vector<std::string> differences = PlanDifferences(session, *run, table);
    return {{"began", run->began},
            {"ended", run->ended.empty() ? Json(nullptr) : Json(run->ended)},
            {"from", run->from},
            {"to", run->to},
            {"outcome", run->outcome.empty() ? Json(nullptr) : Json(run->outcome)},
            {"exit_code", run->ended.empty() ? Json(nullptr) : Json(run->exitCode)},
            {"log", run->log.empty() ? Json(nullptr) : Json(platform::JoinPath(CurrentDirectory(), run->log))},
            {"plan_in_place", run->hasPlan ? Json(differences.empty()) : Json(nullptr)},
            {"plan_differences", run->hasPlan ? Json(differences) : Json(nullptr)}};
}

// What upgrade does with a sensor that reports the target while the run
// record shows an unfinished upgrade: ends it verified when the flash holds
// every image of its recorded plan, runs it again when the record's target
// is the configuration's and the rehearsal shows that every image of that
// plan is in place after it, refuses otherwise.
std::string WhatUpgradeDoes(const Session& session, const RecordedRun& run, const FileTable& table)
{
    if (run.to == session.Target() && VerifyRecordedPlan(run, session.Firmware(), table).empty())
        return "ends as up to date: every image that the earlier upgrade planned is in place, so it is verified now "
               "and its record ends done; nothing is written";
    if (run.to == session.Target())
        return "runs the upgrade to " + run.to + " again with " + ShownPath(session.Config()) +
               ", although the sensor reports it: an earlier upgrade began writing and did not end done and verified "
               "(refused by its rehearsal where that configuration upgrades nothing, or would not leave every image "
               "of the earlier upgrade's plan in place)";
    return "refuses: the unfinished run was to " + run.to + ", and " + ShownPath(session.Config()) + " targets " +
           session.Target() + "; upgrade with the package of " + run.to;
}

} // namespace

Outcome RunCheck(const CommandContext& context, const CheckOptions& options, CommandOutput& output)
{
    Outcome outcome = InspectThen(context, output, [&](Session& session, const FileTable& table) {
        session.PrintFacts();
        // an upload marker in flash: an earlier upgrade stopped between
        // writing and removing it; the tool's run record: an upgrade that
        // began writing and did not end done and verified, marker or not
        const bool marker = table.HasMarker();
        std::vector<RecordedRun> runs;
        std::string unreadable;
        // a record that can't be read tells nothing: unknown, never finished
        const bool recordRead = ReadRunRecord(LogFolder(), runs, unreadable);
        const RecordedRun* run = UnfinishedRun(runs);
        const bool known = marker || run != nullptr || (table.found && recordRead);
        output.Report()["unfinished_upgrade"] = known ? Json(marker || run != nullptr) : Json(nullptr);
        output.Report()["unfinished_run"] = UnfinishedRunJson(session, run, table);
        output.Report()["run_record_readable"] = recordRead;
        if (!recordRead)
            output.Line(Field("Run record", "unreadable: " + unreadable));
        if (marker)
            output.Line(Field("Unfinished upgrade",
                              "yes: an upload marker is in the flash, so an earlier upgrade stopped before it ended; "
                              "run quarvel-upgrade upgrade again"));
        else if (run != nullptr)
            output.Line(Field("Unfinished upgrade", "yes: the tool's run record shows an upgrade that did not end "
                                                    "done and verified, so the flash may lack files; run "
                                                    "quarvel-upgrade upgrade again"));
        else if (table.found && !recordRead)
            output.Line(Field("Unfinished upgrade", "unknown: no upload marker is in the flash, but the tool's run "
                                                    "record can't be read, and it tells an upgrade that did not end"));
        else if (!table.found)
            output.Line(Field("Unfinished upgrade",
                              session.LogPath().empty()
                                  ? "unknown: " + LogCannotBeWritten() + ", and the flash table is read from it"
                                  : "unknown: the flash table is not in the log"));
        if (run != nullptr)
            output.Line(Field("Unfinished run", "began writing to the flash at " + run->began + " and " +
                                                    HowItEnded(*run) + " (" + std::string(kRunRecordFile) + ")"));
        if (run != nullptr)
        {
            const std::vector<std::string> differences = PlanDifferences(session, *run, table);
            output.Line(Field("Its plan", !run->hasPlan         ? "not in the run record (an older tool's run)"
                                          : differences.empty() ? "every image of it is in place"
                                                                : "not in place: " + Joined(differences, "; ")));
        }
        if (run != nullptr && session.Supported() && session.UpToDate())
            output.Line(Field("Upgrade", WhatUpgradeDoes(session, *run, table)));
        const SignatureCheck signature = CheckSignatureHere(session.Firmware(), options.trustedKeys);
        output.Report()["signature"] = SignatureJson(signature);
        PrintSignature(signature, output);
        session.PrintLog();
        if (!session.Supported())
            return Outcome::Failed(kExitNotSupported, "firmware " + session.Firmware() +
                                                          " is not supported: no configuration file of the package "
                                                          "in this directory applies to it");
        // the answer for scripts: what upgrade would do, in the exit code
        if (marker || run != nullptr)
            return Outcome::Answer(kExitUnfinishedRun);
        if (!session.UpToDate())
            return Outcome::Answer(kExitUpgradeAvailable);
        return Outcome::Done();
    });
    // beside a running upgrade: what could not be done comes first, then why
    if (outcome.code == kExitPackageBusy)
        outcome.error = "cannot check the sensor now: " + outcome.error;
    return outcome;
}

namespace
{

// check's own options: the keys that it trusts beside the system's.
CommandLine DeclareCheck(CLI::App& command)
{
    const auto options = std::make_shared<CheckOptions>();
    AddTrustedKeyOption(command, options->trustedKeys);
    return {[options](const CommandContext& context, CommandOutput& output) {
        return RunCheck(context, *options, output);
    }};
}

} // namespace

Command CheckCommand()
{
    return {
        "check",
        "show the firmware version, whether an upgrade is supported or needed, the target, the configuration, and "
        "whether an earlier upgrade stopped midway",
        kSessionOptions,
        DeclareCheck,
        {QU_SESSION_KEYS, "unfinished_upgrade", "unfinished_run", "run_record_readable", "signature", QU_CLOSING_KEYS},
        {QU_SESSION_CODES, kExitNotSupported, kExitUpgradeAvailable, kExitUnfinishedRun}};
}

} // namespace host
