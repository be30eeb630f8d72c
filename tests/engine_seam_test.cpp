// The engine as the seam holds it: objects in reserved storage whose guard
// tail shows an engine that outgrew it, and engine exceptions that become
// a failing status of the export in place of ending the process.
#include <XnOS.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine_objects.h"
#include "loaded_library.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "upgrade_fixture.h"
#include "upgrade_logs.h"

namespace
{
// What the oversized engine of the tests writes over each new device: far
// more than the header's one int.
constexpr unsigned kOversizedDevice = 2048;
const std::string kDeviceOverrun = "Engine device overran its reserved storage of 4096 bytes.";

class EngineSeam : public TempDirTest
{
protected:
    void TearDown() override
    {
        sim::SetDeviceFootprint(0);
        sim::ResetEngine();
        TempDirTest::TearDown();
    }
};

// A whole upgrade of one image: 5.3.20 to 5.3.45.
void WriteOneImagePackage(const std::vector<uint8_t>& application)
{
    WriteBinaryFile("UploadInProgress.bin.fla", HeaderedImage(UPGRADE_IN_PROGRESS, 0, 28, 0x00C0FFEE));
    WriteConfigFile("5.3", 1,
                    VersionsSection(10, 25, 45) +
                        "[UpgArea]\nMin=0x10000\nMax=196608\nkeep_algo_params=1\n"
                        "[Files]\nNumFiles=1\n"
                        "[File1]\nSensorSpecific=0\nName=app.bin\nCRC=3735928559\nOffset=0x10000\n");
    WriteBinaryFile("5.3/app.bin", application);
}
} // namespace

// The oversized engine writes over a storage of the header's size, guard
// and all, but not over the storage reserved for a device; one that writes
// a byte past the reserved storage is found.
TEST_F(EngineSeam, ReservedStorageHoldsAnEngineLargerThanItsHeader)
{
    sim::SetDeviceFootprint(kOversizedDevice);
    struct
    {
        EngineStorage<sizeof(int)> headerSized;
        unsigned char spill[kOversizedDevice];
    } small;
    ASSERT_EQ(EngineSeamDeviceConstruct(small.headerSized.Object(), 0), XN_STATUS_OK);
    EngineSeamDeviceDestroy(small.headerSized.Object());
    EXPECT_FALSE(small.headerSized.GuardIntact()) << "the test's engine wrote no more than its header shows";

    EngineDevice reserved(0);
    EXPECT_TRUE(reserved.Destroy());

    sim::SetDeviceFootprint(ENGINE_DEVICE_STORAGE_SIZE + 1);
    EngineDevice overrun(0);
    EXPECT_FALSE(overrun.Destroy());
}

// On an engine that writes 2 KiB over its device the upgrade finishes as on
// any other; one that writes past the reserved storage still finishes, and
// the log tells the overrun as the device goes at unload, before the log
// closes.
TEST_F(EngineSeam, AnUpgradeFinishesOnAnOversizedEngineAndAnOverrunIsLogged)
{
    const struct
    {
        const char* name;
        unsigned footprint;
        bool overrun;
    } cases[] = {
        {"2 KiB device", kOversizedDevice, false},
        {"device past its storage", ENGINE_DEVICE_STORAGE_SIZE + 1, true},
    };
    const std::vector<uint8_t> application = HeaderedImage(APPLICATION, FileVersion(5, 3, 45), 300, 0xDEADBEEF);
    WriteOneImagePackage(application);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("ULog");
        UseSensor(SensorAt(5, 3, 20, {FlashEntry(1, BOOT_SECTOR, 0)}));
        sim::SetDeviceFootprint(c.footprint);
        {
            LoadedLibrary library;
            sim::SetDeviceFootprint(0);
            library->InitLogger("QV-0001");
            ASSERT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
            ASSERT_EQ(library->CheckFirmwareVersion(), XN_STATUS_OK);
            ASSERT_EQ(library->FindSuitableUpdateConfig(), XN_STATUS_OK);
            ASSERT_EQ(library->PreUploadFiles(), XN_STATUS_OK);
            ASSERT_EQ(library->CheckNumFiles(), XN_STATUS_OK);
            ASSERT_EQ(library->UploadFile(1), XN_STATUS_OK);
            ASSERT_EQ(library->PostUploadFiles(), XN_STATUS_OK);
            library->Shutdown();
            library->ShutdownLogger();
            EXPECT_TRUE(library.Unload());
        }
        const sim::SimSensorState sensor = sim::CurrentState();
        EXPECT_EQ(sensor.build, 45);
        EXPECT_EQ(sim::FlashContents().at(0x10000), application);
        const std::vector<std::string> messages = LogMessages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back() == kDeviceOverrun, c.overrun) << messages.back();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), kDeviceOverrun), c.overrun ? 1 : 0);
    }
}

// An exception raised inside an engine call (on Windows a Visual C++ one,
// code 0xE06D7363) ends neither the call's export nor the process: the
// export logs and returns ENGINE_SEAM_EXCEPTION_STATUS, as for any failing
// status, whatever the member (static, const, taking a buffer).
TEST_F(EngineSeam, AnEngineExceptionIsAFailingStatusOfTheExport)
{
    const struct
    {
        const char* call;
        const char* property;
        const char* logged; // the export's line for the failing step
        std::function<XnStatus(const LoadedLibrary&)> run;
    } cases[] = {
        {"EngineInit", "", "engine init result : 65537 : Error!",
         [](const LoadedLibrary& library) { return library->ConnectToDevice(); }},
        {"CreateSensor", "", "Creating sensor result : 65537 : Error!",
         [](const LoadedLibrary& library) { return library->ConnectToDevice(); }},
        {"GetProperty", "Version", "Checking firmware version failed rc : 65537 Error!.",
         [](const LoadedLibrary& library) {
             library->ConnectToDevice();
             return library->CheckFirmwareVersion();
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.call);
        std::filesystem::remove_all("ULog");
        UseSensor(SensorAt(5, 3, 20));
        sim::SimFault fault = Fault(c.call, c.property, XN_STATUS_NOT_INIT);
        fault.raise = true;
        sim::AddFault(fault);
        LoadedLibrary library;
        library->InitLogger("QV-0001");
        EXPECT_EQ(c.run(library), ENGINE_SEAM_EXCEPTION_STATUS);
        const std::vector<std::string> messages = LogMessages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), c.logged), messages.end());
        library->Shutdown();
        library->ShutdownLogger();
    }
}
