/*
 * Runs one upgrade against the sensor as a fixed chain of stages: prepare the flash, count the
 * entries, upload each one, remove the marker, then read the sensor back. A stage returns an empty
 * Ending to pass control on, or an outcome that ends the run there. The stages share the report,
 * the entry count and the uploaded and skipped counters, so they work only in that order. The
 * driver is asked at the points between library calls and can end the run when what happened
 * departs from what it expects. The free functions at the end are checks and endings for a run
 * that writes nothing: unsupported firmware, an unreadable or full file table, a sensor already up
 * to date.
 */
#include "upgrade/sensor_pass.h"

#include <iterator>

#include "command_output.h"
#include "host_text.h"
#include "upgrade/upload_progress.h"

namespace host
{

namespace
{

const char* const kSnapshotUnreachable = "the package's snapshot can't be made the current directory";

} // namespace

SensorPass::SensorPass(Session& session, const StopGuard& stop, const UpgradePlan& plan, PassDriver& driver)
    : session_(session), stop_(stop), plan_(plan), driver_(driver), output_(session.Output()),
      report_(session.Report()), lib_(session.Lib()), outcomes_(session)
{
}

// Calls the stages in turn until one returns an outcome. The final dereference relies on that:
// Verify has to return a value on each of its paths, since no stage follows it.
Outcome SensorPass::Walk()
{
    // in the order of kUpgradeStages; the read-back always ends the run
    using Stage = Ending (SensorPass::*)();
    static constexpr Stage kStages[] = {&SensorPass::Prepare, &SensorPass::Count, &SensorPass::Upload,
                                        &SensorPass::Finish, &SensorPass::Verify};
    // Compares only the lengths of the two tables. A stage moved in one of them and not in the
    // other still compiles, so the order has to be kept by hand.
    static_assert(std::size(kStages) == std::size(kUpgradeStages), "a stage of the table without its function");
    Ending ended;
    for (const Stage stage : kStages)
        if ((ended = (this->*stage)()))
            break;
    return *ended;
}

// PreUploadFiles, the first write: the upload marker, the clearing of the
// upgrade area.
Ending SensorPass::Prepare()
{
    // The report starts out as a failed run with nothing uploaded, so a run that ends early still
    // has these keys, and its result reads "failed" unless a later step overwrites it.
    report_["entries"] = Json::array();
    report_["uploaded"] = 0;
    report_["skipped"] = 0;
    report_["result"] = "failed";
    // Taken before the driver's own preparations, so the elapsed time that Verify reports includes
    // them.
    begin_ = std::chrono::steady_clock::now();
    if (Ending ended = driver_.BeforeFirstWrite())
        return ended;

    TimedStep preparing(output_, "Preparing the flash: upload marker, clearing the upgrade area");
    XnStatus prepared = XN_STATUS_OK;
    // The library call goes through the driver, whose false means that the package's snapshot
    // could not be made the current directory; the status is then not looked at. Here that is a
    // refusal, while the later stages report the same failure as a departure.
    if (!driver_.ReadPackage([&] { return lib_.PreUploadFiles(); }, prepared))
    {
        preparing.End("failed");
        return outcomes_.Refuse(kExitRehearsalFailed, kSnapshotUnreachable);
    }
    if (prepared != XN_STATUS_OK)
    {
        preparing.End("failed");
        return outcomes_.FailAt(UpgradeStage::kPrepare, 0, prepared, "upgrade failed while preparing the flash",
                                "; the upgrade did not finish: files of the upgrade area may be deleted and any upload "
                                "marker written stays in flash; run the upgrade again");
    }
    preparing.End("done");
    // Asked only after the library reported success. The 0 passed along stands for no particular
    // entry.
    if (const std::optional<Departure> departed = driver_.Prepared())
        return outcomes_.Departed(0, *departed);
    return std::nullopt;
}

// CheckNumFiles: the configuration's number of entries.
Ending SensorPass::Count()
{
    XnStatus counted = XN_STATUS_OK;
    if (!driver_.ReadPackage([&] { return lib_.CheckNumFiles(); }, counted))
        return outcomes_.Departed(0, kSnapshotUnreachable);
    // Read before the status is checked, so that num_files is in the report even when the count
    // failed.
    count_ = lib_.GetNumFiles();
    report_["num_files"] = count_;
    if (counted != XN_STATUS_OK)
        return outcomes_.FailAt(UpgradeStage::kCount, 0, counted,
                                "cannot read the number of entries of " + ShownPath(session_.Config()),
                                kMarkerStaysHint);
    if (const std::optional<Departure> departed = driver_.Counted(count_))
        return outcomes_.Departed(0, *departed);
    return std::nullopt;
}

// UploadFile of each entry in turn; a stop request is taken between two.
Ending SensorPass::Upload()
{
    UploadProgress progress(output_, plan_.WrittenBytes(), plan_.written.size());
    for (int32_t number = 1; number <= count_; ++number)
    {
        const std::string entry = "File" + std::to_string(number);
        // Checked before the library is called, so a request made during an entry takes effect
        // once that entry is over. With 12 entries, a request during File2 ends the run with
        // "stopped on request before File3 (entry 3 of 12)"; one made during File12 is left for
        // Finish to find.
        if (stop_.Requested())
            return outcomes_.StopWithMarker(number, "stopped on request before " + entry + " (entry " +
                                                        std::to_string(number) + " of " + std::to_string(count_) + ")");
        // Null when the plan has no image for this entry: the progress then gets an empty name and
        // size 0, and the report's image is null.
        const PlannedImage* image = plan_.ImageOf(number);
        progress.Begin(number, count_, entry, image != nullptr ? image->FileName() : std::string(),
                       image != nullptr ? image->size : 0);
        // the entry's own lines, read alone: the log grows with every entry
        const int64_t logEnd = session_.LogEnd();
        XnStatus status = XN_STATUS_OK;
        if (!driver_.ReadPackage([&] { return lib_.UploadFile(number); }, status))
        {
            progress.End("failed");
            return outcomes_.Departed(number, kSnapshotUnreachable);
        }
        // Asked before the status is checked, because the failure message needs it too: it tells
        // whether the entry failed before its image was written or during the write.
        const bool skipped = lib_.IsLastFileSkipped() == 1;
        // every item has the same keys, whatever its result
        Json item = {{"number", number},
                     {"section", entry},
                     {"image", image != nullptr ? Json(image->FileName()) : Json(nullptr)},
                     {"result", nullptr},
                     {"why", nullptr},
                     {"status", nullptr},
                     {"status_name", nullptr},
                     {"status_text", nullptr}};
        if (status != XN_STATUS_OK)
        {
            progress.End("failed");
            item["result"] = "failed";
            item.update(StatusJson(status));
            report_["entries"].push_back(item);
            report_["failed_entry"] = number;
            return outcomes_.FailAt(UpgradeStage::kUpload, number, status,
                                    "upgrade failed at " + entry + " (entry " + std::to_string(number) + " of " +
                                        std::to_string(count_) + ") " +
                                        (skipped ? "before its image was written" : "while writing its image to flash"),
                                    kMarkerStaysHint);
        }
        std::vector<LogLine> lines;
        session_.RunLinesFrom(logEnd, lines);
        const std::string why = skipped ? SkipReason(lines) : std::string();
        // Asked before the item is added to the report, so an entry that departs is neither listed
        // nor counted.
        if (const std::optional<Departure> departed = driver_.Uploaded(number, skipped, lines))
        {
            progress.End("not as rehearsed");
            return outcomes_.Departed(number, *departed);
        }
        item["result"] = skipped ? "skipped" : "uploaded";
        item["why"] = skipped && !why.empty() ? Json(why) : Json(nullptr);
        report_["entries"].push_back(item);
        // The conditional picks which counter to increment. Five entries of which two are skipped
        // end as uploaded 3 and skipped 2; both are copied to the report after each entry, so a
        // run that breaks off keeps its counts so far.
        ++(skipped ? skipped_ : uploaded_);
        report_["uploaded"] = uploaded_;
        report_["skipped"] = skipped_;
        progress.End(skipped ? (why.empty() ? "skipped" : "skipped (" + why + ")") : "uploaded");
    }
    return std::nullopt;
}

// PostUploadFiles: the marker's removal, the flash's last write.
Ending SensorPass::Finish()
{
    // The last point at which a stop leaves the marker in place. Enter is not called when a stop
    // is already requested, and its refusal counts as a stop as well.
    if (stop_.Requested() || !driver_.Enter(StopGuard::Phase::kRemovingMarker))
        return outcomes_.StopWithMarker(0, "stopped on request before the upload marker was removed");
    output_.Partial("Finishing: removing the upload marker ... ");
    XnStatus finished = XN_STATUS_OK;
    if (!driver_.ReadPackage([&] { return lib_.PostUploadFiles(); }, finished))
        return outcomes_.Departed(0, kSnapshotUnreachable);
    if (finished != XN_STATUS_OK)
    {
        output_.Line("failed");
        return outcomes_.FailAt(
            UpgradeStage::kFinish, 0, finished, "every entry was written, but the upload marker could not be removed",
            "; the sensor keeps reporting its old firmware until a run removes it; run the upgrade again");
    }
    output_.Line("done");
    // The result is not used, unlike that of the phase before: the last write is done, and the
    // read-back follows either way.
    driver_.Enter(StopGuard::Phase::kWritten);
    return std::nullopt;
}

// The sensor shut down, as after every upgrade, then read back on a new
// connection; the driver judges what it shows.
Ending SensorPass::Verify()
{
    session_.ShutdownSensor();
    output_.Partial("Verifying: reading the sensor back ... ");
    ReadBack back;
    // These lines are read before Reconnect, so the reset status comes from the log as it stood
    // before the new connection added to it.
    session_.RunLines(back.lines);
    LastResetStatus(back.lines, back.reset);
    const uint32_t read = session_.Reconnect(back.version);
    if (read != XN_STATUS_OK)
    {
        output_.Line("failed");
        return outcomes_.FailAt(UpgradeStage::kVerify, 0, read,
                                "the upgrade ran, but the sensor could not be read back to verify it", "");
    }
    // Read again because the table wanted is the one listed by the new connection; the lines
    // fetched above end before it.
    session_.RunLines(back.lines);
    back.after = LastConnectTable(back.lines);
    report_["firmware_after"] = back.version;
    report_["table_after"] = TableJson(back.after);
    back.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
    report_["elapsed_seconds"] = back.elapsedSeconds;
    back.uploaded = uploaded_;
    back.skipped = skipped_;
    return driver_.Judge(back);
}

// Must run before anything is written, since its message says that nothing was. An empty Ending
// means that the firmware is supported and the run may go on.
Ending RefuseUnsupported(Session& session)
{
    if (session.Supported())
        return std::nullopt;
    session.PrintFacts();
    session.Report()["result"] = "not supported";
    return session.Fail(kExitNotSupported, "firmware " + session.Firmware() +
                                               " is not supported: no configuration file of the package in "
                                               "this directory applies to it; nothing was written to the sensor");
}

// Fills before and the report's table_before as soon as the log can be read, also when the table
// is then refused.
Ending ReadTableBefore(Session& session, FileTable& before)
{
    RunOutcomes outcomes(session);
    std::vector<LogLine> lines;
    if (!session.RunLines(lines))
        return outcomes.Refuse(kExitLogUnwritable, LogCannotBeWritten() +
                                                       ", and it is the only record of what an upgrade does "
                                                       "to the sensor; make the package directory writable");
    before = LastConnectTable(lines);
    session.Report()["table_before"] = TableJson(before);
    // Comes ahead of the capacity check: a table that was not read could have few or no files
    // listed and would pass there as having room.
    if (!before.found || before.readFailed)
        return outcomes.Refuse(kExitNoMarkerRoom,
                               "the sensor's flash file table could not be read" +
                                   (before.readFailed ? ": " + DescribeStatus(before.status) : std::string()),
                               before.readFailed ? StatusJson(before.status) : Json(nullptr));
    // The marker needs one free place, so a table with exactly kFileTableCapacity files is refused
    // and one with a single file fewer passes. A cut table counts as full whatever its list holds,
    // which is why the message gives the reported count.
    if (before.cut || before.files.size() >= kFileTableCapacity)
        return outcomes.Refuse(kExitNoMarkerRoom, "the sensor's flash holds " + std::to_string(before.reportedCount) +
                                                      " files, and the table that the library reads has room for " +
                                                      std::to_string(kFileTableCapacity) +
                                                      ": none is left for the upload marker");
    return std::nullopt;
}

// Ends the run as done without a pass. The firmware version and the log are still used after
// Close, so both have to outlive the connection.
Outcome EndUpToDate(Session& session)
{
    session.Close();
    session.Report()["result"] = "up to date";
    session.Output().Line("The sensor is up to date at " + session.Firmware() + "; nothing to do.");
    session.PrintLog();
    return Outcome::Done();
}

} // namespace host
