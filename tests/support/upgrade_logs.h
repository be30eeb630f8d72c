// The upgrade logs that the library wrote below the current directory, read
// through the host's own log reader, so the tests and the tool see the same
// lines.
#pragma once

#include <string>
#include <vector>

#include "library/upgrade_log_reader.h"

using host::LogLine;

// Paths of the files in ULog, sorted.
std::vector<std::string> UpgradeLogFiles();
// The six fields of every line of one log file. The calling test fails when
// the file can't be read, a line is not six tab-separated fields, a line does
// not end in the target's line end, or the file ends in a partial line.
std::vector<LogLine> ReadLogLines(const std::string& path);
// The messages of the only log file in ULog.
std::vector<std::string> LogMessages();
// True when the messages hold wanted in this order (other lines between).
bool ContainsInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& wanted);
