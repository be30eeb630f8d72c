// The figures of the reliability tests (calls swept, faults survived, inputs
// tried): printed with the test's output and, when QU_FIGURES_FILE names a
// file, appended to it as "name<TAB>value" lines for the test command's
// summary.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "test_platform.h"

inline void ReportFigure(const std::string& name, uint64_t value)
{
    std::cout << "[ figure   ] " << name << ": " << value << std::endl;
    const char* path = std::getenv("QU_FIGURES_FILE");
    if (path == nullptr || path[0] == '\0')
        return;
    AppendToFile(path, name + "\t" + std::to_string(value) + "\n");
}
