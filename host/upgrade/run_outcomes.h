// The ways an upgrade's run ends other than done, each as its report and
// its message say it. The two stops promise opposite things: one before the
// first write leaves the sensor untouched (exit 130), one once the flash is
// written to keeps the upload marker in it (exit 1), so that the sensor and
// the next run know the upgrade did not finish.
#pragma once

#include <cstdint>
#include <string>

#include "command_context.h"
#include "library/session.h"
#include "upgrade/upgrade_plan.h"
#include "upgrade/upgrade_stages.h"

namespace host
{

// How a message of a run that ends with the marker in the flash ends.
constexpr const char* kMarkerStaysHint = "; the upgrade did not finish and the upload marker stays in the sensor's "
                                         "flash, so the sensor and the next run know it; run the upgrade again";
constexpr const char* kMarkerGoneHint = "; the upgrade did not finish and no upload marker is in the sensor's flash, "
                                        "but the tool's run record tells check; run the upgrade again";

class RunOutcomes
{
public:
    explicit RunOutcomes(Session& session) : session_(session), report_(session.Report()) {}

    // Before any write: the sensor is shut down untouched.
    Outcome Refuse(ExitCode code, const std::string& why, Json status = nullptr);
    // A stop request before the first write: nothing was written (exit 130).
    Outcome StopUnwritten(const std::string& what);
    // A stop request between entries once the flash is written to: the
    // marker stays (exit 1).
    Outcome StopWithMarker(int32_t entry, const std::string& what);
    // The library did something other than the rehearsal did: the run stops
    // there, without removing the marker.
    Outcome Departed(int32_t entry, const std::string& what, const char* hint = kMarkerStaysHint);
    Outcome Departed(int32_t entry, const Departure& departure);
    // A library call of the pass failed at stage.
    Outcome FailAt(UpgradeStage stage, int32_t entry, uint32_t status, const std::string& what,
                   const std::string& hint);

private:
    // The failure as a record (for the parent of a rehearsal above all),
    // with the library's last line, which names what it could not do.
    void NoteFailure(const char* name, int32_t entry, uint32_t status);

    Session& session_;
    Json& report_;
};

} // namespace host
