#include "upgrade/upgrade_run.h"

#include <cstdio>
#include <iostream>

#include "command_output.h"
#include "host_text.h"
#include "library/flash_map.h"
#include "library/upgrade_log_reader.h"

namespace host
{

namespace
{

std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f s", seconds);
    return text;
}

bool IsYes(const std::string& answer)
{
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

} // namespace

UpgradeRun::UpgradeRun(Session& session, const UpgradeOptions& options, const StopGuard& stop, RunRecorder& recorder)
    : session_(session), context_(session.Context()), options_(options), stop_(stop), output_(session.Output()),
      report_(session.Report()), recorder_(recorder), outcomes_(session)
{
}

UpgradeRun::~UpgradeRun()
{
    platform::CloseDirectoryHandle(snapshot_);
    platform::CloseDirectoryHandle(package_);
}

// Prepare, rehearse, confirm; then the pass's stages on the sensor: its
// flash prepared, the entries counted and uploaded, the marker removed, the
// sensor read back. A dry run ends with the plan.
Outcome UpgradeRun::Run()
{
    Ending ended = Prepare();
    if (!ended)
        ended = Rehearse();
    if (!ended && options_.dryRun)
        return StopAfterPlan();
    if (!ended)
        ended = Confirm();
    if (!ended)
        return SensorPass(session_, stop_, plan_, *this).Walk();
    return *ended;
}

// The facts of the sensor and the package, and everything that can be
// checked before the rehearsal: support, the log, room for the marker.
Ending UpgradeRun::Prepare()
{
    Outcome failed;
    if (!session_.Inspect(failed) || !session_.LogWhereChecked(failed))
        return failed;
    if (Ending refused = RefuseUnsupported(session_))
        return refused;
    if (session_.UpToDate())
    {
        if (Ending ended = EndUnlessUnfinished())
            return ended;
    }
    else
        NoteUnfinishedRun();
    return ReadTableBefore(session_, before_);
}

// The same upgrade on a simulated twin; its outcome becomes the plan.
Ending UpgradeRun::Rehearse()
{
    output_.Partial("Rehearsing the upgrade on a simulated twin of the sensor ... ");
    std::string error;
    if (!TakeSnapshot(error))
    {
        output_.Line("failed");
        return Refuse(kExitRehearsalFailed, "the rehearsal could not be run: " + error);
    }
    if (Ending refused = CheckSignature())
    {
        output_.Line("failed");
        return refused;
    }
    TwinRequest request;
    request.libraryPath = context_.libraryPath;
    request.firmware = session_.Firmware();
    request.table = before_;
    request.hasSerial = context_.hasSerial;
    request.serial = context_.serial;
    request.despiteUpToDate = !rerun_.empty();
    TwinReport twin;
    const bool ran = RunOnTwin(request, scratch_, twin, error);
    if (stop_.Requested())
    {
        output_.Line("stopped");
        return outcomes_.StopUnwritten("stopped on request during the rehearsal");
    }
    if (!ran)
    {
        output_.Line("failed");
        return Refuse(kExitRehearsalFailed, "the rehearsal could not be run: " + error);
    }
    judgingTwin_ = true;
    report_["rehearsal"] = twin.summary;
    const RunFacts facts{session_.Config(), session_.Target()};
    if (std::optional<Refusal> refused = RefuseRehearsal(twin, facts))
        return RefuseAfterTwin(*refused);
    plan_ = PlanOfRehearsal(before_, twin);
    report_["plan"] = PlanJson(plan_);
    if (std::optional<Refusal> refused = RefuseRehearsedPlan(twin, facts))
        return RefuseAfterTwin(*refused);
    if (std::optional<Refusal> refused = RefuseUndoingRecordedPlan())
        return RefuseAfterTwin(*refused);
    judgingTwin_ = false;
    output_.Line("done");
    if (signature_.Verified())
    {
        output_.Line("Signed by key " + signature_.keyId + " (" + signature_.keyFile + "),");
        output_.Line("  trusted comment: " + signature_.trustedComment);
    }
    else
        output_.Line("UNSIGNED: nothing proves who made this package (--allow-unsigned).");
    PrintPlan(plan_, output_);
    if (!rerun_.empty())
        output_.Line("  Why: " + rerun_ + ".");
    if (!keptOfEarlier_.empty())
        output_.Line("  Kept as the earlier upgrade wrote them, and read back with the rest:");
    for (const PlannedImage& image : keptOfEarlier_)
        output_.Line("    " + RecordedImageText(image));
    return std::nullopt;
}

// The snapshot held to the package's signed list, before the twin runs:
// the list's signature by a trusted key, then every file that the
// library may read, as copied. A package without a signature is written
// only when the user allows it; a bad one never.
Ending UpgradeRun::CheckSignature()
{
    signature_ = host::CheckSignature(scratch_.Path(), options_.trustedKeys, scratch_.Digests());
    report_["signature"] = SignatureJson(signature_);
    if (signature_.state == SignatureState::kBad)
        return Refuse(kExitBadSignature, "the package's signature does not hold: " + signature_.why);
    if (signature_.state == SignatureState::kUnsigned && !options_.allowUnsigned)
        return Refuse(kExitUnsigned, "the package has no " + std::string(package::kSignatureFile) +
                                         ", so nothing proves who made it; ask its vendor for a signed package, "
                                         "or pass --allow-unsigned to write it all the same");
    return std::nullopt;
}

Outcome UpgradeRun::StopAfterPlan()
{
    session_.Close();
    report_["result"] = "dry run";
    output_.Line("Dry run: nothing was written to the sensor.");
    session_.PrintLog();
    return Outcome::Done();
}

// Asked before the first flash write. Without a terminal there is no one
// to ask, and writing unasked would surprise: --yes is the answer then.
Ending UpgradeRun::Confirm()
{
    output_.Line("Upgrading the sensor from " + session_.Firmware() + " to " + session_.Target() + " with " +
                 ShownPath(session_.Config()) + (rerun_.empty() ? "." : " again, to finish an earlier upgrade."));
    if (options_.yes)
        return std::nullopt;
    report_["result"] = "not confirmed";
    if (!platform::InputIsTerminal())
        return session_.Fail(kExitNotConfirmed,
                             "not upgrading without confirmation: standard input is not a terminal; pass --yes to "
                             "confirm the flash write (nothing was written to the sensor)");
    std::string answer;
    const bool answered = stop_.Ask("Upgrade the sensor from " + session_.Firmware() + " to " + session_.Target() +
                                        "? This rewrites its flash. [y/N] ",
                                    answer);
    if (stop_.Requested())
        return outcomes_.StopUnwritten("stopped on request at the question");
    if (answered && IsYes(answer))
        return std::nullopt;
    return session_.Fail(kExitNotConfirmed,
                         std::string(answered ? "upgrade not confirmed" : "no answer (end of input)") +
                             "; nothing was written to the sensor");
}

// A sensor that reports the target is the end of the run, unless the
// tool's run record shows an upgrade that began writing and did not end
// done and verified: its version can read as the target while its flash
// lacks files or holds others than the package's (a read-back that
// differed, the marker gone), so the upgrade runs again, rehearsed,
// planned, asked and verified as any other; unless the flash holds every
// image of the plan that the run recorded, when the run's end is recorded
// instead. The record's run must have had this configuration's target; of
// another one, this package can't tell what the flash lacks.
Ending UpgradeRun::EndUnlessUnfinished()
{
    std::vector<RecordedRun> runs;
    std::string unreadable;
    // "up to date" is said only where the record shows no unfinished
    // upgrade: one it cannot read may hold one
    if (!ReadRunRecord(LogFolder(), runs, unreadable))
        return Refuse(kExitLogUnwritable, std::string("the tool's run record ") + kRunRecordFile + " can't be read (" +
                                              unreadable +
                                              "), so whether an earlier upgrade ended done and verified can't "
                                              "be told, though the sensor reports the target " +
                                              session_.Target());
    const RecordedRun* run = UnfinishedRun(runs);
    if (run == nullptr)
        return EndUpToDate(session_);
    if (run->to != session_.Target())
        return Refuse(kExitWrongTarget,
                      "the sensor reports " + session_.Firmware() + ", the target of " + ShownPath(session_.Config()) +
                          ", but the tool's run record (" + kRunRecordFile + ") shows an upgrade to " + run->to +
                          " that began writing at " + run->began +
                          " and did not end done and verified, so its flash may lack files that this package "
                          "can't tell; upgrade with the package of " +
                          run->to);
    Ending verified = EndIfVerifiedNow(*run);
    if (verified)
        return verified;
    finishing_ = *run;
    rerun_ = "the sensor reports the target " + session_.Target() +
             " already, and is upgraded again because an earlier upgrade began writing at " + run->began +
             " and did not end done and verified (" + kRunRecordFile + ")";
    report_["rerun"] = {{"reason", rerun_},
                        {"began", run->began},
                        {"ended", run->ended.empty() ? Json(nullptr) : Json(run->ended)},
                        {"outcome", run->outcome.empty() ? Json(nullptr) : Json(run->outcome)},
                        {"verified_now", false}};
    return std::nullopt;
}

// A sensor that still reports its old version while the run record
// shows an unfinished upgrade to this configuration's target: this run
// finishes that one, and must keep what it wrote. A record that can't be
// read tells nothing here; the run's own "began" line meets it before
// the first write.
void UpgradeRun::NoteUnfinishedRun()
{
    std::vector<RecordedRun> runs;
    std::string unreadable;
    if (!ReadRunRecord(LogFolder(), runs, unreadable))
        return;
    const RecordedRun* run = UnfinishedRun(runs);
    if (run != nullptr && run->to == session_.Target())
        finishing_ = *run;
}

// A run that finishes an unfinished upgrade ends with every image of
// the plan that upgrade recorded, or a newer one of its configuration,
// as the twin's table after the rehearsal shows: the images that it got
// right stay, and those it lacks are written again. None when it does.
// The images of it that stay without being written are read back with
// this run's, and recorded with its plan.
std::optional<Refusal> UpgradeRun::RefuseUndoingRecordedPlan()
{
    if (!finishing_)
        return std::nullopt;
    const PlanShortfall shortfall = ShortfallOfRecordedPlan(*finishing_, before_, plan_, session_.Config());
    keptOfEarlier_ = shortfall.kept;
    if (shortfall.Empty())
        return std::nullopt;
    const auto list = [](const std::vector<PlannedImage>& images) {
        std::vector<std::string> texts;
        for (const PlannedImage& image : images)
            texts.push_back(RecordedImageText(image));
        return Joined(texts, ", ");
    };
    std::vector<std::string> what;
    if (!shortfall.lacking.empty())
        what.push_back("the sensor lacks " + list(shortfall.lacking) + ", and " + session_.Config() +
                       " does not write " + (shortfall.lacking.size() == 1 ? "it" : "them"));
    if (!shortfall.undone.empty())
        what.push_back(session_.Config() + " would delete or replace " + list(shortfall.undone) + ", which " +
                       (shortfall.undone.size() == 1 ? "is" : "are") + " in place, and not write " +
                       (shortfall.undone.size() == 1 ? "it" : "them") + " again");
    const std::string earlier = "the earlier upgrade to " + finishing_->to + " that began writing at " +
                                finishing_->began + " and did not end done and verified (" + kRunRecordFile + ")";
    Refusal refused;
    refused.reason = (rerun_.empty() ? "this run would not keep what " + earlier + " wrote: "
                                     : "it would not keep what that upgrade wrote: ") +
                     Joined(what, "; ") + "; the package cannot restore " +
                     (rerun_.empty() ? "that upgrade's" : "those") +
                     " images, so the run stays unfinished; upgrade with a package whose configuration for " +
                     session_.Firmware() + " writes every image of that upgrade";
    return refused;
}

// The unfinished run's fault fell after every image was in the flash
// (on the sensor's reset, on the read-back) when the sensor, as the
// library listed it at this run's connection, passes the read-back
// against the plan that run recorded: that upgrade is finished after
// all, and its record ends done and verified. Otherwise the run goes on
// as for any unfinished upgrade.
Ending UpgradeRun::EndIfVerifiedNow(const RecordedRun& run)
{
    std::vector<LogLine> lines;
    if (!session_.RunLines(lines) || !VerifyRecordedPlan(run, session_.Firmware(), LastConnectTable(lines)).empty())
        return std::nullopt;
    std::string error;
    if (!recorder_.EndedVerifiedLater(run, error))
        std::cerr << "quarvel-upgrade: warning: the earlier upgrade's end can't be written to the tool's run "
                  << "record (" << error << "), so the next run reads the flash back again\n";
    const std::string verified =
        "began writing at " + run.began + " is verified now: every image is in place; nothing to do";
    session_.Close();
    report_["result"] = "up to date";
    report_["rerun"] = {{"reason", "the earlier upgrade that " + verified},
                        {"began", run.began},
                        {"ended", run.ended.empty() ? Json(nullptr) : Json(run.ended)},
                        {"outcome", run.outcome.empty() ? Json(nullptr) : Json(run.outcome)},
                        {"verified_now", true}};
    output_.Line("The earlier upgrade that " + verified + ".");
    session_.PrintLog();
    return Outcome::Done();
}

// The plan that the read-back holds the sensor to, and that the run
// record carries: this run's images, and those of the unfinished
// upgrade that it finishes which stay as they are.
UpgradePlan UpgradeRun::PlanToReadBack() const
{
    UpgradePlan plan = plan_;
    plan.written.insert(plan.written.end(), keptOfEarlier_.begin(), keptOfEarlier_.end());
    return plan;
}

// The package as this run reads it: a snapshot, copied once before the
// rehearsal into the tool's private directory, that the rehearsal and
// the real run both read. A change of the package after it can't reach
// the sensor.
bool UpgradeRun::TakeSnapshot(std::string& error)
{
    return platform::OpenDirectoryHandle(".", package_, error) && scratch_.MakeSnapshot(session_.Firmware(), error) &&
           platform::OpenDirectoryHandle(scratch_.Path(), snapshot_, error);
}

// The files of the plan (the configuration, the marker image, each
// image written) whose bytes in the package differ from the snapshot's.
std::vector<std::string> UpgradeRun::ChangedInPackage() const
{
    return ChangedFiles(plan_, session_.Config(),
                        [this](const std::string& path) { return scratch_.SameInPackage(path); });
}

// A refusal before any write: the sensor is shut down untouched. The
// twin's result at a sensor that reports the target tells whether the
// configuration that applies there can run the earlier upgrade again (a
// package's configuration for its target often upgrades nothing).
Outcome UpgradeRun::Refuse(ExitCode code, const std::string& reason, Json status)
{
    const bool rerunRefused =
        !rerun_.empty() && judgingTwin_ && (code == kExitRehearsalFailed || code == kExitNothingToWrite);
    const std::string why = rerunRefused ? "the sensor reports the target " + session_.Target() +
                                               " after an earlier upgrade that did not end done and verified, and " +
                                               ShownPath(session_.Config()) + ", the configuration that applies at " +
                                               session_.Firmware() + ", can't run that upgrade again: " + reason
                                         : reason;
    return outcomes_.Refuse(code, why, std::move(status));
}

// A refusal that the twin's report gave: the rehearsal's line ends.
Outcome UpgradeRun::RefuseAfterTwin(const Refusal& refused)
{
    output_.Line("failed");
    return Refuse(refused.code, refused.reason, refused.status);
}

// A library call that reads the package: made with the snapshot as the
// current directory, and back in the package after it, where the log and
// the sensor are. False when the snapshot could not be entered; the call
// is not made then.
bool UpgradeRun::ReadPackage(const std::function<XnStatus()>& call, XnStatus& status)
{
    if (!platform::EnterDirectory(snapshot_))
        return false;
    status = call();
    platform::EnterDirectory(package_);
    return true;
}

// The package as rehearsed; from here on a single stop request can't leave
// the sensor without its firmware, and one that came before is the end of
// the run, unwritten; the run record on the disk, so that a run that is
// killed or loses its power from now on is known as unfinished.
Ending UpgradeRun::BeforeFirstWrite()
{
    const std::vector<std::string> changed = ChangedInPackage();
    if (!changed.empty())
        return Refuse(kExitPackageChanged, Joined(changed, ", ") +
                                               " changed in the package after the rehearsal; run the upgrade "
                                               "again to rehearse what the package holds now");
    if (!stop_.Enter(StopGuard::Phase::kWriting))
        return outcomes_.StopUnwritten("stopped on request before the first write");
    std::string recordError;
    if (!recorder_.Began(session_.Firmware(), session_.Target(), session_.LogFile(), PlanToReadBack().written,
                         session_.Config(), recordError) ||
        !recorder_.Signed(signature_.Verified() ? signature_.keyId : kUnsignedSigner, recordError))
        return Refuse(kExitLogUnwritable, "the tool's run record cannot be written (" + recordError +
                                              "), and it tells an unfinished upgrade from a finished one");
    return std::nullopt;
}

std::optional<Departure> UpgradeRun::Prepared()
{
    std::vector<LogLine> lines;
    session_.RunLines(lines);
    std::optional<Departure> departed = MarkerDeparture(plan_, lines);
    if (!departed)
        departed = AreaDeparture(plan_, lines);
    return departed;
}

std::optional<Departure> UpgradeRun::Counted(int32_t count)
{
    return CountDeparture(plan_, count);
}

std::optional<Departure> UpgradeRun::Uploaded(int32_t entry, bool skipped, const std::vector<LogLine>& lines)
{
    return EntryDeparture(plan_, entry, skipped, lines);
}

bool UpgradeRun::Enter(StopGuard::Phase phase)
{
    return stop_.Enter(phase);
}

// "done" only when the sensor reports the target and holds every planned
// image.
Outcome UpgradeRun::Judge(const ReadBack& back)
{
    Json status = nullptr;
    const std::vector<std::string> differences =
        ReadBackDifferences(PlanToReadBack(), back.reset, back.version, back.after, status);
    report_["verification"] = differences;
    report_["verified"] = differences.empty();
    if (!differences.empty())
    {
        output_.Line("failed");
        report_["result"] = "not verified";
        Outcome failed =
            session_.Fail(kExitNotVerified, "the upgrade ran, but the sensor read back differs from the plan: " +
                                                Joined(differences, "; "));
        failed.status = status;
        return failed;
    }
    output_.Line("done");
    session_.Close();
    report_["result"] = "upgraded";
    const std::vector<std::string> changed = ChangedInPackage();
    report_["package_changed"] = !changed.empty();
    if (!changed.empty())
        output_.Line("The package changed during the upgrade (" + Joined(changed, ", ") +
                     "); the sensor holds the bytes that were rehearsed.");
    output_.Line("Upgrade to " + session_.Target() + " done: " + std::to_string(back.uploaded) + " entries uploaded, " +
                 std::to_string(back.skipped) + " skipped, in " + Seconds(back.elapsedSeconds) + ".");
    output_.Line("Read back and verified: the sensor reports " + back.version + " and holds every image.");
    session_.PrintLog();
    return Outcome::Done();
}

} // namespace host
