// verify as a user runs it: whether the sensor holds what the package
// installs at its version, judged by the exit code, the differences it
// names, and a sensor that it left as it found it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/exit_codes.h"
#include "loaded_library.h"
#include "temp_dir.h"
#include "tool_run.h"
#include "upgrade_fixture.h"

namespace
{

using Json = nlohmann::json;

constexpr uint32_t kApplicationOffset = 0x40000;
constexpr uint32_t kMarkerOffset = 0x3C7C0; // firmware below 5.3.25
constexpr uint16_t kUpgradeInProgress = 25;

class HostVerifyTest : public TempDirTest
{
protected:
    static std::vector<std::string> Tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--library", LoadedLibrary::Path()});
        return args;
    }

    // verify --json in dir, the sensor (its table and version, into which
    // the engine writes every change) the same after it
    static Json Verify(const std::string& dir, int expectedCode, ToolRun& run)
    {
        const Json before = ReadSensor(dir);
        run = RunTool(Tool({"-C", dir, "verify", "--json"}));
        EXPECT_EQ(run.exitCode, expectedCode) << run.out << run.err;
        EXPECT_EQ(ReadSensor(dir), before) << "verify changed the sensor";
        return ParseJson(run.out);
    }
};

Json* FileAt(Json& sensor, uint32_t offset)
{
    for (Json& file : sensor["files"])
        if (file["offset"] == offset)
            return &file;
    return nullptr;
}

