// Reads the upgrade log that the library wrote below the current directory.
#pragma once

#include <string>
#include <vector>

struct LogLine
{
    std::string category;
    std::string date;
    std::string time;
    std::string sourceFile;
    std::string sourceLine;
    std::string message;
};

// Paths of the files in ULog, sorted.
std::vector<std::string> UpgradeLogFiles();
// The six fields of every line of one log file; a line that is not six
// tab-separated fields fails the calling test.
std::vector<LogLine> ReadLogLines(const std::string& path);
// The messages of the only log file in ULog.
std::vector<std::string> LogMessages();
// True when the messages hold wanted in this order (other lines between).
bool ContainsInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& wanted);
