#include "upgrade/upload_progress.h"

#include <algorithm>
#include <cstdio>

#include "platform/host_platform.h"

namespace host
{

namespace
{

constexpr size_t kBarWidth = 30;
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
// Within an entry the bar moves by the rate of the entries before it, but
// stops short of the entry's end until the entry has ended.
constexpr double kMostOfAnEntry = 0.95;

std::string Bytes(uint64_t bytes)
{
    char text[32];
    if (bytes < 1024)
        std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof(text), "%.1f KiB", bytes / 1024.0);
    else
        std::snprintf(text, sizeof(text), "%.1f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

} // namespace

namespace
{

platform::TerminalOutput TerminalOf(const CommandOutput& output)
{
    return output.ShowsText() ? platform::PrepareTerminalOutput() : platform::TerminalOutput{};
}

} // namespace

UploadProgress::UploadProgress(const CommandOutput& output, uint64_t totalBytes)
    : UploadProgress(output, totalBytes, TerminalOf(output))
{
}

UploadProgress::UploadProgress(const CommandOutput& output, uint64_t totalBytes, const platform::TerminalOutput& terminal)
    : output_(output), terminal_(terminal.terminal), clearLine_(terminal.clearLine), totalBytes_(totalBytes)
{
    if (terminal_)
        ticker_ = std::thread([this] { Tick(); });
}

UploadProgress::~UploadProgress()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable())
        ticker_.join();
    if (terminal_)
        output_.Partial(clearLine_);
}

void UploadProgress::Begin(int32_t number, int32_t count, const std::string& section, const std::string& image,
                           uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    heading_ = "[" + std::to_string(number) + "/" + std::to_string(count) + "] " + section +
               (image.empty() ? std::string() : " " + image);
    image_ = image;
    entryBytes_ = bytes;
    entryStart_ = std::chrono::steady_clock::now();
    inEntry_ = true;
    if (terminal_)
        output_.Partial(clearLine_ + Bar(entryStart_));
    else
        output_.Partial(heading_ + " ... ");
}

void UploadProgress::End(const std::string& result)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    inEntry_ = false;
    doneBytes_ += entryBytes_;
    if (entryBytes_ > 0)
    {
        timedBytes_ += entryBytes_;
        timedSeconds_ += std::chrono::duration<double>(now - entryStart_).count();
    }
    if (terminal_)
        output_.Partial(clearLine_ + heading_ + " ... " + result + "\n" + Bar(now));
    else
        output_.Line(result);
}

void UploadProgress::Tick()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_)
    {
        wake_.wait_for(lock, kRedrawEvery);
        if (!stopping_ && inEntry_)
            output_.Partial(clearLine_ + Bar(std::chrono::steady_clock::now()));
    }
}

std::string UploadProgress::Bar(std::chrono::steady_clock::time_point now) const
{
    const double rate = timedSeconds_ > 0 ? timedBytes_ / timedSeconds_ : 0; // bytes a second
    uint64_t done = doneBytes_;
    if (inEntry_ && rate > 0)
    {
        const double elapsed = std::chrono::duration<double>(now - entryStart_).count();
        done += static_cast<uint64_t>(std::min(elapsed * rate, kMostOfAnEntry * entryBytes_));
    }
    done = std::min(done, totalBytes_);
    const double fraction = totalBytes_ > 0 ? double(done) / totalBytes_ : 1.0;
    const size_t filled = static_cast<size_t>(fraction * kBarWidth);
    std::string bar = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] ";
    char percent[8];
    std::snprintf(percent, sizeof(percent), "%3d%%", static_cast<int>(fraction * 100));
    bar += percent;
    if (inEntry_)
        bar += "  " + heading_;
    bar += "  " + Bytes(done) + " of " + Bytes(totalBytes_);
    if (rate > 0 && done < totalBytes_)
        bar += "  about " + std::to_string(static_cast<long long>((totalBytes_ - done) / rate + 0.5)) + " s left";
    return bar;
}

} // namespace host
