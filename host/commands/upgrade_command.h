// upgrade's run, which demo runs too. Its own options (UpgradeOptions) are
// the run's, in upgrade/upgrade_run.h; upgrade_command.cpp declares them on
// the command line.
#pragma once

#include "command_context.h"
#include "upgrade/upgrade_run.h"

namespace host
{

// The whole order: the package locked, the upgrade rehearsed on a simulated
// twin, its plan shown, the flash write confirmed on a terminal or by yes,
// and the sensor read back before "done".
Outcome RunUpgrade(const CommandContext& context, const UpgradeOptions& options, CommandOutput& output);

} // namespace host
