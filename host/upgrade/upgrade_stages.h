// The stages of one pass over a sensor, in their order, and the two ways
// other than a stage's failure in which a pass that began writing ends
// early. One table each gives its name in the reports ("failed_step", the
// failure's "step") and the exit code of a real run that ends there; the
// stages' table also gives the words that say where a failure of the twin
// happened.
#pragma once

#include <optional>
#include <string>

#include "exit_codes.h"

namespace host
{

enum class UpgradeStage
{
    kPrepare, // PreUploadFiles: the upload marker, the clearing of the upgrade area
    kCount,   // CheckNumFiles: the configuration's number of entries
    kUpload,  // UploadFile of each entry
    kFinish,  // PostUploadFiles: the marker's removal
    kVerify,  // the sensor read back after its reset
};

struct UpgradeStageRow
{
    UpgradeStage stage;
    const char* name;
    // Where a failure at this stage happened, as the tool tells it of the
    // twin; the count and the upload name the configuration (and the entry)
    // after it.
    const char* where;
    ExitCode code;
};

inline constexpr UpgradeStageRow kUpgradeStages[] = {
    {UpgradeStage::kPrepare, "prepare", "while preparing the flash (upload marker, clearing the upgrade area)",
     kExitUpgradeFailed},
    {UpgradeStage::kCount, "count", "reading the number of entries (NumFiles) of", kExitUpgradeFailed},
    {UpgradeStage::kUpload, "upload", "at", kExitUpgradeFailed},
    {UpgradeStage::kFinish, "finish", "while removing the upload marker", kExitUpgradeFailed},
    {UpgradeStage::kVerify, "verify", "while reading the twin back", kExitNotVerified},
};

inline const UpgradeStageRow& StageRow(UpgradeStage stage)
{
    for (const UpgradeStageRow& row : kUpgradeStages)
        if (row.stage == stage)
            return row;
    return kUpgradeStages[0]; // unreachable: the table has every stage
}

inline const char* StageName(UpgradeStage stage)
{
    return StageRow(stage).name;
}

inline ExitCode StageExitCode(UpgradeStage stage)
{
    return StageRow(stage).code;
}

// The stage of that name in a report; none for a name that no stage has
// (an interruption's among them).
inline std::optional<UpgradeStage> StageNamed(const std::string& name)
{
    for (const UpgradeStageRow& row : kUpgradeStages)
        if (name == row.name)
            return row.stage;
    return std::nullopt;
}

// A pass that began writing and ends between its library calls, with the
// upload marker left in the flash: no stage failed.
enum class WriteInterruption
{
    kStopRequest, // stopped on request between entries
    kDeparture,   // the library did something other than the rehearsal did
};

struct WriteInterruptionRow
{
    WriteInterruption interruption;
    const char* name; // in the reports, where a failed stage's name stands
    ExitCode code;
};

inline constexpr WriteInterruptionRow kWriteInterruptions[] = {
    {WriteInterruption::kStopRequest, "stopped", kExitUpgradeFailed},
    {WriteInterruption::kDeparture, "departed", kExitUpgradeFailed},
};

inline const WriteInterruptionRow& InterruptionRow(WriteInterruption interruption)
{
    for (const WriteInterruptionRow& row : kWriteInterruptions)
        if (row.interruption == interruption)
            return row;
    return kWriteInterruptions[0]; // unreachable: the table has every interruption
}

} // namespace host
