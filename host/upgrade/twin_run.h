// The runs on a simulated twin of the sensor, each in a child that the tool
// starts bound to the simulated engine, on the package's snapshot:
// - the rehearsal of an upgrade: the whole pass over the twin
//   (sensor_pass.h), reported for its tool to judge, with what the twin
//   showed of the upload marker after the clearing;
// - verify's reading of the package's images: the entries counted and
//   uploaded on a blank twin, and the images that the library read and
//   checked, reported.
#pragma once

#include <optional>
#include <vector>

#include "library/session.h"
#include "upgrade/sensor_pass.h"
#include "upgrade/stop_guard.h"

namespace host
{

class TwinRehearsal final : private PassDriver
{
public:
    TwinRehearsal(Session& session, const StopGuard& stop);

    Outcome Run();

private:
    Ending Prepare();

    // On the twin the pass is only reported: the tool judges it.
    bool ReadPackage(const std::function<XnStatus()>& call, XnStatus& status) override;
    Ending BeforeFirstWrite() override;
    std::optional<Departure> Prepared() override;
    std::optional<Departure> Counted(int32_t count) override;
    std::optional<Departure> Uploaded(int32_t entry, bool skipped, const std::vector<LogLine>& lines) override;
    bool Enter(StopGuard::Phase phase) override;
    Outcome Judge(const ReadBack& back) override;

    Session& session_;
    const StopGuard& stop_;
    FileTable before_;
    const UpgradePlan plan_; // none: the twin's pass makes it
};

// The images that the configuration that applies names, as the library
// reads and checks them on a blank twin: its entries counted and uploaded,
// whether the twin is up to date or not.
Outcome ReadImagesOnTwin(Session& session);

} // namespace host
