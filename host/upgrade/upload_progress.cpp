#include "upgrade/upload_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host_platform.h"

namespace host
{

namespace
{

constexpr size_t kBarWidth = 30;
// Narrower than this, the bar is no help: the line shows the figures alone.
constexpr size_t kNarrowestBar = 10;
// "[" and "] " around the bar's cells
constexpr size_t kBarFrame = 3;
// A terminal that does not tell its width is taken to be this wide.
constexpr size_t kDefaultColumns = 80;
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
// With one size of image measured, the time per write and the time per
// byte can't be told apart: each is taken for half of it.
constexpr double kOverheadOfOneSize = 0.5;
// Sizes closer than this (relative to their squares) count as one size.
constexpr double kSameSizes = 1e-9;
constexpr const char* kDumbTerminal = "dumb";
constexpr const char* kGap = "  ";
// Below this many seconds a span shows its tenths.
constexpr double kTenthsBelow = 10;
constexpr long kSecondsAMinute = 60;

std::string Bytes(uint64_t bytes)
{
    char text[32];
    if (bytes < 1024)
        std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof(text), "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    else
        std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// A time span as a person reads it: "0.4 s", "18 s", "2 min 05 s".
std::string Duration(double seconds)
{
    char text[32];
    if (seconds < kTenthsBelow)
        std::snprintf(text, sizeof(text), "%.1f s", seconds);
    else if (seconds < kSecondsAMinute)
        std::snprintf(text, sizeof(text), "%d s", static_cast<int>(seconds));
    else
        std::snprintf(text, sizeof(text), "%ld min %02ld s", static_cast<long>(seconds) / kSecondsAMinute,
                      static_cast<long>(seconds) % kSecondsAMinute);
    return text;
}

// The time left in whole seconds, at least one: an estimate shows no tenths.
std::string TimeLeft(double seconds)
{
    const long whole = std::max(1L, static_cast<long>(std::ceil(seconds)));
    char text[32];
    if (whole < kSecondsAMinute)
        std::snprintf(text, sizeof(text), "%ld s", whole);
    else
        std::snprintf(text, sizeof(text), "%ld min %02ld s", whole / kSecondsAMinute, whole % kSecondsAMinute);
    return text;
}

// A terminal that takes the control codes that redraw a line: standard
// output on one, and TERM not "dumb" (a dumb terminal, an editor's shell
// buffer, shows them as they are).
platform::TerminalOutput TerminalOf(const CommandOutput& output)
{
    if (!output.ShowsText())
        return {};
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, kDumbTerminal) == 0)
        return {};
    return platform::PrepareTerminalOutput();
}

ProgressFigures WithTotal(uint64_t totalBytes, uint64_t images)
{
    ProgressFigures figures;
    figures.totalBytes = totalBytes;
    figures.imagesAfter = images;
    return figures;
}

} // namespace

