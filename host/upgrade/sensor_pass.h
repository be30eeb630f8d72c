// One pass of the upgrade over a sensor, its stages in their order (the
// table in upgrade_stages.h): the flash prepared (the upload marker and the
// clearing of the upgrade area), the entries counted, each entry uploaded,
// the marker removed, the sensor read back. Two drivers walk it: the real
// run on the sensor, which surrounds it with what only it does, and the
// rehearsal's child on the simulated twin. Each tells the pass what it adds
// at the points where they differ, through PassDriver.
#pragma once

#include <XnStatus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command_context.h"
#include "library/session.h"
#include "library/upgrade_log_reader.h"
#include "upgrade/run_outcomes.h"
#include "upgrade/stop_guard.h"
#include "upgrade/upgrade_plan.h"

namespace host
{

// What a stage of a run leaves: none, and the run goes on to its next
// stage; or the run's outcome, where it ends.
using Ending = std::optional<Outcome>;

// What the sensor showed when it was read back after the pass.
struct ReadBack
{
    std::vector<LogLine> lines; // the run's log lines, the new connection's included
    uint32_t reset = 0;         // the status of the sensor's reset before it
    std::string version;
    FileTable after;
    double elapsedSeconds = 0;
    int uploaded = 0;
    int skipped = 0;
};

class PassDriver
{
public:
    // Makes a library call that reads the package, where this run reads
    // the package from; false, the call not made, when it could not go there.
    virtual bool ReadPackage(const std::function<XnStatus()>& call, XnStatus& status) = 0;
    // Before the pass's first write.
    virtual Ending BeforeFirstWrite() = 0;
    // After a stage's library call succeeded: how what the library did
    // departs from what the driver expected of it; none when it does not.
    virtual std::optional<Departure> Prepared() = 0;
    virtual std::optional<Departure> Counted(int32_t count) = 0;
    virtual std::optional<Departure> Uploaded(int32_t entry, bool skipped, const std::vector<LogLine>& lines) = 0;
    // The pass goes on to phase of its writes, with the stop requests'
    // rule there; false when a stop was asked for already.
    virtual bool Enter(StopGuard::Phase phase) = 0;
    // The run's end, from the sensor as it was read back.
    virtual Outcome Judge(const ReadBack& back) = 0;

protected:
    ~PassDriver() = default;
};

class SensorPass
{
public:
    // plan: the images that each entry writes, as far as they are known
    // (for the progress shown); empty on the twin.
    SensorPass(Session& session, const StopGuard& stop, const UpgradePlan& plan, PassDriver& driver);

    // Walks the stages in their order, up to the one that ends the run.
    Outcome Walk();

private:
    Ending Prepare();
    Ending Count();
    Ending Upload();
    Ending Finish();
    Ending Verify();

    Session& session_;
    const StopGuard& stop_;
    const UpgradePlan& plan_;
    PassDriver& driver_;
    CommandOutput& output_;
    Json& report_;
    const UpgradeExports& lib_;
    RunOutcomes outcomes_;
    std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
    int32_t count_ = 0;
    int uploaded_ = 0;
    int skipped_ = 0;
};

// What both drivers check of the sensor before the pass. A sensor at whose
// firmware no configuration of the package applies.
Ending RefuseUnsupported(Session& session);
// The flash table that ConnectToDevice logged, into before, and room in it
// for the upload marker.
Ending ReadTableBefore(Session& session, FileTable& before);
// The end of a run at a sensor that is up to date.
Outcome EndUpToDate(Session& session);

} // namespace host
