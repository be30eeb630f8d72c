// check's own options and its run, which demo runs too.
#pragma once

#include <string>
#include <vector>

#include "command_context.h"

namespace host
{

struct CheckOptions
{
    std::vector<std::string> trustedKeys; // absolute: key files trusted for this run beside the system's
};

Outcome RunCheck(const CommandContext& context, const CheckOptions& options, CommandOutput& output);

} // namespace host
