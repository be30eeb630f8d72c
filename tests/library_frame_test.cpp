// The library as a host sees it: its exported names, what loading and
// unloading do, and the answers of a fresh upgrade state. The C runtime's
// fclose is interposed by this program (it exports its own definition, which
// the loaded library binds to), so that the moment the log is closed can be
// seen.
#include <gtest/gtest.h>
#if QU_TEST_INTERPOSITION
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "device_records.h"
#include "engine_objects.h"
#include "golden.h"
#include "hold_probe.h"
#include "loaded_library.h"
#include "package_kit.h"
#include "sim_control.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "upgrade_logs.h"

namespace
{
std::set<std::string> CheckedInExports()
{
    std::set<std::string> names;
    std::ifstream in(QU_SOURCE_DIR "/tests/exported_symbols.txt");
    for (std::string name; std::getline(in, name);)
        if (!name.empty())
            names.insert(name);
    return names;
}

// What the sensor said at each close of an upgrade log: the status of a
// version read, which succeeds only while the sensor is open.
struct LogCloseWatch
{
    bool watching = false;
    std::vector<XnStatus> sensorAtClose;
} logCloses;

#if QU_TEST_INTERPOSITION
bool IsUpgradeLog(FILE* stream)
{
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fileno(stream));
    return readlink(link.c_str(), target, sizeof(target) - 1) > 0 && std::strstr(target, "/ULog/") != nullptr;
}
#endif
} // namespace

#if QU_TEST_INTERPOSITION
extern "C" int fclose(FILE* stream)
{
    static const auto next = reinterpret_cast<int (*)(FILE*)>(NextDefinition("fclose"));
    if (logCloses.watching && stream != nullptr && IsUpgradeLog(stream))
    {
        EngineDevice probe(0);
        FirmwareVersion version = {};
        logCloses.sensorAtClose.push_back(probe.GetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_VERSION,
                                                            XnGeneralBufferPack(&version, sizeof(version))));
    }
    return next(stream);
}
#endif

TEST(LibraryExports, AreExactlyTheCheckedInNames)
{
    const std::set<std::string> wanted = CheckedInExports();
    ASSERT_EQ(wanted.size(), 22u);
    EXPECT_EQ(ExportedNames(LoadedLibrary::Path()), wanted);
}

class LibraryFrame : public TempDirTest
{
};

TEST_F(LibraryFrame, LoadingWritesNothingAndCallsNoEngine)
{
    sim::UseInMemorySensor(sim::SimSensorState{});
    sim::ClearJournal();
    {
        LoadedLibrary library;
        EXPECT_TRUE(ListDir(".").empty());
        EXPECT_TRUE(sim::Journal().empty());
    }
    EXPECT_TRUE(ListDir(".").empty());
}

TEST_F(LibraryFrame, UnloadClosesTheLog)
{
    LoadedLibrary library;
    library->InitLogger("SN1");
    ASSERT_EQ(UpgradeLogFiles().size(), 1u);
    const std::string log = Dir() + "/" + UpgradeLogFiles().front();
    EXPECT_TRUE(FileHeldOpen(log));
    EXPECT_TRUE(library.Unload());
    EXPECT_FALSE(FileHeldOpen(log));
}

TEST_F(LibraryFrame, UnloadDestroysTheDeviceBeforeItClosesTheLog)
{
    SKIP_WITHOUT_INTERPOSITION();
    sim::UseInMemorySensor(sim::SimSensorState{});
    LoadedLibrary library;
    library->InitLogger("SN1");
    ASSERT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
    const std::string log = UpgradeLogFiles().at(0);
    const std::string written = ReadTextFile(log);
    logCloses = {true, {}};
    EXPECT_TRUE(library.Unload());
    logCloses.watching = false;
    // the device went first and closed the sensor it held
    EXPECT_EQ(logCloses.sensorAtClose, std::vector<XnStatus>{XN_STATUS_DEVICE_NOT_CONNECTED});
    EXPECT_EQ(ReadTextFile(log), written) << "the unload wrote to the log";
}

// A host that only reads the sensor may end without Shutdown, whose reset
// reboots it: the unload destroys the device, which lets go of the sensor's
// hold, so that another process opens it at once, and no reset reached it.
TEST_F(LibraryFrame, UnloadWithoutShutdownReleasesTheHoldWithoutAReset)
{
    WriteTextFile(sim::kSensorFileName, kit::SensorFileText(sim::SimSensorState{}));
    SetEnv("XNEE_JOURNAL", Dir() + "/journal.log");
    LoadedLibrary library;
    library->InitLogger("SN1");
    ASSERT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
    {
        HoldProbe held(XN_DEVICE_EXCLUSIVE);
        EXPECT_EQ(held.Call(kProbeOpen), sim::kStatusSensorHeld) << "the library does not hold the sensor";
    }
    EXPECT_TRUE(library.Unload());
    HoldProbe after(XN_DEVICE_EXCLUSIVE);
    EXPECT_EQ(after.Call(kProbeOpen), XN_STATUS_OK) << "the unload kept the sensor held";
    UnsetEnv("XNEE_JOURNAL");
    const std::string journal = ReadTextFile("journal.log");
    EXPECT_NE(journal.find("\"CreateSensor\""), std::string::npos) << journal;
    EXPECT_EQ(journal.find("\"Reset\""), std::string::npos) << journal;
}

// The same order seen from the engine, on every target: the device is
// destroyed while the log file is still held open, and the log is closed
// after it.
TEST_F(LibraryFrame, UnloadDestroysTheDeviceWhileTheLogIsStillOpen)
{
    sim::UseInMemorySensor(sim::SimSensorState{});
    LoadedLibrary library;
    library->InitLogger("SN1");
    ASSERT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
    const std::string log = Dir() + "/" + UpgradeLogFiles().at(0);
    std::vector<bool> logHeldAtDestruction;
    sim::OnDeviceDestroyed([&] { logHeldAtDestruction.push_back(FileHeldOpen(log)); });
    EXPECT_TRUE(library.Unload());
    sim::OnDeviceDestroyed(nullptr);
    EXPECT_EQ(logHeldAtDestruction, std::vector<bool>{true});
    EXPECT_FALSE(FileHeldOpen(log));
}

TEST_F(LibraryFrame, FreshStateAnswers)
{
    LoadedLibrary library;
    library->InitLogger(nullptr);
    EXPECT_EQ(library->IsUpToDate(), 1);
    EXPECT_EQ(library->IsConnected(), 0);
    EXPECT_EQ(library->IsFirmwareVersionFound(), 0);
    EXPECT_EQ(library->IsSuitableConfigLocated(), 0);
    EXPECT_EQ(library->IsSupported(), 0);
    EXPECT_EQ(library->GetNumFiles(), 0);
    EXPECT_EQ(library->IsLastFileSkipped(), 0);
    EXPECT_STREQ(library->GetConfigPath(), "");
    EXPECT_STREQ(library->GetUpgradeTarget(), "");
    EXPECT_STREQ(library->GetCurrRDVersion(), "0.0.0");

    const std::vector<std::string> messages = LogMessages();
    const std::vector<std::string> queries(messages.begin() + 6, messages.end());
    ExpectGoldenLines(queries, "fresh_state_answers.log");
}

TEST_F(LibraryFrame, CallsBeforeInitLoggerWriteNoLog)
{
    sim::UseInMemorySensor(sim::SimSensorState{});
    LoadedLibrary library;
    EXPECT_EQ(library->IsUpToDate(), 1);
    EXPECT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
    library->Shutdown();
    EXPECT_TRUE(ListDir(".").empty());
}
