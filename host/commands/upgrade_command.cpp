// upgrade: the stages of one upgrade in order, each a function named for
// what it does; a rehearsal on the twin is the same run without the stages
// that only the real sensor needs.
#include <XnStatus.h>
#include <XnStatusCodes.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>

#include "commands.h"
#include "library/flash_map.h"
#include "platform/host_platform.h"
#include "upgrade/package_lock.h"
#include "upgrade/rehearsal.h"
#include "upgrade/run_record.h"
#include "upgrade/signature_check.h"
#include "library/session.h"
#include "upgrade/stop_guard.h"
#include "library/upgrade_log_reader.h"
#include "upgrade/upgrade_plan.h"
#include "upgrade/upgrade_steps.h"
#include "upgrade/upload_progress.h"
#include "host_text.h"

namespace host
{

namespace
{

// A stage's result: nothing to go on to the next stage, or the run's outcome.
using Step = std::optional<Outcome>;

constexpr const char* kUpgradeCommand = "upgrade";

const char* const kMarkerGone = "; the upgrade did not finish and no upload marker is in the sensor's flash, but the "
                                "tool's run record tells check; run the upgrade again";
const char* const kUnfinished = "; the upgrade did not finish and the upload marker stays in the sensor's flash, so "
                                "the sensor and the next run know it; run the upgrade again";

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

class UpgradeRun
{
public:
    // recorder: the tool's run record, which a rehearsal has none of.
    UpgradeRun(Session& session, bool rehearsal, const StopGuard& stop, RunRecorder* recorder)
        : session_(session), context_(session.Context()), rehearsal_(rehearsal), stop_(stop),
          output_(session.Output()), report_(session.Report()), lib_(session.Lib()), recorder_(recorder)
    {
    }

    ~UpgradeRun()
    {
        platform::CloseDirectoryHandle(snapshot_);
        platform::CloseDirectoryHandle(package_);
    }
    UpgradeRun(const UpgradeRun&) = delete;
    UpgradeRun& operator=(const UpgradeRun&) = delete;

    Outcome Run()
    {
        Step step = PrepareAndRehearse();
        if (!step && !rehearsal_ && context_.dryRun)
            return StopAfterPlan();
        if (!step && !rehearsal_)
            step = ConfirmWrite();
        if (!step)
            step = Upload();
        if (!step)
            step = FinishAndVerify();
        return *step;
    }

private:
    Step PrepareAndRehearse()
    {
        Step step = Prepare();
        if (!step && !rehearsal_)
            step = Rehearse();
        return step;
    }

    // The facts of the sensor and the package, and everything that can be
    // checked before the rehearsal: support, the log, room for the marker.
    Step Prepare()
    {
        Outcome failed;
        if (!session_.Inspect(failed) || (!rehearsal_ && !session_.LogWhereChecked(failed)))
            return failed;
        if (!session_.Supported())
        {
            session_.PrintFacts();
            report_["result"] = "not supported";
            return session_.Fail(kExitNotSupported, "firmware " + session_.Firmware() +
                                                        " is not supported: no configuration file of the package in "
                                                        "this directory applies to it; nothing was written to the sensor");
        }
        if (session_.UpToDate())
        {
            Step ended = EndUnlessUnfinished();
            if (ended)
                return ended;
        }
        else
            NoteUnfinishedRun();

        std::vector<LogLine> lines;
        if (!session_.RunLines(lines))
            return Refuse(kExitLogUnwritable, LogCannotBeWritten() +
                                                  ", and it is the only record of what an upgrade does "
                                                  "to the sensor; make the package directory writable");
        before_ = LastConnectTable(lines);
        report_["table_before"] = TableJson(before_);
        if (!before_.found || before_.readFailed)
            return Refuse(kExitNoMarkerRoom,
                          "the sensor's flash file table could not be read" +
                              (before_.readFailed ? ": " + DescribeStatus(before_.status) : std::string()),
                          before_.readFailed ? StatusJson(before_.status) : Json(nullptr));
        if (before_.cut || before_.files.size() >= kFileTableCapacity)
            return Refuse(kExitNoMarkerRoom, "the sensor's flash holds " + std::to_string(before_.reportedCount) +
                                                 " files, and the table that the library reads has room for " +
                                                 std::to_string(kFileTableCapacity) + ": none is left for the upload marker");
        return std::nullopt;
    }

