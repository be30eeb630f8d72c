// Progress of the slow steps of an upgrade that a person can follow. On a
// terminal: one line redrawn in place, never wider than the terminal (its
// width read again when the window changes): for the uploads a bar weighted
// by image bytes with the current entry's image, the bytes done of the total
// and the time left, estimated from the bytes a second that this run has
// measured; for the flash's preparation the time spent in it. With TERM=dumb
// or without a terminal: plain lines, no control codes. Either way each
// finished step keeps a line of its own with its result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "command_output.h"

namespace host
{

// The pace of the engine's writes as this run measured it: each image that
// was written, its bytes against its seconds, fitted as a time per write
// (the call's own overhead: a sector's erase, the engine's round trip) and a
// time per byte, so that a run of many small images is not estimated as if
// its time were bytes alone.
class WritePace
{
public:
    void Written(uint64_t bytes, double seconds);
    bool Known() const { return writes_ > 0; }
    // What writes images of bytes in all take to write, at this pace.
    double Seconds(uint64_t bytes, uint64_t writes = 1) const;
    // The bytes of an image of bytes that seconds of its write stand for, at
    // this pace: at most its bytes.
    uint64_t BytesAfter(double seconds, uint64_t bytes) const;

private:
    void Fit();

    double writes_ = 0;
    double bytes_ = 0;
    double seconds_ = 0;
    double bytesSquared_ = 0;
    double bytesTimesSeconds_ = 0;
    double perWrite_ = 0;
    double perByte_ = 0;
};

// What one drawing of the uploads' bar shows.
struct ProgressFigures
{
    uint64_t totalBytes = 0; // of every image that the plan writes
    uint64_t doneBytes = 0;  // of the images of the entries that ended
    // the images that the plan writes after the current entry
    uint64_t imagesAfter = 0;
    WritePace pace; // of the images written so far
    bool inEntry = false;
    std::string heading;     // "[3/7] File3 Depth.bin"
    uint64_t entryBytes = 0; // the current entry's image (0: it writes none)
    double entrySeconds = 0; // how long the current entry has run
};

// The seconds that the writes left take at the measured pace: the rest of
// the current image and each image after it; negative while no image was
// written yet, or once the current one has run longer than the pace gives
// it (a slower image: the estimate would sit at its end).
double SecondsLeft(const ProgressFigures& figures);
// The bytes written so far as the bar shows them: those of the entries that
// ended, and within an image what the pace gives its time, capped at the
// image's end.
uint64_t BytesShown(const ProgressFigures& figures);

// The bar's line for figures, at most columns - 1 wide: the bar, the
// percentage, the current entry, the bytes and the time, the bytes and then
// the bar given up first where the terminal is narrow. The time left is
// SecondsLeft when known; else, within an entry, the time it has run.
std::string ProgressBarText(const ProgressFigures& figures, size_t columns);

// text cut to at most columns - 1 bytes (never inside a UTF-8 sequence), so
// that it never reaches the terminal's last column, where a console wraps.
std::string FitToColumns(const std::string& text, size_t columns);

// One line of the terminal redrawn in place, several times a second, with
// the text that text gives; nothing of it off a terminal. One at a time.
class RedrawnLine
{
public:
    using Text = std::function<std::string(std::chrono::steady_clock::time_point now, size_t columns)>;

    RedrawnLine(const CommandOutput& output, Text text);
    ~RedrawnLine();
    RedrawnLine(const RedrawnLine&) = delete;
    RedrawnLine& operator=(const RedrawnLine&) = delete;

    bool OnTerminal() const { return terminal_; }
    // Under the line's lock: change runs, what it returns (whole lines, or
    // the start of one off a terminal) is written, and the line redrawn
    // below it.
    void Change(const std::function<std::string()>& change);
    // The last change: kept is written in the line's place, and the line is
    // redrawn no more.
    void Finish(const std::string& kept);

private:
    void Tick();
    std::string Drawn(std::chrono::steady_clock::time_point now); // under mutex_

    const CommandOutput& output_;
    const Text text_;
    bool terminal_ = false;
    std::string clearLine_; // back to the line's start, blanked
    size_t columns_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    std::thread ticker_;
};

// The uploads, entry by entry.
class UploadProgress
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // totalBytes and images: the bytes and the number of the images that the
    // plan writes; clock: the time, which a test gives.
    UploadProgress(const CommandOutput& output, uint64_t totalBytes, uint64_t images,
                   Clock clock = std::chrono::steady_clock::now);

    // An entry begins: "[3/7] File3 Depth.bin" and the bytes that its image
    // weighs (0 for an entry that the plan does not write).
    void Begin(int32_t number, int32_t count, const std::string& section, const std::string& image, uint64_t bytes);
    // The entry ended: its line is kept with the result ("uploaded",
    // "skipped (Dummy)", "failed").
    void End(const std::string& result);
    // The figures as the bar would show them now.
    ProgressFigures Figures() const;

private:
    ProgressFigures FiguresAt(std::chrono::steady_clock::time_point now) const;
    std::string Text(std::chrono::steady_clock::time_point now, size_t columns) const; // under the line's lock

    const Clock clock_;
    ProgressFigures figures_;
    std::chrono::steady_clock::time_point entryStart_;
    // last: its ticker ends before the figures go
    RedrawnLine line_;
};

// A step that the tool can only wait for (the flash's preparation): its
// label with the time spent so far, ticking on a terminal; its result and
// the time it took once it ended.
class TimedStep
{
public:
    TimedStep(const CommandOutput& output, const std::string& label);
    // "done (18 s)"
    void End(const std::string& result);

private:
    const std::string label_;
    const std::chrono::steady_clock::time_point start_;
    RedrawnLine line_;
};

} // namespace host