std::string FitToColumns(const std::string& text, size_t columns)
{
    const size_t most = columns > 1 ? columns - 1 : 1;
    if (text.size() <= most)
        return text;
    size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

void WritePace::Written(uint64_t bytes, double seconds)
{
    const double b = static_cast<double>(bytes);
    writes_ += 1;
    bytes_ += b;
    seconds_ += seconds;
    bytesSquared_ += b * b;
    bytesTimesSeconds_ += b * seconds;
    Fit();
}

void WritePace::Fit()
{
    // least squares of seconds = perWrite + perByte * bytes over the images
    // written; neither pace below 0
    const double spread = writes_ * bytesSquared_ - bytes_ * bytes_;
    if (writes_ < 2 || spread <= kSameSizes * writes_ * bytesSquared_)
    {
        perWrite_ = (bytes_ > 0 ? kOverheadOfOneSize : 1) * seconds_ / writes_;
        perByte_ = bytes_ > 0 ? (1 - kOverheadOfOneSize) * seconds_ / bytes_ : 0;
        return;
    }
    perByte_ = (writes_ * bytesTimesSeconds_ - bytes_ * seconds_) / spread;
    perWrite_ = (seconds_ - perByte_ * bytes_) / writes_;
    if (perByte_ < 0)
    {
        perByte_ = 0;
        perWrite_ = seconds_ / writes_;
    }
    else if (perWrite_ < 0)
    {
        perWrite_ = 0;
        perByte_ = seconds_ / bytes_;
    }
}

double WritePace::Seconds(uint64_t bytes, uint64_t writes) const
{
    return perWrite_ * static_cast<double>(writes) + perByte_ * static_cast<double>(bytes);
}

uint64_t WritePace::BytesAfter(double seconds, uint64_t bytes) const
{
    if (!Known())
        return 0;
    if (perByte_ <= 0)
        return seconds >= perWrite_ ? bytes : 0;
    const double written = (seconds - perWrite_) / perByte_;
    return written <= 0 ? 0 : std::min(bytes, static_cast<uint64_t>(written));
}

double SecondsLeft(const ProgressFigures& figures)
{
    if (!figures.pace.Known())
        return -1;
    double left = 0;
    if (figures.inEntry && figures.entryBytes > 0)
    {
        const double current = figures.pace.Seconds(figures.entryBytes);
        if (figures.entrySeconds >= current)
            return -1;
        left += current - figures.entrySeconds;
    }
    const uint64_t current = figures.inEntry ? figures.entryBytes : 0;
    const uint64_t after =
        figures.totalBytes > figures.doneBytes + current ? figures.totalBytes - figures.doneBytes - current : 0;
    // the images after this one: a write each, and their bytes
    return left + figures.pace.Seconds(after, figures.imagesAfter);
}

uint64_t BytesShown(const ProgressFigures& figures)
{
    uint64_t done = figures.doneBytes;
    if (figures.inEntry)
        done += figures.pace.BytesAfter(figures.entrySeconds, figures.entryBytes);
    return std::min(done, figures.totalBytes);
}

std::string ProgressBarText(const ProgressFigures& figures, size_t columns)
{
    const uint64_t total = figures.totalBytes;
    const uint64_t done = BytesShown(figures);
    const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    const double left = SecondsLeft(figures);

    char percent[8];
    std::snprintf(percent, sizeof(percent), "%3d%%", static_cast<int>(fraction * 100));
    const std::string heading = figures.inEntry ? kGap + figures.heading : std::string();
    const std::string bytes = kGap + Bytes(done) + " of " + Bytes(total);
    std::string time;
    if (left >= 0 && done < total)
        time = kGap + std::string("about ") + TimeLeft(left) + " left";
    else if (figures.inEntry)
        time = kGap + Duration(figures.entrySeconds) + " so far";

    const size_t room = columns > 1 ? columns - 1 : 1;
    const auto bar = [&](size_t width) {
        const size_t filled = static_cast<size_t>(fraction * static_cast<double>(width));
        return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    };
    // the entry's own line names it once it ended: on a narrow terminal the
    // bytes go first, then the entry
    for (const std::string& figuresText : {percent + heading + bytes + time, percent + heading + time, percent + time})
    {
        if (figuresText.size() + kBarFrame + kNarrowestBar <= room)
            return bar(std::min(kBarWidth, room - kBarFrame - figuresText.size())) + figuresText;
    }
    return FitToColumns(percent + time, columns);
}

RedrawnLine::RedrawnLine(const CommandOutput& output, Text text) : output_(output), text_(std::move(text))
{
    const platform::TerminalOutput terminal = TerminalOf(output);
    terminal_ = terminal.terminal;
    clearLine_ = terminal.clearLine;
    if (!terminal_)
        return;
    // the ticker first: it takes the signal of a resized window, which the
    // thread that calls the library is kept from
    ticker_ = std::thread([this] { Tick(); });
    platform::WatchOutputColumns(true);
}

RedrawnLine::~RedrawnLine()
{
    Finish("");
}

void RedrawnLine::Change(const std::function<std::string()>& change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string kept = change();
    if (finished_)
        return;
    if (terminal_)
        output_.Partial(clearLine_ + kept + Drawn(std::chrono::steady_clock::now()));
    else
        output_.Partial(kept);
}

void RedrawnLine::Finish(const std::string& kept)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_)
            return;
        finished_ = true;
        output_.Partial(terminal_ ? clearLine_ + kept : kept);
    }
    wake_.notify_all();
    if (ticker_.joinable())
        ticker_.join();
    if (terminal_)
        platform::WatchOutputColumns(false);
}