    // The same upgrade on a simulated twin; its outcome becomes the plan.
    Step Rehearse()
    {
        output_.Partial("Rehearsing the upgrade on a simulated twin of the sensor ... ");
        std::string error;
        if (!TakeSnapshot(error))
        {
            output_.Line("failed");
            return Refuse(kExitRehearsalFailed, "the rehearsal could not be run: " + error);
        }
        if (Step refused = CheckSignature())
        {
            output_.Line("failed");
            return refused;
        }
        RehearsalRequest request;
        request.libraryPath = context_.libraryPath;
        request.firmware = session_.Firmware();
        request.table = before_;
        request.hasSerial = context_.hasSerial;
        request.serial = context_.serial;
        request.despiteUpToDate = !rerun_.empty();
        RehearsalResult twin;
        const bool ran = host::Rehearse(request, scratch_, twin, error);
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
    Step CheckSignature()
    {
        signature_ = host::CheckSignature(scratch_.Path(), context_.trustedKeys, scratch_.Digests());
        report_["signature"] = SignatureJson(signature_);
        if (signature_.state == SignatureState::kBad)
            return Refuse(kExitBadSignature, "the package's signature does not hold: " + signature_.why);
        if (signature_.state == SignatureState::kUnsigned && !context_.allowUnsigned)
            return Refuse(kExitUnsigned, "the package has no " + std::string(package::kSignatureFile) +
                                             ", so nothing proves who made it; ask its vendor for a signed package, "
                                             "or pass --allow-unsigned to write it all the same");
        return std::nullopt;
    }

    Outcome StopAfterPlan()
    {
        session_.Close();
        report_["result"] = "dry run";
        output_.Line("Dry run: nothing was written to the sensor.");
        session_.PrintLog();
        return Outcome::Done();
    }

    // Asked before the first flash write. Without a terminal there is no one
    // to ask, and writing unasked would surprise: --yes is the answer then.
    Step ConfirmWrite()
    {
        output_.Line("Upgrading the sensor from " + session_.Firmware() + " to " + session_.Target() + " with " +
                     ShownPath(session_.Config()) + (rerun_.empty() ? "." : " again, to finish an earlier upgrade."));
        if (context_.yes)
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
            return Stopped("stopped on request at the question");
        if (answered && IsYes(answer))
            return std::nullopt;
        return session_.Fail(kExitNotConfirmed, std::string(answered ? "upgrade not confirmed" : "no answer (end of input)") +
                                                    "; nothing was written to the sensor");
    }

    // Step 6 of the calling order: marker and clearing, the entries, the
    // marker's removal.
    Step Upload()
    {
        report_["entries"] = Json::array();
        report_["uploaded"] = 0;
        report_["skipped"] = 0;
        report_["result"] = "failed";
        begin_ = std::chrono::steady_clock::now();

        if (!rehearsal_)
        {
            const std::vector<std::string> changed = ChangedInPackage();
            if (!changed.empty())
                return Refuse(kExitPackageChanged, Joined(changed, ", ") +
                                                       " changed in the package after the rehearsal; run the upgrade "
                                                       "again to rehearse what the package holds now");
        }
        // from here on a single stop request can't leave the sensor without
        // its firmware; one that came before is the end of the run, unwritten
        if (!rehearsal_ && !stop_.Enter(StopGuard::Step::kWriting))
            return Stopped("stopped on request before the first write");
        // on the disk before the first write: a run that is killed or loses
        // its power from now on is known as unfinished
        std::string recordError;
        if (recorder_ != nullptr &&
            (!recorder_->Began(session_.Firmware(), session_.Target(), session_.LogFile(), PlanToReadBack().written,
                               session_.Config(), recordError) ||
             !recorder_->Signed(signature_.Verified() ? signature_.keyId : kUnsignedSigner, recordError)))
            return Refuse(kExitLogUnwritable, "the tool's run record cannot be written (" + recordError +
                                                  "), and it tells an unfinished upgrade from a finished one");
        TimedStep preparing(output_, "Preparing the flash: upload marker, clearing the upgrade area");
        XnStatus prepared = XN_STATUS_OK;
        if (!FromSnapshot([&] { return lib_.PreUploadFiles(); }, prepared))
        {
            preparing.End("failed");
            return Refuse(kExitRehearsalFailed, "the package's snapshot can't be made the current directory");
        }
        if (prepared != XN_STATUS_OK)
        {
            preparing.End("failed");
            return FailAt(UpgradeStep::kPrepare, 0, prepared, "upgrade failed while preparing the flash",
                          "; the upgrade did not finish: files of the upgrade area may be deleted and any upload "
                          "marker written stays in flash; run the upgrade again");
        }
        preparing.End("done");
        if (rehearsal_)
            NoteMarkerOnTwin();
        else
        {
            std::vector<LogLine> lines;
            session_.RunLines(lines);
            std::optional<Departure> departed = MarkerDeparture(plan_, lines);
            if (!departed)
                departed = AreaDeparture(plan_, lines);
            if (departed)
                return Departed(0, *departed);
        }

        XnStatus counted = XN_STATUS_OK;
        if (!FromSnapshot([&] { return lib_.CheckNumFiles(); }, counted))
            return Departed(0, "the package's snapshot can't be made the current directory");
        const int32_t count = lib_.GetNumFiles();
        report_["num_files"] = count;
        if (counted != XN_STATUS_OK)
            return FailAt(UpgradeStep::kCount, 0, counted, "cannot read the number of entries of " + ShownPath(session_.Config()),
                          kUnfinished);
        if (!rehearsal_)
        {
            if (const std::optional<Departure> departed = CountDeparture(plan_, count))
                return Departed(0, *departed);
        }

        Step step = UploadEntries(count);
        if (step)
            return step;
        if (stop_.Requested() || (!rehearsal_ && !stop_.Enter(StopGuard::Step::kRemovingMarker)))
            return Stop(0, "stopped on request before the upload marker was removed");

        output_.Partial("Finishing: removing the upload marker ... ");
        XnStatus finished = XN_STATUS_OK;
        if (!FromSnapshot([&] { return lib_.PostUploadFiles(); }, finished))
            return Departed(0, "the package's snapshot can't be made the current directory");
        if (finished != XN_STATUS_OK)
        {
            output_.Line("failed");
            return FailAt(
                UpgradeStep::kFinish, 0, finished,
                "every entry was written, but the upload marker could not be removed",
                "; the sensor keeps reporting its old firmware until a run removes it; run the upgrade again");
        }
        output_.Line("done");
        if (!rehearsal_)
            stop_.Enter(StopGuard::Step::kWritten);
        return std::nullopt;
    }

    Step UploadEntries(int32_t count)
    {
        UploadProgress progress(output_, plan_.WrittenBytes(), plan_.written.size());
        for (int32_t number = 1; number <= count; ++number)
        {
            const std::string entry = "File" + std::to_string(number);
            if (stop_.Requested())
                return Stop(number, "stopped on request before " + entry + " (entry " + std::to_string(number) + " of " +
                                        std::to_string(count) + ")");
            const PlannedImage* image = plan_.ImageOf(number);
            progress.Begin(number, count, entry, image != nullptr ? image->FileName() : std::string(),
                           image != nullptr ? image->size : 0);
            // the entry's own lines, read alone: the log grows with every entry
            const int64_t logEnd = session_.LogEnd();
            XnStatus status = XN_STATUS_OK;
            if (!FromSnapshot([&] { return lib_.UploadFile(number); }, status))
            {
                progress.End("failed");
                return Departed(number, "the package's snapshot can't be made the current directory");
            }
            const bool skipped = lib_.IsLastFileSkipped() == 1;
            // every item has the same keys, whatever its result
            Json item = {{"number", number}, {"section", entry},
                         {"image", image != nullptr ? Json(image->FileName()) : Json(nullptr)},
                         {"result", nullptr}, {"why", nullptr}, {"status", nullptr}, {"status_name", nullptr},
                         {"status_text", nullptr}};
            if (status != XN_STATUS_OK)
            {
                progress.End("failed");
                item["result"] = "failed";
                item.update(StatusJson(status));
                report_["entries"].push_back(item);
                report_["failed_entry"] = number;
                return FailAt(UpgradeStep::kUpload, number, status,
                              "upgrade failed at " + entry + " (entry " + std::to_string(number) + " of " +
                                  std::to_string(count) + ") " +
                                  (skipped ? "before its image was written" : "while writing its image to flash"),
                              kUnfinished);
            }
            std::vector<LogLine> lines;
            session_.RunLinesFrom(logEnd, lines);
            const std::string why = skipped ? SkipReason(lines) : std::string();
            if (!rehearsal_)
            {
                if (const std::optional<Departure> departed = EntryDeparture(plan_, number, skipped, lines))
                {
                    progress.End("not as rehearsed");
                    return Departed(number, *departed);
                }
            }
            item["result"] = skipped ? "skipped" : "uploaded";
            item["why"] = skipped && !why.empty() ? Json(why) : Json(nullptr);
            report_["entries"].push_back(item);
            ++(skipped ? skipped_ : uploaded_);
            report_["uploaded"] = uploaded_;
            report_["skipped"] = skipped_;
            progress.End(skipped ? (why.empty() ? "skipped" : "skipped (" + why + ")") : "uploaded");
        }
        return std::nullopt;
    }

    // The sensor shut down, as after every upgrade, then read back: "done"
    // only when it reports the target and holds every planned image.
    Step FinishAndVerify()
    {
        session_.ShutdownSensor();
        output_.Partial("Verifying: reading the sensor back ... ");
        std::vector<LogLine> lines;
        session_.RunLines(lines);
        uint32_t reset = XN_STATUS_OK;
        LastResetStatus(lines, reset);
        std::string version;
        const uint32_t read = session_.Reconnect(version);
        if (read != XN_STATUS_OK)
        {
            output_.Line("failed");
            return FailAt(UpgradeStep::kVerify, 0, read,
                          "the upgrade ran, but the sensor could not be read back to verify it", "");
        }
        session_.RunLines(lines);
        const FileTable after = LastConnectTable(lines);
        report_["firmware_after"] = version;
        report_["table_after"] = TableJson(after);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
        report_["elapsed_seconds"] = elapsed;

        if (rehearsal_)
        {
            // the parent judges the twin: this run only reports it
            ReportRehearsedUpgrade(lines, report_);
            session_.Close();
            report_["result"] = kRehearsedResult;
            return Outcome::Done();
        }

        Json status = nullptr;
        const std::vector<std::string> differences =
            ReadBackDifferences(PlanToReadBack(), reset, version, after, status);
        report_["verification"] = differences;
        report_["verified"] = differences.empty();
        if (!differences.empty())
        {
            output_.Line("failed");
            report_["result"] = "not verified";
            Outcome failed = session_.Fail(kExitNotVerified, "the upgrade ran, but the sensor read back differs from the plan: " +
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
        output_.Line("Upgrade to " + session_.Target() + " done: " + std::to_string(uploaded_) + " entries uploaded, " +
                     std::to_string(skipped_) + " skipped, in " + Seconds(elapsed) + ".");
        output_.Line("Read back and verified: the sensor reports " + version + " and holds every image.");
        session_.PrintLog();
        return Outcome::Done();
    }

    // On the twin, right after the marker's flash and the clearing: the
    // table as the library lists it on a new connection, and whether an
    // upload-in-progress file stands at the offset where the marker went.
    void NoteMarkerOnTwin()
    {
        std::vector<LogLine> lines;
        session_.RunLines(lines);
        const LoggedPreparation prepared = LastPreparation(lines);
        std::string version;
        const bool listed = session_.Reconnect(version) == XN_STATUS_OK;
        session_.RunLines(lines);
        report_["marker"] = RehearsedMarkerJson(MarkerOnTwin(prepared, listed, LastConnectTable(lines)));
    }

    // A sensor that reports the target is the end of the run, unless the
    // tool's run record shows an upgrade that began writing and did not end
    // done and verified: its version can read as the target while its flash
    // lacks files or holds others than the package's (a read-back that
    // differed, the marker gone), so the upgrade runs again, rehearsed, planned, asked and
    // verified as any other; unless the flash holds every image of the plan
    // that the run recorded, when the run's end is recorded instead. The record's run must have had this
    // configuration's target; of another one, this package can't tell what
    // the flash lacks. The rehearsal's child goes on when its tool says so.
    Step EndUnlessUnfinished()
    {
        if (rehearsal_ && RehearsalDespiteUpToDate())
            return std::nullopt;
        std::vector<RecordedRun> runs;
        std::string unreadable;
        // "up to date" is said only where the record shows no unfinished
        // upgrade: one it cannot read may hold one
        if (!rehearsal_ && !ReadRunRecord(LogFolder(), runs, unreadable))
            return Refuse(kExitLogUnwritable, std::string("the tool's run record ") + kRunRecordFile +
                                                  " can't be read (" + unreadable +
                                                  "), so whether an earlier upgrade ended done and verified can't "
                                                  "be told, though the sensor reports the target " +
                                                  session_.Target());
        const RecordedRun* run = UnfinishedRun(runs);
        if (run == nullptr)
        {
            session_.Close();
            report_["result"] = "up to date";
            output_.Line("The sensor is up to date at " + session_.Firmware() + "; nothing to do.");
            session_.PrintLog();
            return Outcome::Done();
        }
        if (run->to != session_.Target())
            return Refuse(kExitWrongTarget,
                          "the sensor reports " + session_.Firmware() + ", the target of " + ShownPath(session_.Config()) +
                              ", but the tool's run record (" + kRunRecordFile + ") shows an upgrade to " + run->to +
                              " that began writing at " + run->began +
                              " and did not end done and verified, so its flash may lack files that this package "
                              "can't tell; upgrade with the package of " +
                              run->to);
        Step verified = EndIfVerifiedNow(*run);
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
    void NoteUnfinishedRun()
    {
        std::vector<RecordedRun> runs;
        std::string unreadable;
        if (rehearsal_ || !ReadRunRecord(LogFolder(), runs, unreadable))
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
    std::optional<Refusal> RefuseUndoingRecordedPlan()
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
    Step EndIfVerifiedNow(const RecordedRun& run)
    {
        if (rehearsal_ || recorder_ == nullptr)
            return std::nullopt;
        std::vector<LogLine> lines;
        if (!session_.RunLines(lines) ||
            !VerifyRecordedPlan(run, session_.Firmware(), LastConnectTable(lines)).empty())
            return std::nullopt;
        std::string error;
        if (!recorder_->EndedVerifiedLater(run, error))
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
    UpgradePlan PlanToReadBack() const
    {
        UpgradePlan plan = plan_;
        plan.written.insert(plan.written.end(), keptOfEarlier_.begin(), keptOfEarlier_.end());
        return plan;
    }

    // The package as this run reads it: a snapshot, copied once before the
    // rehearsal into the tool's private directory, that the rehearsal and
    // the real run both read. A change of the package after it can't reach
    // the sensor.
    bool TakeSnapshot(std::string& error)
    {
        return platform::OpenDirectoryHandle(".", package_, error) && scratch_.MakeSnapshot(session_.Firmware(), error) &&
               platform::OpenDirectoryHandle(scratch_.Path(), snapshot_, error);
    }

    // A library call of the real run that reads the package: made with the
    // snapshot as the current directory, and back in the package after it,
    // where the log and the sensor are. False when the snapshot could not be
    // entered; the call is not made then.
    template <typename Call>
    bool FromSnapshot(Call call, XnStatus& status)
    {
        if (rehearsal_)
        {
            status = call();
            return true;
        }
        if (!platform::EnterDirectory(snapshot_))
            return false;
        status = call();
        platform::EnterDirectory(package_);
        return true;
    }

    // The files of the plan (the configuration, the marker image, each
    // image written) whose bytes in the package differ from the snapshot's.
    std::vector<std::string> ChangedInPackage() const
    {
        return ChangedFiles(plan_, session_.Config(),
                            [this](const std::string& path) { return scratch_.SameInPackage(path); });
    }

    // A refusal before any write: the sensor is shut down untouched. The
    // twin's result at a sensor that reports the target tells whether the
    // configuration that applies there can run the earlier upgrade again (a
    // package's configuration for its target often upgrades nothing).
    Outcome Refuse(ExitCode code, const std::string& reason, Json status = nullptr)
    {
        report_["result"] = "refused";
        const bool rerunRefused =
            !rerun_.empty() && judgingTwin_ && (code == kExitRehearsalFailed || code == kExitNothingToWrite);
        const std::string why = rerunRefused
                                    ? "the sensor reports the target " + session_.Target() +
                                          " after an earlier upgrade that did not end done and verified, and " +
                                          ShownPath(session_.Config()) + ", the configuration that applies at " +
                                          session_.Firmware() + ", can't run that upgrade again: " + reason
                                    : reason;
        Outcome refused = session_.Fail(code, "refusing to upgrade: " + why + "; nothing was written to the sensor");
        refused.status = std::move(status);
        return refused;
    }

    Outcome Stopped(const std::string& what)
    {
        report_["result"] = "stopped";
        return session_.Fail(kExitInterrupted, what + "; nothing was written to the sensor");
    }

    // A stop between entries, once the flash has been written to.
    Outcome Stop(int32_t entry, const std::string& what)
    {
        NoteFailure(UpgradeStep::kStopped, entry, XN_STATUS_OK);
        report_["result"] = "stopped";
        return session_.Fail(StepExitCode(UpgradeStep::kStopped), what + kUnfinished);
    }

    // The library did something other than the rehearsal did: the run stops
    // there, without removing the marker, so the sensor and the next run know
    // the upgrade did not finish.
    Outcome Departed(int32_t entry, const std::string& what, const char* hint = kUnfinished)
    {
        NoteFailure(UpgradeStep::kDeparted, entry, XN_STATUS_OK);
        report_["result"] = "failed";
        return session_.Fail(StepExitCode(UpgradeStep::kDeparted),
                             "the upgrade departed from the rehearsed plan" +
                                 (entry > 0 ? " at File" + std::to_string(entry) : std::string()) + ": " + what +
                                 "; stopped" + hint);
    }

    Outcome Departed(int32_t entry, const Departure& departure)
    {
        return Departed(entry, departure.what, departure.markerGone ? kMarkerGone : kUnfinished);
    }

    Outcome FailAt(UpgradeStep step, int32_t entry, uint32_t status, const std::string& what, const std::string& hint)
    {
        NoteFailure(step, entry, status);
        return session_.FailStatus(StepExitCode(step), what, status, hint);
    }

    // A refusal that the twin's report gave: the rehearsal's line ends.
    Outcome RefuseAfterTwin(const Refusal& refused)
    {
        output_.Line("failed");
        return Refuse(refused.code, refused.reason, refused.status);
    }

    // The failure as a record (for the parent of a rehearsal above all),
    // with the library's last line, which names what it could not do.
    void NoteFailure(UpgradeStep step, int32_t entry, uint32_t status)
    {
        std::vector<LogLine> lines;
        session_.RunLines(lines);
        Json failure = {{"step", StepName(step)},
                        {"entry", entry},
                        {"image", LastImagePath(lines)},
                        {"line", lines.empty() ? std::string() : lines.back().message}};
        failure.update(StatusJson(status));
        report_["failed_step"] = StepName(step);
        report_["failure"] = failure;
    }

    Session& session_;
    const CommandContext& context_;
    const bool rehearsal_;
    const StopGuard& stop_;
    CommandOutput& output_;
    Json& report_;
    const UpgradeExports& lib_;
    RunRecorder* const recorder_;
    FileTable before_;
    // why a sensor that reports the target is upgraded; empty otherwise
    std::string rerun_;
    // the unfinished upgrade, of this target, that this run finishes
    std::optional<RecordedRun> finishing_;
    std::vector<PlannedImage> keptOfEarlier_;
    bool judgingTwin_ = false; // from the twin's report to the plan
    UpgradePlan plan_;
    SignatureCheck signature_;
    RehearsalScratch scratch_;
    platform::DirectoryHandle package_;
    platform::DirectoryHandle snapshot_;
    std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
    int uploaded_ = 0;
    int skipped_ = 0;
};

Outcome RunUpgradeOrRehearsal(const CommandContext& context, CommandOutput& output, bool rehearsal)
{
    const StopGuard stop;
    if (!rehearsal)
        stop.TellEndAtOnce(platform::ShellWord(platform::ToolPath()), platform::ShellWord(CurrentDirectory()));
    // one run a package: taken before the library is loaded, so a second run
    // refuses before any engine call
    PackageLock lock;
    Outcome failed;
    if (!rehearsal && !LockPackage(lock, failed))
    {
        output.Report()["result"] = "refused";
        return failed;
    }
    if (!rehearsal)
    {
        std::string privateDirectory, error;
        if (platform::PrivateDirectory(privateDirectory, error))
            RemoveStaleScratch(privateDirectory);
    }
    UpgradeLibrary library;
    if (!LoadUpgradeLibrary(library, context, output, failed))
        return failed;
    Session session(library.Exports(), context, output);
    if (rehearsal)
        return UpgradeRun(session, true, stop, nullptr).Run();
    RunRecorder recorder(kUpgradeCommand, LogFolder());
    const Outcome outcome = UpgradeRun(session, false, stop, &recorder).Run();
    const Json& result = output.Report()["result"];
    recorder.Ended(session.Firmware(), session.Target(), session.LogFile(),
                   result.is_string() ? result.get<std::string>() : "failed", outcome.code,
                   session.LogFile().empty() ? -1 : session.LogStart(), outcome.error);
    return outcome;
}

} // namespace

Outcome RunUpgrade(const CommandContext& context, CommandOutput& output)
{
    return RunUpgradeOrRehearsal(context, output, false);
}

Outcome RunRehearsal(const CommandContext& context, CommandOutput& output)
{
    std::string error;
    if (!IsRehearsalDirectory(error))
        return Outcome::Failed(kExitUsage, error);
    // the twin is the simulated engine's, whatever engine the system has
    const std::string engine = FindSimulatedEngine(error);
    if (engine.empty() || !BindEngine(engine, error))
        return Outcome::Failed(kExitLibrary, error);
    return RunUpgradeOrRehearsal(context, output, true);
}

} // namespace host
