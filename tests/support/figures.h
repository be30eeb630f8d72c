// The figures of the reliability tests (calls swept, faults survived, inputs
// tried): printed with the test's output and, when QU_FIGURES_FILE names a
// file, appended to it as "name<TAB>value" lines for the test command's
// summary.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

inline void ReportFigure(const std::string& name, uint64_t value)
{
    std::cout << "[ figure   ] " << name << ": " << value << std::endl;
    const char* path = std::getenv("QU_FIGURES_FILE");
    if (path == nullptr || path[0] == '\0')
        return;
    // one write on a descriptor opened for appending: test programs run side by side
    const std::string line = name + "\t" + std::to_string(value) + "\n";
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
}
