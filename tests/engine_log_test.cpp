// Switching OpenNI's log on and off. OpenNI's log calls and its directory
// query are interposed by this program (it exports its own definitions,
// which the loaded library binds to), so that each call is counted and any
// one of them can be made to fail.
#include <XnLog.h>
#include <XnOS.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "loaded_library.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "upgrade_logs.h"

namespace
{
// Each interposed call by name: how often it was made, and the status it
// returns in place of OpenNI's (XN_STATUS_OK: OpenNI answers).
struct Interposed
{
    // Counts calls whether forced or passed on. Reading a name that was never called through
    // operator[] gives 0.
    std::map<std::string, int> calls;
    // An entry stays in force for each later call of that name until interposed is reset, so one
    // assignment can fail repeated calls.
    std::map<std::string, XnStatus> failures;

    XnStatus Failure(const char* name)
    {
        // Counted before the lookup, so a call that is made to fail counts too.
        ++calls[name];
        const auto failure = failures.find(name);
        return failure != failures.end() ? failure->second : XN_STATUS_OK;
    }
} interposed;

template <typename Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(NextDefinition(name));
}

// The definition that stands for OpenNI's: the forced status, or OpenNI's call.
#define QU_INTERPOSE(name, parameters, arguments)                     \
    extern "C" XnStatus name parameters                               \
    {                                                                 \
        static const auto next = Next<XnStatus(*) parameters>(#name); \
        const XnStatus failure = interposed.Failure(#name);           \
        return failure != XN_STATUS_OK ? failure : next arguments;    \
    }
} // namespace

#if QU_TEST_INTERPOSITION
QU_INTERPOSE(xnLogInitSystem, (), ())
QU_INTERPOSE(xnLogSetConsoleOutput, (XnBool consoleOutput), (consoleOutput))
QU_INTERPOSE(xnLogSetFileOutput, (XnBool fileOutput), (fileOutput))
QU_INTERPOSE(xnLogSetMaskState, (const XnChar* mask, XnBool enabled), (mask, enabled))
QU_INTERPOSE(xnLogSetSeverityFilter, (XnLogSeverity severity), (severity))
QU_INTERPOSE(xnLogClose, (), ())
QU_INTERPOSE(xnOSDoesDirecotyExist, (const XnChar* name, XnBool* exists), (name, exists))
#endif

class EngineLog : public TempDirTest
{
protected:
    // interposed is global, so forced failures and counts would otherwise carry over into the next
    // test.
    void TearDown() override
    {
        interposed = {};
        TempDirTest::TearDown();
    }

    // The lines of InitXnLogger called calls times and one ShutdownLogger.
    std::vector<std::string> EngineLogLines(int calls = 1)
    {
        LoadedLibrary library;
        // Must come before InitXnLogger, whose lines are written only while an upgrade log is
        // open.
        library->InitLogger(nullptr);
        for (int i = 0; i < calls; ++i)
            library->InitXnLogger();
        library->ShutdownLogger();
        std::vector<std::string> messages = LogMessages();
        // Drops the six banner lines that InitLogger writes; at least six messages must be present
        // for this range to be valid.
        return std::vector<std::string>(messages.begin() + 6, messages.end());
    }
};

TEST_F(EngineLog, StepsAndTheirStatuses)
{
    SKIP_WITHOUT_INTERPOSITION();
    const std::string ok = std::string(" : ") + xnGetStatusString(XN_STATUS_OK);
    const XnStatus failure = XN_STATUS_OS_FILE_OPEN_FAILED;
    const std::string failed = ": " + std::to_string(failure) + " : " + xnGetStatusString(failure);
    const std::string okStatus = ": 0" + ok;
    const auto steps = [&](const std::string& failing) {
        // At most one step matches failing; with an empty string none does and all five lines end
        // in okStatus, as in "xnLogSetFileOutput(1): status: 0 : " and the OK text.
        const auto status = [&](const char* name) { return failing == name ? failed : okStatus; };
        return std::vector<std::string>{"xnLogInitSystem : status" + status("xnLogInitSystem"),
                                        "xnLogSetConsoleOutput(0): status" + status("xnLogSetConsoleOutput"),
                                        "xnLogSetFileOutput(1): status" + status("xnLogSetFileOutput"),
                                        "Enabling mask : ALL : status" + status("xnLogSetMaskState"),
                                        "setting severity : 0 : status" + status("xnLogSetSeverityFilter")};
    };
    // every step runs and is written whichever fails
    for (const std::string failing : {"", "xnLogInitSystem", "xnLogSetConsoleOutput", "xnLogSetFileOutput",
                                      "xnLogSetMaskState", "xnLogSetSeverityFilter"})
    {
        SCOPED_TRACE(failing.empty() ? "all succeed" : failing + " fails");
        // Clears the failure forced in the previous pass, so that a single step fails at a time.
        interposed = {};
        if (!failing.empty())
            interposed.failures[failing] = failure;
        std::vector<std::string> wanted = {"Initializing XN Logger.."};
        const std::vector<std::string> stepLines = steps(failing);
        wanted.insert(wanted.end(), stepLines.begin(), stepLines.end());
        // One failed step is enough to change the finishing line, although the steps after it
        // still run.
        wanted.push_back(failing.empty() ? "Succesfully finished initializing XN Logger."
                                         : "Initializing XN Logger completed with some errors.");
        wanted.push_back("Closing XN log..");
        wanted.push_back("XN Log close result: 0");
        EXPECT_EQ(EngineLogLines(), wanted);
        // The next pass must read only its own log. The check above is an EXPECT, so this runs
        // after a mismatch too.
        std::filesystem::remove_all("ULog");
    }
}

TEST_F(EngineLog, CloseStatusIsANumberOnly)
{
    SKIP_WITHOUT_INTERPOSITION();
    const XnStatus failure = XN_STATUS_OS_FILE_OPEN_FAILED;
    interposed.failures["xnLogClose"] = failure;
    const std::vector<std::string> lines = EngineLogLines(0);
    EXPECT_EQ(lines, (std::vector<std::string>{"Closing XN log..", "XN Log close result: " + std::to_string(failure)}));
    EXPECT_EQ(interposed.calls["xnLogClose"], 1) << "closed without an InitXnLogger before";
}

TEST_F(EngineLog, ASecondInitXnLoggerMakesEveryCallAgain)
{
    SKIP_WITHOUT_INTERPOSITION();
    const std::vector<std::string> lines = EngineLogLines(2);
    // Each InitXnLogger writes 7 lines: the opening one, five steps and the finishing one. Two
    // calls and the two closing lines make 16. The ASSERT guards the iterator arithmetic below.
    ASSERT_EQ(lines.size(), 2 * 7u + 2);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
              std::vector<std::string>(lines.begin() + 7, lines.begin() + 14));
    for (const char* name : {"xnLogInitSystem", "xnLogSetConsoleOutput", "xnLogSetFileOutput", "xnLogSetMaskState",
                             "xnLogSetSeverityFilter"})
        EXPECT_EQ(interposed.calls[name], 2) << name;
}

