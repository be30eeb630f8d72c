// The ways for the tool to end that the other tests of the tool don't
// reach with a real sensor: the vendor's sensor server running (a library
// whose server always runs stands for it, as the server can't be started
// here without every other run on the machine seeing it) and a demo whose
// package can't be written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/exit_codes.h"
#include "loaded_library.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace
{

class HostExitsTest : public TempDirTest
{
};

// The server holds the sensor: every command that opens it stops at the
// probe, says so and what to do, and makes no other call of the library but
// the log's.
TEST_F(HostExitsTest, ARunningSensorServerStopsEveryCommandAtTheProbe)
{
    WriteToolPackage(20);
    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{{"check"}, {"info"}, {"upgrade", "--allow-unsigned", "--yes"}})
    {
        SCOPED_TRACE(command[0]);
        std::remove("calls.txt");
        std::vector<std::string> args = {"--library", QU_BUSY_SERVER_LIBRARY};
        args.insert(args.end(), command.begin(), command.end());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, host::kExitServerBusy) << run.out << run.err;
        EXPECT_NE(run.err.find("the sensor server is running and holds the sensor; stop it and try again"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(Lines(ReadTextFile("calls.txt")), (std::vector<std::string>{"InitLogger", "IsServerBusy"}));
        EXPECT_EQ(FlashWrites(), std::vector<std::string>{});
    }
}

// A demo whose temporary folder is a file can make no directory there: it
// says where it tried, with the demo's own code.
TEST_F(HostExitsTest, ADemoWhoseDirectoryCantBeMadeEndsWithTheDemosCode)
{
    const std::string notAFolder = Dir() + "/not-a-folder";
    WriteTextFile(notAFolder, "a file where the temporary folder should be");
    ToolProcess demo = StartTool({"--library", LoadedLibrary::Path(), "demo"}, "demo.out",
                                 {{"TMPDIR", notAFolder}, {"TMP", notAFolder}, {"TEMP", notAFolder}});
    EXPECT_EQ(WaitTool(demo), host::kExitDemoSetup) << ReadTextFile("demo.out");
    EXPECT_NE(ReadTextFile("demo.out").find("cannot create a demo directory " + Native(notAFolder)), std::string::npos)
        << ReadTextFile("demo.out");
}

} // namespace
