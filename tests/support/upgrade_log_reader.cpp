#include "upgrade_log_reader.h"

#include <gtest/gtest.h>

#include <sstream>

#include "temp_dir.h"

std::vector<std::string> UpgradeLogFiles()
{
    std::vector<std::string> paths;
    for (const std::string& name : ListDir("ULog"))
        paths.push_back("ULog/" + name);
    return paths;
}

std::vector<LogLine> ReadLogLines(const std::string& path)
{
    std::vector<LogLine> lines;
    const std::string text = ReadTextFile(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << path << " ends in a partial line";
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        std::vector<std::string> fields;
        std::string::size_type start = 0;
        for (int i = 0; i < 5; ++i)
        {
            const std::string::size_type tab = line.find('\t', start);
            if (tab == std::string::npos)
                break;
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        fields.push_back(line.substr(start));
        if (fields.size() != 6)
        {
            ADD_FAILURE() << "log line without six fields: " << line;
            continue;
        }
        lines.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
    }
    return lines;
}

std::vector<std::string> LogMessages()
{
    const std::vector<std::string> files = UpgradeLogFiles();
    EXPECT_EQ(files.size(), 1u) << "expected one upgrade log";
    std::vector<std::string> messages;
    if (files.empty())
        return messages;
    for (const LogLine& line : ReadLogLines(files.back()))
        messages.push_back(line.message);
    return messages;
}

bool ContainsInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& wanted)
{
    size_t next = 0;
    for (const std::string& message : messages)
        if (next < wanted.size() && message == wanted[next])
            ++next;
    return next == wanted.size();
}