TEST_F(EngineLog, WithoutAnUpgradeLogNothingIsWritten)
{
    // Forces and counts nothing, so it needs no interposition.
    LoadedLibrary library;
    library->InitXnLogger();
    library->ShutdownLogger();
    EXPECT_FALSE(PathExists("ULog"));
}

TEST_F(EngineLog, FailedDirectoryQueryOpensNoLog)
{
    SKIP_WITHOUT_INTERPOSITION();
    interposed.failures["xnOSDoesDirecotyExist"] = XN_STATUS_OS_FILE_NOT_FOUND;
    LoadedLibrary library;
    library->InitLogger(nullptr);
    EXPECT_FALSE(PathExists("ULog"));
    // The library still answers calls after the log could not be opened.
    EXPECT_EQ(library->IsUpToDate(), 1);
}

TEST_F(EngineLog, FailedDirectoryQueryKeepsAnOpenLog)
{
    SKIP_WITHOUT_INTERPOSITION();
    LoadedLibrary library;
    library->InitLogger("first");
    // Set only after the first InitLogger, which needs a working query to open the log.
    interposed.failures["xnOSDoesDirecotyExist"] = XN_STATUS_OS_FILE_NOT_FOUND;
    library->InitLogger("second");
    const std::vector<std::string> messages = LogMessages();
    ASSERT_EQ(messages.size(), 12u) << "the open log receives the second banner";
    // Two banners of six lines give 12 messages; index 10 is 6 + 4, the fifth line of the second
    // banner.
    EXPECT_EQ(messages[10], "*Serial num: second*");
}
