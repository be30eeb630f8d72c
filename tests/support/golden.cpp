/*
 * Compares logged lines with a golden file in the source tree, or rewrites that file when
 * QU_UPDATE_GOLDEN is exactly "1". A rewrite returns before the comparison, so such a run accepts
 * whatever lines it was given.
 */
#include "golden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "temp_dir.h"

namespace
{

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    {
        std::string line = text.substr(start, end - start);
        // A CR before the LF is dropped, so a file checked out with CRLF line ends still matches.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    // Text after the last LF counts as a line, but a final LF adds no empty one: "a\n" gives one
    // line, "a\nb" two.
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

} // namespace

void ExpectGoldenLines(const std::vector<std::string>& lines, const std::string& name)
{
    const std::string path = std::string(QU_SOURCE_DIR) + "/tests/golden/" + name;
    const char* update = std::getenv("QU_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1")
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const std::string& line : lines)
            out << line << '\n';
        ASSERT_TRUE(out.flush()) << "could not write " << path;
        return;
    }
    ASSERT_TRUE(PathExists(path)) << path << " is missing (QU_UPDATE_GOLDEN=1 writes it)";
    const std::vector<std::string> golden = SplitLines(ReadTextFile(path));
    const auto differ = std::mismatch(lines.begin(), lines.end(), golden.begin(), golden.end());
    if (differ.first == lines.end() && differ.second == golden.end())
        return;
    const size_t at = static_cast<size_t>(differ.first - lines.begin());
    ADD_FAILURE() << "the transcript differs from " << path << " at its line " << at + 1
                  << ":\n  golden: " << (differ.second == golden.end() ? "(its end)" : "\"" + *differ.second + "\"")
                  << "\n  logged: " << (differ.first == lines.end() ? "(its end)" : "\"" + *differ.first + "\"")
                  << "\n(" << lines.size() << " lines logged, " << golden.size()
                  << " in the file; run with QU_UPDATE_GOLDEN=1 to rewrite the file when the change is meant)";
}