// A finished demo holds what its package installs at 5.3.45; the same
// sensor with its application changed in each way the read-back knows, or
// gone, or with an upload marker left, does not, and each difference is
// named.
TEST_F(HostVerifyTest, ComparesEveryImageOfTheConfigurationThatApplies)
{
    ASSERT_EQ(RunTool({"-q", "demo", "--dir", "demo"}).exitCode, host::kExitDone);
    const Json finished = ReadSensor("demo");
    const std::string application = "File1 (" + Native("5.3/Application_5.3.45.bin") + ") at 0x40000";
    struct Case
    {
        const char* name;
        std::function<void(Json&)> change;
        int exitCode;
        std::vector<std::string> named;
    };
    const std::vector<Case> cases = {
        {"the finished demo", nullptr, host::kExitDone, {}},
        {"the application's CRC changed",
         [](Json& s) { (*FileAt(s, kApplicationOffset))["crc"] = 0x1234; },
         host::kExitNotVerified,
         {application + " has the CRC 0x1234 in the flash"}},
        {"the application one word shorter",
         [](Json& s) {
             Json& file = *FileAt(s, kApplicationOffset);
             file["size"] = file["size"].get<uint32_t>() - 1;
         },
         host::kExitNotVerified,
         {application + " has 125783 words in the flash, not 125784"}},
        {"the application missing",
         [](Json& s) {
             Json& files = s["files"];
             for (size_t i = 0; i < files.size(); ++i)
                 if (files[i]["offset"] == kApplicationOffset)
                     files.erase(i--);
         },
         host::kExitNotVerified,
         {application + " is not in the flash"}},
        {"an upload marker left in the flash",
         [](Json& s) {
             s["files"].push_back({{"id", 42},
                                   {"type", kUpgradeInProgress},
                                   {"version", 0},
                                   {"offset", kMarkerOffset},
                                   {"size", 40},
                                   {"crc", 0},
                                   {"attributes", 0}});
         },
         host::kExitNotVerified,
         {"an upload marker is still in the flash"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Json sensor = finished;
        if (c.change)
            c.change(sensor);
        WriteTextFile("demo/" + std::string(kSensorFile), sensor.dump(2));
        ToolRun run;
        const Json report = Verify("demo", c.exitCode, run);
        EXPECT_EQ(report["config"], Native("5.3/./Config.001"));
        ASSERT_EQ(report["images"].size(), 1u) << report.dump(2);
        EXPECT_EQ(report["images"][0]["offset"], kApplicationOffset);
        EXPECT_EQ(report["verified"], c.named.empty());
        EXPECT_EQ(report["verification"].size(), c.named.size()) << report["verification"].dump(2);
        for (const std::string& difference : c.named)
        {
            bool found = false;
            for (const Json& item : report["verification"])
                found = found || item.get<std::string>().find(difference) != std::string::npos;
            EXPECT_TRUE(found) << difference << "\n" << report["verification"].dump(2);
            EXPECT_NE(run.err.find(difference), std::string::npos) << run.err;
        }
    }

    const ToolRun text = RunTool(Tool({"-C", "demo", "verify"}));
    EXPECT_NE(text.out.find("Differences (1):\n  an upload marker is still in the flash"), std::string::npos)
        << text.out;
    WriteTextFile("demo/" + std::string(kSensorFile), finished.dump(2));
    const ToolRun verified = RunTool(Tool({"-C", "demo", "verify"}));
    EXPECT_NE(
        verified.out.find("Verified: the sensor reports 5.3.45 and holds every image of " + Native("5.3/Config.001")),
        std::string::npos)
        << verified.out;
}

// Before its upgrade the sensor reports another version and holds another
// application; after it, verify finds the package's image even where the
// configuration that applies at the target has no upgrade area (so that
// no upgrade could run with it).
TEST_F(HostVerifyTest, TellsASensorBeforeItsUpgradeFromOneAfterIt)
{
    WriteToolPackage(20);
    ToolRun run;
    Json report = Verify(".", host::kExitNotVerified, run);
    EXPECT_EQ(report["up_to_date"], false);
    EXPECT_EQ(report["verification"][0], "the sensor reports 5.3.20, not 5.3.45");
    EXPECT_NE(report["verification"][1].get<std::string>().find("File1 (" + Native("5.3/App.bin") + ") at 0x40000 has"),
              std::string::npos)
        << report.dump(2);
    EXPECT_EQ(FlashWrites(), std::vector<std::string>{}) << "verify wrote to the sensor";

    ASSERT_EQ(RunTool(Tool({"upgrade", "--allow-unsigned", "--yes"})).exitCode, host::kExitDone);
    std::string config = ReadTextFile("5.3/Config.001");
    const size_t area = config.find("[UpgArea]");
    ASSERT_NE(area, std::string::npos) << config;
    config.erase(area, config.find("[", area + 1) - area);
    WriteTextFile("5.3/Config.001", config);
    report = Verify(".", host::kExitDone, run);
    EXPECT_EQ(report["up_to_date"], true);
    EXPECT_EQ(report["verified"], true);
    EXPECT_EQ(report["images"][0]["crc"], kToolPackageImageCrc);
}

// What verify can't judge it says so, with the code of what stopped it,
// and no verdict.
TEST_F(HostVerifyTest, SaysWhyItCannotTell)
{
    struct Case
    {
        const char* name;
        std::function<void()> setUp;
        int exitCode;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"an image of the configuration missing from the package", [] { std::remove("5.3/App.bin"); },
         host::kExitRehearsalFailed,
         "cannot tell what the package installs at 5.3.20: on a simulated twin of the sensor the library failed at "
         "File1 of " +
             Native("5.3/Config.001") + ", image \"" + Native("5.3/App.bin") + "\""},
        {"a firmware that no configuration serves", [] { WriteToolPackage(40); }, host::kExitNotSupported,
         "firmware 5.3.40 is not supported"},
        {"no sensor", [] { std::remove(kSensorFile); }, host::kExitNoSensor, "cannot connect to the sensor"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        WriteToolPackage(20);
        c.setUp();
        const ToolRun run = RunTool(Tool({"verify", "--json"}));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
        const Json report = ParseJson(run.out);
        EXPECT_TRUE(report["verified"].is_null()) << run.out;
        EXPECT_EQ(FlashWrites(), std::vector<std::string>{});
    }
}

} // namespace
