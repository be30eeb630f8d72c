#include "upgrade/twin_run.h"

#include "command_output.h"
#include "library/upgrade_log_reader.h"
#include "upgrade/rehearsal.h"
#include "upgrade/upgrade_stages.h"

namespace host
{

TwinRehearsal::TwinRehearsal(Session& session, const StopGuard& stop) : session_(session), stop_(stop)
{
}

Outcome TwinRehearsal::Run()
{
    if (Ending ended = Prepare())
        return *ended;
    return SensorPass(session_, stop_, plan_, *this).Walk();
}

// The twin's facts, as the real run checks them before its rehearsal. A
// twin that is up to date goes on when its tool says so.
Ending TwinRehearsal::Prepare()
{
    Outcome failed;
    if (!session_.Inspect(failed))
        return failed;
    if (Ending refused = RefuseUnsupported(session_))
        return refused;
    if (session_.UpToDate() && !RehearsalDespiteUpToDate())
        return EndUpToDate(session_);
    return ReadTableBefore(session_, before_);
}

// the child runs in the snapshot's scratch directory
bool TwinRehearsal::ReadPackage(const std::function<XnStatus()>& call, XnStatus& status)
{
    status = call();
    return true;
}

Ending TwinRehearsal::BeforeFirstWrite()
{
    return std::nullopt;
}

// Right after the marker's flash and the clearing: the table as the library
// lists it on a new connection, and whether an upload-in-progress file
// stands at the offset where the marker went.
std::optional<Departure> TwinRehearsal::Prepared()
{
    std::vector<LogLine> lines;
    session_.RunLines(lines);
    const LoggedPreparation prepared = LastPreparation(lines);
    std::string version;
    const bool listed = session_.Reconnect(version) == XN_STATUS_OK;
    session_.RunLines(lines);
    session_.Report()["marker"] = RehearsedMarkerJson(MarkerOnTwin(prepared, listed, LastConnectTable(lines)));
    return std::nullopt;
}

std::optional<Departure> TwinRehearsal::Counted(int32_t)
{
    return std::nullopt;
}

std::optional<Departure> TwinRehearsal::Uploaded(int32_t, bool, const std::vector<LogLine>&)
{
    return std::nullopt;
}

// the child's stops keep the rule before any write: it ends with its tool
bool TwinRehearsal::Enter(StopGuard::Phase)
{
    return true;
}

Outcome TwinRehearsal::Judge(const ReadBack& back)
{
    ReportRehearsedUpgrade(back.lines, session_.Report());
    session_.Close();
    session_.Report()["result"] = kRehearsedResult;
    return Outcome::Done();
}

Outcome ReadImagesOnTwin(Session& session)
{
    Json& report = session.Report();
    const UpgradeExports& lib = session.Lib();
    const auto fail = [&](UpgradeStage stage, int32_t entry, XnStatus status) {
        std::vector<LogLine> lines;
        session.RunLines(lines);
        Json failure = {{"step", StageName(stage)},
                        {"entry", entry},
                        {"image", LastImagePath(lines)},
                        {"line", lines.empty() ? std::string() : lines.back().message}};
        failure.update(StatusJson(status));
        report["failure"] = failure;
        return session.FailStatus(kExitRehearsalFailed, "the library failed on the twin", status);
    };
    const XnStatus counted = lib.CheckNumFiles();
    const int32_t count = lib.GetNumFiles();
    report["num_files"] = count;
    if (counted != XN_STATUS_OK)
        return fail(UpgradeStage::kCount, 0, counted);
    for (int32_t number = 1; number <= count; ++number)
    {
        const XnStatus status = lib.UploadFile(number);
        if (status != XN_STATUS_OK)
            return fail(UpgradeStage::kUpload, number, status);
    }
    std::vector<LogLine> lines;
    session.RunLines(lines);
    Json images = Json::array();
    for (const UploadedImage& image : UploadedImages(lines))
        images.push_back(ExactImageJson(image));
    report["images"] = images;
    session.Close();
    return Outcome::Done();
}

} // namespace host
