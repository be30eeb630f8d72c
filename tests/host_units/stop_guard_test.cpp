// Ctrl-C at the upgrade's question, asked in this process on pipes: a stop
// request in a moment that a terminal only hits now and then is made to
// come there every time.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "test_platform.h"
#include "upgrade/stop_guard.h"

namespace
{

constexpr const char* kQuestion = "Upgrade the sensor? This rewrites its flash. [y/N] ";

} // namespace

// A request that comes while the question is being shown (its write waits
// on a full pipe, as on a terminal that is slow to take it), or that runs on
// another thread while the answer is awaited, is the question's: the
// question ends as no answer, with its line ended, and nothing says that the
// run goes on to its next step; the read gives up although no signal ended
// it.
TEST(StopGuard, AStopWhileTheQuestionIsShownOrOnAnotherThreadEndsTheQuestion)
{
    const struct
    {
        const char* name;
        bool errorFull;   // the question's write waits until the pipe is read
        bool otherThread; // the asking thread takes no signal: another runs the handler
    } cases[] = {
        {"while the question is written", true, false},
        {"on another thread, while the answer is awaited", false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        PipedStreams streams;
        if (!PipeStandardStreams(streams, c.errorFull))
            GTEST_SKIP() << "needs this process's standard streams on pipes and a signal aimed at a thread, which "
                            "Windows has no form of";
        // a question that is never given up ends the test program, and its test fails
        ArmHangGuard(120);
        const host::StopGuard stop;
        std::atomic<long> asker{-1};
        bool answered = true;
        std::string line;
        std::thread asking([&] {
            if (c.otherThread)
                KeepStopRequestsFromThisThread();
            asker = CurrentThreadId();
            answered = stop.Ask(kQuestion, line);
        });
        while (asker.load() == -1 || !ThreadSleeps(asker.load()))
            std::this_thread::yield();
        EXPECT_TRUE(InterruptThread(c.otherThread ? CurrentThreadId() : asker.load()));
        EmptyErrorPipe(streams);
        asking.join();
        ArmHangGuard(0);
        const std::string shown = RestoreStandardStreams(streams);
        EXPECT_FALSE(answered);
        EXPECT_TRUE(stop.Requested());
        EXPECT_EQ(shown, std::string(kQuestion) + "\n");
    }
}
