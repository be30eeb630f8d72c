// The steps of an upgrade at which a run can end once it has begun writing,
// and at which a rehearsal's child reports its failure. One table gives each
// its name in the reports ("failed_step", the failure's "step"), the words
// that say where a failure of the twin happened, and the exit code of a real
// run that ends there.
#pragma once

#include <optional>
#include <string>

#include "exit_codes.h"

namespace host
{

enum class UpgradeStep
{
    kPrepare,  // PreUploadFiles: the upload marker, the clearing of the upgrade area
    kCount,    // CheckNumFiles: the configuration's number of entries
    kUpload,   // UploadFile of one entry
    kFinish,   // PostUploadFiles: the marker's removal
    kVerify,   // the sensor read back after its reset
    kStopped,  // stopped on request between entries
    kDeparted, // the library did something other than the rehearsal did
};

struct UpgradeStepRow
{
    UpgradeStep step;
    const char* name;
    // Where a failure at this step happened, as the tool tells it of the
    // twin; the count and the upload name the configuration (and the entry)
    // after it.
    const char* where;
    ExitCode code;
};

inline constexpr UpgradeStepRow kUpgradeSteps[] = {
    {UpgradeStep::kPrepare, "prepare", "while preparing the flash (upload marker, clearing the upgrade area)",
     kExitUpgradeFailed},
    {UpgradeStep::kCount, "count", "reading the number of entries (NumFiles) of", kExitUpgradeFailed},
    {UpgradeStep::kUpload, "upload", "at", kExitUpgradeFailed},
    {UpgradeStep::kFinish, "finish", "while removing the upload marker", kExitUpgradeFailed},
    {UpgradeStep::kVerify, "verify", "while reading the twin back", kExitNotVerified},
    {UpgradeStep::kStopped, "stopped", "stopped", kExitUpgradeFailed},
    {UpgradeStep::kDeparted, "departed", "departed", kExitUpgradeFailed},
};

inline const UpgradeStepRow& StepRow(UpgradeStep step)
{
    for (const UpgradeStepRow& row : kUpgradeSteps)
        if (row.step == step)
            return row;
    return kUpgradeSteps[0]; // unreachable: the table has every step
}

inline const char* StepName(UpgradeStep step)
{
    return StepRow(step).name;
}

inline ExitCode StepExitCode(UpgradeStep step)
{
    return StepRow(step).code;
}

// The step of that name in a report; none for a name that no step has.
inline std::optional<UpgradeStep> StepNamed(const std::string& name)
{
    for (const UpgradeStepRow& row : kUpgradeSteps)
        if (name == row.name)
            return row.step;
    return std::nullopt;
}

} // namespace host
