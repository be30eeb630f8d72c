/*
 * Turns each way that an upgrade can fall short into an entry in the session's report and an
 * Outcome with its exit code and message. Refuse and StopUnwritten record a result alone; the
 * other endings first go through NoteFailure, which adds what the library's log last said. The
 * report is the session's own, held by reference, so what is set here shows in it directly.
 */
#include "upgrade/run_outcomes.h"

#include <XnStatus.h>

#include <vector>

#include "command_output.h"
#include "library/upgrade_log_reader.h"

namespace host
{

Outcome RunOutcomes::Refuse(ExitCode code, const std::string& why, Json status)
{
    report_["result"] = "refused";
    Outcome refused = session_.Fail(code, "refusing to upgrade: " + why + "; nothing was written to the sensor");
    refused.status = std::move(status);
    return refused;
}

Outcome RunOutcomes::StopUnwritten(const std::string& what)
{
    report_["result"] = "stopped";
    return session_.Fail(kExitInterrupted, what + "; nothing was written to the sensor");
}

Outcome RunOutcomes::StopWithMarker(int32_t entry, const std::string& what)
{
    const WriteInterruptionRow& row = InterruptionRow(WriteInterruption::kStopRequest);
    // XN_STATUS_OK, since no library call failed: the run ends by request, and the row gives both
    // the step's name and the exit code.
    NoteFailure(row.name, entry, XN_STATUS_OK);
    report_["result"] = "stopped";
    return session_.Fail(row.code, what + kMarkerStaysHint);
}

Outcome RunOutcomes::Departed(int32_t entry, const std::string& what, const char* hint)
{
    const WriteInterruptionRow& row = InterruptionRow(WriteInterruption::kDeparture);
    NoteFailure(row.name, entry, XN_STATUS_OK);
    report_["result"] = "failed";
    // An entry of 0 names no file; entry 3 adds " at File3". The hint brings its own "; ", so it
    // follows "stopped" directly.
    return session_.Fail(row.code, "the upgrade departed from the rehearsed plan" +
                                       (entry > 0 ? " at File" + std::to_string(entry) : std::string()) + ": " + what +
                                       "; stopped" + hint);
}

Outcome RunOutcomes::Departed(int32_t entry, const Departure& departure)
{
    return Departed(entry, departure.what, departure.markerGone ? kMarkerGoneHint : kMarkerStaysHint);
}

Outcome RunOutcomes::FailAt(UpgradeStage stage, int32_t entry, uint32_t status, const std::string& what,
                            const std::string& hint)
{
    // Unlike the stops and departures, this sets no "result"; the stage alone gives the step's
    // name and the exit code.
    NoteFailure(StageName(stage), entry, status);
    return session_.FailStatus(StageExitCode(stage), what, status, hint);
}

void RunOutcomes::NoteFailure(const char* name, int32_t entry, uint32_t status)
{
    std::vector<LogLine> lines;
    session_.RunLines(lines);
    // With no log line yet, "line" is empty, as back() on an empty vector is undefined.
    Json failure = {{"step", name},
                    {"entry", entry},
                    {"image", LastImagePath(lines)},
                    {"line", lines.empty() ? std::string() : lines.back().message}};
    // Merges the status's members into the same object, beside the step and entry, rather than
    // nesting them.
    failure.update(StatusJson(status));
    report_["failed_step"] = name;
    report_["failure"] = failure;
}

} // namespace host
