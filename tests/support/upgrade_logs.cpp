/*
 * Finds the upgrade logs below the current directory and gives their lines to tests, checking the
 * form of the file on the way. LogMessages picks the log and reads it through ReadLogLines, and
 * ContainsInOrder then judges the messages. Faults in form are reported as test failures, and the
 * lines are still returned.
 */
#include "upgrade_logs.h"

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

namespace
{

// Matches don't overlap, and part must not be empty, as the search moves on by its length.
size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

} // namespace

std::vector<LogLine> ReadLogLines(const std::string& path)
{
    std::vector<LogLine> lines;
    EXPECT_TRUE(host::ReadUpgradeLog(path, lines)) << path << " could not be read as a log";
    // The host's reader takes either line end and a last line without one;
    // the library writes its target's line end after every line.
    const std::string text = ReadTextFile(path);
    const std::string end = kTextLineEnd;
    const size_t crlf = Occurrences(text, "\r\n");
    // On a CR LF target the two counts must agree: "a\r\nb\n" has one CR LF but two LFs and fails.
    // On an LF target one CR LF is enough to fail.
    EXPECT_EQ(crlf, end == "\r\n" ? Occurrences(text, "\n") : 0)
        << path << " has a line not ended by the target's line end (" << end.size() << " byte(s))";
    EXPECT_TRUE(text.empty() || text.back() == '\n')
        << path << " ends in a partial line at byte " << text.size() << ": "
        << text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    for (const LogLine& line : lines)
        EXPECT_FALSE(line.category.empty()) << "log line without six fields: " << line.message;
    return lines;
}

std::vector<std::string> LogMessages()
{
    const std::vector<std::string> files = UpgradeLogFiles();
    EXPECT_EQ(files.size(), 1u) << "expected one upgrade log";
    std::vector<std::string> messages;
    if (files.empty())
        return messages;
    // With several logs the check above has failed the test, and the last in the list is read.
    for (const LogLine& line : ReadLogLines(files.back()))
        messages.push_back(line.message);
    return messages;
}

// One pass is enough, since taking the earliest match leaves the most messages for the rest. A
// message serves one wanted entry, so {a, a} needs two; an empty wanted list gives true.
bool ContainsInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& wanted)
{
    size_t next = 0;
    for (const std::string& message : messages)
        if (next < wanted.size() && message == wanted[next])
            ++next;
    return next == wanted.size();
}
