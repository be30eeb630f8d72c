// The real run of an upgrade on the sensor: what can be checked of the
// sensor and the package first, the package's snapshot and its signature,
// the rehearsal on a simulated twin and the plan made of it, the question
// before the first write, then the pass over the sensor (sensor_pass.h),
// held to the plan at each stage, with the tool's run record around it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "library/session.h"
#include "platform/host_platform.h"
#include "upgrade/rehearsal.h"
#include "upgrade/run_outcomes.h"
#include "upgrade/run_record.h"
#include "upgrade/sensor_pass.h"
#include "upgrade/signature_check.h"
#include "upgrade/stop_guard.h"
#include "upgrade/upgrade_plan.h"

namespace host
{

// What the user chose for the run (upgrade's own options).
struct UpgradeOptions
{
    bool yes = false;                     // write without asking
    bool dryRun = false;                  // show the plan and stop
    bool allowUnsigned = false;           // write a package that has no signature
    std::vector<std::string> trustedKeys; // absolute: key files trusted for this run beside the system's
};

class UpgradeRun final : private PassDriver
{
public:
    UpgradeRun(Session& session, const UpgradeOptions& options, const StopGuard& stop, RunRecorder& recorder);
    ~UpgradeRun();
    UpgradeRun(const UpgradeRun&) = delete;
    UpgradeRun& operator=(const UpgradeRun&) = delete;

    Outcome Run();

private:
    Ending Prepare();
    Ending Rehearse();
    Ending CheckSignature();
    Ending Confirm();
    Outcome StopAfterPlan();

    // The pass's points, held to the plan.
    bool ReadPackage(const std::function<XnStatus()>& call, XnStatus& status) override;
    Ending BeforeFirstWrite() override;
    std::optional<Departure> Prepared() override;
    std::optional<Departure> Counted(int32_t count) override;
    std::optional<Departure> Uploaded(int32_t entry, bool skipped, const std::vector<LogLine>& lines) override;
    bool Enter(StopGuard::Phase phase) override;
    Outcome Judge(const ReadBack& back) override;

    Ending EndUnlessUnfinished();
    void NoteUnfinishedRun();
    Ending EndIfVerifiedNow(const RecordedRun& run);
    std::optional<Refusal> RefuseUndoingRecordedPlan();
    UpgradePlan PlanToReadBack() const;
    bool TakeSnapshot(std::string& error);
    std::vector<std::string> ChangedInPackage() const;
    Outcome Refuse(ExitCode code, const std::string& reason, Json status = nullptr);
    Outcome RefuseAfterTwin(const Refusal& refused);

    Session& session_;
    const CommandContext& context_;
    const UpgradeOptions& options_;
    const StopGuard& stop_;
    CommandOutput& output_;
    Json& report_;
    RunRecorder& recorder_;
    RunOutcomes outcomes_;
    FileTable before_;
    // why a sensor that reports the target is upgraded; empty otherwise
    std::string rerun_;
    // the unfinished upgrade, of this target, that this run finishes
    std::optional<RecordedRun> finishing_;
    std::vector<PlannedImage> keptOfEarlier_;
    bool judgingTwin_ = false; // from the twin's report to the plan
    UpgradePlan plan_;
    SignatureCheck signature_;
    RunScratch scratch_;
    platform::DirectoryHandle package_;
    platform::DirectoryHandle snapshot_;
};

} // namespace host
