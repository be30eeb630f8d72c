// The figures of the uploads' bar, as a terminal of any width shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "upgrade/upload_progress.h"

namespace
{

// Figures after images of these bytes were written at seconds each, the
// current one of entryBytes running for entrySeconds.
host::ProgressFigures After(const std::vector<std::pair<uint64_t, double>>& written, uint64_t entryBytes,
                            double entrySeconds, uint64_t totalBytes, uint64_t imagesAfter)
{
    host::ProgressFigures figures;
    figures.totalBytes = totalBytes;
    figures.imagesAfter = imagesAfter;
    for (const auto& [bytes, seconds] : written)
    {
        figures.pace.Written(bytes, seconds);
        figures.doneBytes += bytes;
    }
    figures.inEntry = entryBytes > 0;
    figures.entryBytes = entryBytes;
    figures.entrySeconds = entrySeconds;
    return figures;
}

} // namespace

// The figures of the bar: no estimate before an image was written, then
// one from the pace so far, and the entry's own time in its place once the
// entry has run longer than that pace gives it (no estimate that sits at
// its end); never wider than the terminal.
TEST(UploadProgress, TheBarsEstimateAndWidth)
{
    // 90% of the bytes in the first image, which took 9 s
    host::ProgressFigures first = After({}, 900000, 4, 1000000, 1);
    first.heading = "[1/3] File1 Application_5.3.45.bin";
    host::ProgressFigures later = After({{900000, 9}}, 100000, 0, 1000000, 0);
    later.heading = "[3/3] File3 Descriptors_5.3.45.bin";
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
        {"no pace yet: the time so far", first, "4.0 s so far"},
        {"no pace yet: nothing done", first, "  0%"},
        // one size measured: half of its 9 s a write, half its bytes
        {"between entries: the write and the bytes left",
         [&] {
             auto f = later;
             f.inEntry = false;
             f.imagesAfter = 1;
             return f;
         }(),
         "about 5 s left"},
        {"within the entry the bar moves by the pace", withSeconds(later, 4.8), " 95%"},
        {"the bar stops at the entry's end", withSeconds(later, 4.99), " 99%"},
        {"an entry as fast as the pace", withSeconds(later, 4.75), "about 1 s left"},
        {"an entry slower than the pace", withSeconds(later, 30), "  30 s so far"},
        {"a long upload in minutes",
         [&] {
             auto f = later;
             f.totalBytes = 100000000;
             f.inEntry = false;
             return f;
         }(),
         "about 8 min 16 s left"},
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
        EXPECT_LE(host::BytesShown(c.figures), c.figures.doneBytes + c.figures.entryBytes);
        for (size_t columns : {120u, 80u, 40u, 20u, 8u, 1u})
            EXPECT_LT(host::ProgressBarText(c.figures, columns).size(), std::max<size_t>(columns, 2)) << columns;
    }
    // a cut never splits a character
    EXPECT_EQ(host::FitToColumns("ab\xC3\xA4\xC3\xA4", 4), "ab");
    EXPECT_EQ(host::FitToColumns("ab\xC3\xA4\xC3\xA4", 5), "ab\xC3\xA4");
}

// A whole upload on a clock that the test moves: each write takes a time of
// its own and a time per byte. At each image's end the time left lies
// within a factor of 2 of the time the rest really takes, and within an
// image the bar never runs past that image's end.
TEST(UploadProgress, TheTimeLeftHoldsForAnyPaceOfWrites)
{
    struct Pace
    {
        const char* name;
        double perWrite; // seconds
        double perByte;  // seconds
        std::vector<uint64_t> images;
    };
    const std::vector<uint64_t> mixed = {40000, 8000, 60000, 4000, 20000, 1000, 30000};
    const std::vector<Pace> paces = {
        {"bytes alone", 0, 20e-6, mixed},
        {"the write's own time alone", 1.5, 0, mixed},
        {"many small images, each a slow write", 2.0, 1e-6, std::vector<uint64_t>(12, 2048)},
        {"both, a large image first", 0.8, 10e-6, {250000, 4096, 12000, 60000, 2048}},
        {"both, mixed", 0.5, 10e-6, mixed},
    };
    for (const Pace& pace : paces)
    {
        SCOPED_TRACE(pace.name);
        auto now = std::chrono::steady_clock::time_point{};
        const auto seconds = [](double s) {
            return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
        };
        const uint64_t total = std::accumulate(pace.images.begin(), pace.images.end(), uint64_t{0});
        // quiet: no line is drawn, the figures are read
        const host::CommandOutput quiet(host::OutputMode{false, true});
        host::UploadProgress progress(quiet, total, pace.images.size(), [&] { return now; });
        for (size_t i = 0; i < pace.images.size(); ++i)
        {
            SCOPED_TRACE(i);
            const uint64_t bytes = pace.images[i];
            const double takes = pace.perWrite + pace.perByte * bytes;
            progress.Begin(static_cast<int32_t>(i + 1), static_cast<int32_t>(pace.images.size()), "File", "a.bin",
                           bytes);
            for (double part : {0.25, 0.5, 0.99, 1.5})
            {
                now += seconds(takes * part / 4);
                const host::ProgressFigures figures = progress.Figures();
                EXPECT_LE(host::BytesShown(figures), figures.doneBytes + bytes);
            }
            now += seconds(takes - takes * (0.25 + 0.5 + 0.99 + 1.5) / 4);
            progress.End("uploaded");
            double truth = 0;
            for (size_t j = i + 1; j < pace.images.size(); ++j)
                truth += pace.perWrite + pace.perByte * pace.images[j];
            const double estimate = host::SecondsLeft(progress.Figures());
            if (truth == 0)
            {
                EXPECT_EQ(estimate, 0);
                continue;
            }
            EXPECT_GE(estimate, truth / 2) << "truth " << truth;
            EXPECT_LE(estimate, truth * 2) << "truth " << truth;
        }
    }
}
