// A random soak of whole upgrades by the tool: each case a fresh package and
// sensor, one engine fault at a random call (a failure once, or a sensor
// that vanishes from then on), and in half of the cases a SIGKILL at a
// random moment of a paced flash. Whatever the run said, "done" must mean
// done, and a clean re-run must then finish and verify. QU_SOAK_CASES=N runs
// N cases (100 by default); QU_SOAK_SEED=S repeats a soak.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures.h"
#include "host/exit_codes.h"
#include "sim_control.h"
#include "temp_dir.h"
#include "upgrade_package.h"

namespace
{

using Json = nlohmann::json;

constexpr uint64_t kDefaultCases = 100;
// The pace of each flash write and deletion in the cases that are killed,
// so that a kill lands inside one as often as between them.
constexpr int kKilledPaceMs = 5;
constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr XnStatus kFault = XN_STATUS_ERROR;
constexpr XnStatus kVanished = XN_STATUS_DEVICE_NOT_CONNECTED;

uint64_t FromEnvironment(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && text[0] != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

class Soak : public TempDirTest
{
protected:
    std::string Prepare(const std::string& name, const Json& faults)
    {
        const std::string dir = Dir() + "/" + name;
        MakeDirs(dir);
        std::filesystem::current_path(dir);
        package_.Write();
        Json sensor = Json::parse(package_.SensorJson());
        if (!faults.empty())
            sensor["faults"] = faults;
        WriteTextFile("sim-sensor.json", sensor.dump(2));
        std::filesystem::current_path(Dir());
        return dir;
    }

    // The sensor holds the finished upgrade: the target's table without the
    // marker, and each image's bytes at its offset.
    bool Finished(const std::string& dir, std::string& why) const
    {
        std::vector<sim::SimFile> files;
        int build = 0;
        if (!ReadSensorFile(dir + "/sim-sensor.json", files, build))
            return (why = "the sensor file is not whole"), false;
        if (build != package_.targetBuild)
            return (why = "the sensor is at build " + std::to_string(build)), false;
        if (HasMarker(files, package_.markerOffset))
            return (why = "the upload marker is in the flash"), false;
        if (TableRows(files) != finishedTable_)
            return (why = "the table is not the finished upgrade's"), false;
        for (const PackageImage& image : package_.images)
        {
            char name[40];
            std::snprintf(name, sizeof(name), "/sim-sensor.flash/%08x.bin", image.offset);
            if (ReadBinaryFile(dir + name) != image.bytes)
                return (why = image.name + " is not in the flash"), false;
        }
        return true;
    }

    // Runs the tool in dir; when killAfter is not 0, kills it once the journal
    // shows that many calls ended and another lateMs have passed.
    HostExit Run(const std::string& dir, int paceMs, size_t killAfter, int lateMs)
    {
        ChildProcess host = StartHostUpgrade(QU_TOOL, dir, paceMs);
        if (killAfter == 0)
            return WaitForHost(host);
        const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            HostExit ended;
            if (ChildEnded(host, ended))
                return ended;
            if (EndedCalls(dir + "/journal.jsonl") >= killAfter)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        KillProcess(host);
        return WaitForHost(host);
    }

    const UpgradePackage package_ = StandardPackage();
    std::vector<TableRow> finishedTable_;
};

TEST_F(Soak, RandomFaultsAndKillsThenACleanRunFinishesAndVerifies)
{
    const uint64_t cases = FromEnvironment("QU_SOAK_CASES", kDefaultCases);
    const uint64_t seed = FromEnvironment("QU_SOAK_SEED", std::random_device{}());
    std::cout << "[ soak     ] " << cases << " cases, QU_SOAK_SEED=" << seed << std::endl;
    std::mt19937_64 random(seed);

    // the clean run: how many engine calls an upgrade makes, and its table
    const std::string reference = Prepare("reference", Json::array());
    ASSERT_EQ(Run(reference, 0, 0, 0).code, 0) << ReadTextFile(reference + "/host.out");
    const size_t calls = EndedCalls(reference + "/journal.jsonl");
    ASSERT_GE(calls, package_.ImpliedEngineCalls());
    std::vector<sim::SimFile> files;
    int build = 0;
    ASSERT_TRUE(ReadSensorFile(reference + "/sim-sensor.json", files, build));
    finishedTable_ = TableRows(files);
    std::string why;
    ASSERT_TRUE(Finished(reference, why)) << why;

    uint64_t killed = 0, doneAtOnce = 0, verified = 0;
    for (uint64_t k = 0; k < cases; ++k)
    {
        // a fault at a call after EngineInit (which reads the faults), once
        // or from then on; the kill, in half of the cases, anywhere in the
        // run up to the fault, after which the run soon ends
        const uint64_t call = std::uniform_int_distribution<uint64_t>(2, calls)(random);
        const bool vanish = random() % 2 == 0;
        const bool kill = random() % 2 == 0;
        const size_t killAfter = kill ? std::uniform_int_distribution<size_t>(1, static_cast<size_t>(call))(random) : 0;
        const int lateMs = kill ? static_cast<int>(random() % (2 * kKilledPaceMs + 1)) : 0;
        const std::string name = "case-" + std::to_string(k);
        SCOPED_TRACE(name + ": fault at call " + std::to_string(call) + (vanish ? " (vanished)" : "") +
                     (kill ? ", kill after " + std::to_string(killAfter) + " calls + " + std::to_string(lateMs) + " ms"
                           : std::string()));
        const int failuresBefore =
            ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        const std::string dir = Prepare(
            name,
            Json::array({{{"call", "*"}, {"nth", call}, {"status", vanish ? kVanished : kFault}, {"sticky", vanish}}}));
        const HostExit first = Run(dir, kill ? kKilledPaceMs : 0, killAfter, lateMs);
        killed += first.killed ? 1 : 0;
        // done is said only of a finished upgrade
        if (first.code == host::kExitDone)
        {
            EXPECT_TRUE(Finished(dir, why)) << "exit code 0, but " << why << "\n" << ReadTextFile(dir + "/host.out");
            ++doneAtOnce;
        }

        // without the fault, a clean run finishes and verifies
        Json sensor = Json::parse(ReadTextFile(dir + "/sim-sensor.json"), nullptr, false);
        ASSERT_TRUE(sensor.is_object()) << "the sensor file is not whole";
        sensor.erase("faults");
        WriteTextFile(dir + "/sim-sensor.json", sensor.dump(2));
        std::remove((dir + "/host.out").c_str());
        const HostExit again = Run(dir, 0, 0, 0);
        ExpectRerunDone(again.code, ReadTextFile(dir + "/host.out"));
        EXPECT_TRUE(Finished(dir, why)) << why;
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == failuresBefore)
            ++verified;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    EXPECT_EQ(verified, cases);
    ReportFigure("soak: cases", cases);
    ReportFigure("soak: hosts killed", killed);
    ReportFigure("soak: done at the first run", doneAtOnce);
    ReportFigure("soak: finished and verified by the clean re-run", verified);
}

} // namespace