void RedrawnLine::Tick()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_)
    {
        wake_.wait_for(lock, kRedrawEvery);
        if (!finished_)
            output_.Partial(clearLine_ + Drawn(std::chrono::steady_clock::now()));
    }
}

std::string RedrawnLine::Drawn(std::chrono::steady_clock::time_point now)
{
    if (platform::OutputColumnsChanged() || columns_ == 0)
    {
        const int columns = platform::OutputColumns();
        columns_ = columns > 0 ? static_cast<size_t>(columns) : kDefaultColumns;
    }
    return FitToColumns(text_(now, columns_), columns_);
}

UploadProgress::UploadProgress(const CommandOutput& output, uint64_t totalBytes, uint64_t images, Clock clock)
    : clock_(std::move(clock)), figures_(WithTotal(totalBytes, images)),
      line_(output, [this](std::chrono::steady_clock::time_point now, size_t columns) { return Text(now, columns); })
{
}

void UploadProgress::Begin(int32_t number, int32_t count, const std::string& section, const std::string& image,
                           uint64_t bytes)
{
    line_.Change([&] {
        figures_.heading = "[" + std::to_string(number) + "/" + std::to_string(count) + "] " + section +
                           (image.empty() ? std::string() : " " + image);
        figures_.entryBytes = bytes;
        figures_.inEntry = true;
        if (bytes > 0 && figures_.imagesAfter > 0)
            --figures_.imagesAfter;
        entryStart_ = clock_();
        return line_.OnTerminal() ? std::string() : figures_.heading + " ... ";
    });
}

void UploadProgress::End(const std::string& result)
{
    line_.Change([&] {
        const double seconds = std::chrono::duration<double>(clock_() - entryStart_).count();
        figures_.inEntry = false;
        figures_.doneBytes += figures_.entryBytes;
        if (figures_.entryBytes > 0)
            figures_.pace.Written(figures_.entryBytes, seconds);
        return line_.OnTerminal() ? figures_.heading + " ... " + result + "\n" : result + "\n";
    });
}

ProgressFigures UploadProgress::FiguresAt(std::chrono::steady_clock::time_point now) const
{
    ProgressFigures figures = figures_;
    figures.entrySeconds = figures.inEntry ? std::chrono::duration<double>(now - entryStart_).count() : 0;
    return figures;
}

ProgressFigures UploadProgress::Figures() const
{
    return FiguresAt(clock_());
}

std::string UploadProgress::Text(std::chrono::steady_clock::time_point, size_t columns) const
{
    // the line's ticker passes the steady clock's time; the bar keeps to its own clock
    return ProgressBarText(FiguresAt(clock_()), columns);
}

TimedStep::TimedStep(const CommandOutput& output, const std::string& label)
    : label_(label), start_(std::chrono::steady_clock::now()),
      line_(output, [this](std::chrono::steady_clock::time_point now, size_t columns) {
          // on a narrow terminal the label gives way, the time stays in view
          const std::string spent = " ... " + Duration(std::chrono::duration<double>(now - start_).count());
          const size_t room = columns > 1 ? columns - 1 : 1;
          return FitToColumns(label_, room > spent.size() ? room - spent.size() + 1 : 1) + spent;
      })
{
    line_.Change([&] { return line_.OnTerminal() ? std::string() : label_ + " ... "; });
}

void TimedStep::End(const std::string& result)
{
    const std::string took =
        result + " (" + Duration(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()) +
        ")\n";
    line_.Finish(line_.OnTerminal() ? label_ + " ... " + took : took);
}

} // namespace host
