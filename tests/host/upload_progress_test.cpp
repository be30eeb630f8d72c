// The figures of the uploads' bar, as a terminal of any width shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "upgrade/upload_progress.h"

// The figures of the bar: no estimate before a rate was measured, then one
// from the bytes a second so far, and the entry's own time in its place once
// the entry has run longer than that rate gives it (no estimate that sits at
// its end); never wider than the terminal.
TEST(UploadProgress, TheBarsEstimateAndWidth)
{
    host::ProgressFigures first; // 90% of the bytes in the first image
    first.totalBytes = 1000000;
    first.inEntry = true;
    first.heading = "[1/3] File1 Application_5.3.45.bin";
    first.entryBytes = 900000;
    first.entrySeconds = 4;
    host::ProgressFigures later = first; // the first took 9 s, the last runs
    later.doneBytes = 900000;
    later.writingSeconds = 9;
    later.heading = "[3/3] File3 Descriptors_5.3.45.bin";
    later.entryBytes = 100000;
    const auto withSeconds = [](host::ProgressFigures figures, double seconds) {
        figures.entrySeconds = seconds;
        return figures;
    };
    const struct
    {
        const char* name;
        host::ProgressFigures figures;
        const char* shows; // a part of the line at 200 columns
    } cases[] = {
        {"no rate yet: the time so far", first, "4.0 s so far"},
        {"no rate yet: nothing done", first, "  0%"},
        {"between entries: the bytes left at the rate", [&] { auto f = later; f.inEntry = false; return f; }(), "about 1 s left"},
        {"within the entry the bar moves by the rate", withSeconds(later, 0.5), " 95%"},
        // 950000 bytes in 9 + 0.5 s: 50000 left take 0.5 s
        {"an entry as fast as the rate", withSeconds(later, 0.5), "about 1 s left"},
        {"an entry slower than the rate", withSeconds(later, 30), "  30 s so far"},
        {"a long upload in minutes", [&] { auto f = later; f.totalBytes = 100000000; f.inEntry = false; return f; }(),
         "about 16 min 31 s left"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string line = host::ProgressBarText(c.figures, 200);
        EXPECT_NE(line.find(c.shows), std::string::npos) << line;
        if (line.find(" so far") != std::string::npos)
        {
            EXPECT_EQ(line.find(" left"), std::string::npos) << line;
        }
        for (size_t columns : {120u, 80u, 40u, 20u, 8u, 1u})
            EXPECT_LT(host::ProgressBarText(c.figures, columns).size(), std::max<size_t>(columns, 2)) << columns;
    }
    // a cut never splits a character
    EXPECT_EQ(host::FitToColumns("ab\xC3\xA4\xC3\xA4", 4), "ab");
    EXPECT_EQ(host::FitToColumns("ab\xC3\xA4\xC3\xA4", 5), "ab\xC3\xA4");
}
