// Switching OpenNI's log on and off. One OpenNI call is interposed by this
// program (it exports its own definition, which the loaded library binds to)
// so that a failure of that one call can be shown.
#include <XnLog.h>
#include <XnOS.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "loaded_library.h"
#include "temp_dir.h"
#include "upgrade_log_reader.h"

namespace
{
XnStatus fileOutputFailure = XN_STATUS_OK;
XnStatus directoryQueryFailure = XN_STATUS_OK;

template <typename Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" XnStatus xnLogSetFileOutput(XnBool fileOutput)
{
    if (fileOutputFailure != XN_STATUS_OK)
        return fileOutputFailure;
    return Next<XnStatus (*)(XnBool)>("xnLogSetFileOutput")(fileOutput);
}

extern "C" XnStatus xnOSDoesDirecotyExist(const XnChar* name, XnBool* exists)
{
    if (directoryQueryFailure != XN_STATUS_OK)
        return directoryQueryFailure;
    return Next<XnStatus (*)(const XnChar*, XnBool*)>("xnOSDoesDirecotyExist")(name, exists);
}

class EngineLog : public TempDirTest
{
protected:
    void TearDown() override
    {
        fileOutputFailure = XN_STATUS_OK;
        directoryQueryFailure = XN_STATUS_OK;
        TempDirTest::TearDown();
    }

    std::vector<std::string> InitXnLoggerLines()
    {
        LoadedLibrary library;
        library->InitLogger(nullptr);
        library->InitXnLogger();
        library->ShutdownLogger();
        std::vector<std::string> messages = LogMessages();
        return std::vector<std::string>(messages.begin() + 6, messages.end());
    }
};

TEST_F(EngineLog, StepsAndTheirStatuses)
{
    const std::string ok = std::string(" : ") + xnGetStatusString(XN_STATUS_OK);
    const XnStatus failure = XN_STATUS_OS_FILE_OPEN_FAILED;
    const std::string failed = ": " + std::to_string(failure) + " : " + xnGetStatusString(failure);
    const struct
    {
        const char* name;
        XnStatus failure;
        std::string fileOutputLine;
        std::string lastLine;
    } cases[] = {
        {"all succeed", XN_STATUS_OK, "xnLogSetFileOutput(1): status: 0" + ok,
         "Succesfully finished initializing XN Logger."},
        {"file output fails", failure, "xnLogSetFileOutput(1): status" + failed,
         "Initializing XN Logger completed with some errors."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fileOutputFailure = c.failure;
        const std::vector<std::string> lines = InitXnLoggerLines();
        ASSERT_EQ(lines.size(), 9u);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
                  (std::vector<std::string>{"Initializing XN Logger..", "xnLogInitSystem : status: 0" + ok,
                                            "xnLogSetConsoleOutput(0): status: 0" + ok, c.fileOutputLine,
                                            "Enabling mask : ALL : status: 0" + ok,
                                            "setting severity : 0 : status: 0" + ok, c.lastLine}));
        EXPECT_EQ(lines[7], "Closing XN log..");
        EXPECT_EQ(lines[8], "XN Log close result: 0");
        std::filesystem::remove_all("ULog");
    }
}

TEST_F(EngineLog, WithoutAnUpgradeLogNothingIsWritten)
{
    LoadedLibrary library;
    library->InitXnLogger();
    library->ShutdownLogger();
    EXPECT_FALSE(PathExists("ULog"));
}

TEST_F(EngineLog, FailedDirectoryQueryOpensNoLog)
{
    directoryQueryFailure = XN_STATUS_OS_FILE_NOT_FOUND;
    LoadedLibrary library;
    library->InitLogger(nullptr);
    EXPECT_FALSE(PathExists("ULog"));
    EXPECT_EQ(library->IsUpToDate(), 1);
}

TEST_F(EngineLog, FailedDirectoryQueryKeepsAnOpenLog)
{
    LoadedLibrary library;
    library->InitLogger("first");
    directoryQueryFailure = XN_STATUS_OS_FILE_NOT_FOUND;
    library->InitLogger("second");
    const std::vector<std::string> messages = LogMessages();
    ASSERT_EQ(messages.size(), 12u) << "the open log receives the second banner";
    EXPECT_EQ(messages[10], "*Serial num: second*");
}
