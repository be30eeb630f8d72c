/*
 * Finds the library's logs in ULog and splits each line into its fields, failing the calling test
 * on a malformed line instead of throwing. LogMessages builds on UpgradeLogFiles and ReadLogLines,
 * and ContainsInOrder checks the messages it returns. Malformed lines are reported and left out of
 * the result.
 */
#include "upgrade_log_reader.h"

#include <gtest/gtest.h>


#include "temp_dir.h"
#include "test_platform.h"

std::vector<std::string> UpgradeLogFiles()
{
    std::vector<std::string> paths;
    // the library's logs, not the tool's run record beside them
    for (const std::string& name : ListDir("ULog"))
        if (name.rfind("quarvel_log_", 0) == 0)
            paths.push_back("ULog/" + name);
    return paths;
}

std::vector<LogLine> ReadLogLines(const std::string& path)
{
    std::vector<LogLine> lines;
    const std::string text = ReadTextFile(path);
    const std::string end = kTextLineEnd;
    std::string::size_type start = 0;
    for (std::string::size_type next; (next = text.find('\n', start)) != std::string::npos; start = next + 1)
    {
        std::string line = text.substr(start, next + 1 - start);
        // The length is checked first, as the subtraction would wrap around on a line shorter than
        // the line end.
        if (line.size() < end.size() || line.compare(line.size() - end.size(), end.size(), end) != 0)
        {
            ADD_FAILURE() << "log line not ended by the target's line end: " << line;
            continue;
        }
        line.erase(line.size() - end.size());
        std::vector<std::string> fields;
        // This start is a position within line and hides the outer one, which must keep its place
        // in text.
        std::string::size_type start = 0;
        // Only the first five tabs split, so a tab inside the message stays part of the sixth
        // field.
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
    // start stands just behind the last line feed, which is the end of the text unless a partial
    // line follows.
    EXPECT_EQ(start, text.size()) << path << " ends in a partial line";
    return lines;
}

std::vector<std::string> LogMessages()
{
    const std::vector<std::string> files = UpgradeLogFiles();
    EXPECT_EQ(files.size(), 1u) << "expected one upgrade log";
    std::vector<std::string> messages;
    // The check above doesn't stop the test, so back() must be kept from an empty list.
    if (files.empty())
        return messages;
    for (const LogLine& line : ReadLogLines(files.back()))
        messages.push_back(line.message);
    return messages;
}

bool ContainsInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& wanted)
{
    // Each message satisfies at most one wanted entry, so a text wanted twice must occur twice. An
    // empty wanted is true.
    size_t next = 0;
    for (const std::string& message : messages)
        if (next < wanted.size() && message == wanted[next])
            ++next;
    return next == wanted.size();
}
