// upgrade's own options and its run, which demo runs too.
#pragma once

#include <string>
#include <vector>

#include "command_context.h"

namespace host
{

struct UpgradeOptions
{
    bool yes = false;                     // write without asking
    bool dryRun = false;                  // show the plan and stop
    bool allowUnsigned = false;           // write a package that has no signature
    std::vector<std::string> trustedKeys; // absolute: key files trusted for this run beside the system's
};

// The whole order: the package locked, the upgrade rehearsed on a simulated
// twin, its plan shown, the flash write confirmed on a terminal or by yes,
// and the sensor read back before "done".
Outcome RunUpgrade(const CommandContext& context, const UpgradeOptions& options, CommandOutput& output);

} // namespace host
