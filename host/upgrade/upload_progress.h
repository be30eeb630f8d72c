// Progress of the uploads that a person can follow. On a terminal: a bar
// weighted by image bytes with the current entry's image, the bytes done of
// the total, and an estimate of the time left once an entry has been timed,
// redrawn while a long entry runs. Without a terminal: plain lines, no
// control codes. Either way each finished entry keeps a line of its own
// with its image, or with why it was skipped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "command_output.h"
#include "platform/host_platform.h"

namespace host
{

class UploadProgress
{
public:
    // totalBytes: the bytes of every image that the plan writes.
    UploadProgress(const CommandOutput& output, uint64_t totalBytes);
    ~UploadProgress();
    UploadProgress(const UploadProgress&) = delete;
    UploadProgress& operator=(const UploadProgress&) = delete;

    // An entry begins: "[3/7] File3 Depth.bin" and the bytes that its image
    // weighs (0 for an entry that the plan does not write).
    void Begin(int32_t number, int32_t count, const std::string& section, const std::string& image, uint64_t bytes);
    // The entry ended: its line is kept with the result ("uploaded",
    // "skipped (Dummy)", "failed").
    void End(const std::string& result);

private:
    UploadProgress(const CommandOutput& output, uint64_t totalBytes, const platform::TerminalOutput& terminal);
    void Tick();
    std::string Bar(std::chrono::steady_clock::time_point now) const; // under mutex_

    const CommandOutput& output_;
    const bool terminal_;
    const std::string clearLine_; // back to the line's start, blanked
    const uint64_t totalBytes_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread ticker_;
    bool stopping_ = false;
    bool inEntry_ = false;
    std::string heading_;
    std::string image_;
    uint64_t entryBytes_ = 0;
    uint64_t doneBytes_ = 0;
    uint64_t timedBytes_ = 0;
    double timedSeconds_ = 0;
    std::chrono::steady_clock::time_point entryStart_;
};

} // namespace host
