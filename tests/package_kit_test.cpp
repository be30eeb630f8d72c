// The package kit against independent readers: a known CRC-32, the bytes of
// the image header, a sensor file that the simulated engine opens as the
// sensor it was made from, and configuration texts as OpenNI's INI reader
// reads them.
#include <XnOS.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine_objects.h"
#include "package_kit.h"
#include "sim_control.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace
{
// Copies the characters without a terminating zero, so Bytes("") is an empty vector and a CRC
// covers exactly the text.
std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}
} // namespace

TEST(PackageKit, Crc32OfKnownTextsAndAnyCrcWanted)
{
    // The standard check value of CRC-32: the checksum of the nine digits "123456789".
    EXPECT_EQ(kit::Crc32(Bytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(kit::Crc32(Bytes("")), 0u);
    std::vector<uint8_t> long_(1000);
    // The cast keeps the low byte: i = 8 gives 255, and i = 9 gives 286, stored as 30. Since 31 is
    // odd, each byte value turns up within 256 steps.
    for (size_t i = 0; i < long_.size(); ++i)
        long_[i] = static_cast<uint8_t>(i * 31 + 7);
    for (const std::vector<uint8_t>& bytes : {Bytes(""), Bytes("a"), long_})
        for (const uint32_t crc : {0u, 0xFFFFFFFFu, 0x12345678u, 0x0BADF00Du})
        {
            SCOPED_TRACE(std::to_string(bytes.size()) + " bytes, CRC " + std::to_string(crc));
            // WithCrc leaves the input as it is and appends four bytes that bring the CRC of the
            // whole to the wanted value, even for empty input.
            const std::vector<uint8_t> patched = kit::WithCrc(bytes, crc);
            // Has to stop the test on a mismatch, because the std::equal below reads bytes.size()
            // elements of patched.
            ASSERT_EQ(patched.size(), bytes.size() + 4);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), patched.begin()));
            EXPECT_EQ(kit::Crc32(patched), crc);
        }
}

TEST(PackageKit, ImageHeaderBytes)
{
    EXPECT_EQ(kit::MakeImage(6, kit::FileVersion(5, 3, 45), {0xAA, 0xBB, 0xCC}),
              (std::vector<uint8_t>{'Q', 'F', 'W', 'I', 6, 0, 0, 0, 45, 0, 3, 5, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC}));
    const std::vector<uint8_t> patched = kit::ImageWithCrc(25, 0, {1, 2}, 0x5EED);
    ASSERT_EQ(patched.size(), sim::kImageHeaderSize + 6);
    EXPECT_EQ(patched[sim::kImagePayloadSizeAt], 6) << "the patch counts as payload";
    EXPECT_EQ(kit::Crc32(patched), 0x5EEDu);
}

class PackageKitSensor : public TempDirTest
{
protected:
    void TearDown() override
    {
        sim::ResetEngine();
        TempDirTest::TearDown();
    }
};

TEST_F(PackageKitSensor, SensorFileOpensAsTheSensorItWasMadeOf)
{
    sim::SimSensorState sensor;
    sensor.major = 4;
    sensor.minor = 250;
    sensor.build = 65535;
    sensor.flashSize = 1u << 20;
    // The second file ends at 0xFF000 + 16 = 0xFF010, inside the flash of 0x100000 bytes. Its
    // version and CRC have all their bits set, so a value cut short or read as signed would show.
    sensor.files = {{1, 2, kit::FileVersion(4, 250, 0), 0, 2048, 0x1234, 0x8000},
                    {7, 12, 0xFFFFFFFF, 0xFF000, 16, 0xFFFF, 0}};
    sim::SimFault fault;
    fault.call = "SetProperty";
    fault.property = "DeleteFile";
    fault.nth = 3;
    fault.status = 65537;
    fault.sticky = true;
    sensor.faults = {fault};
    sensor.swaps = {{2, "other.bin"}};
    WriteTextFile("sim-sensor.json", kit::SensorFileText(sensor));

    // A path in this variable would make the engine open another sensor file than the one just
    // written.
    UnsetEnv("XNEE_SENSOR_FILE");
    sim::ResetEngine();
    EngineDevice device(0);
    ASSERT_EQ(EngineDevice::EngineInit("kit", (Dir() + "/").c_str()), XN_STATUS_OK);
    ASSERT_EQ(device.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE), XN_STATUS_OK);
    // Copied while the sensor is open, so that the device can be closed before the checks, some of
    // which end the test early.
    const sim::SimSensorState opened = sim::CurrentState();
    EXPECT_EQ(device.Close(), XN_STATUS_OK);

    EXPECT_EQ(opened.major, sensor.major);
    EXPECT_EQ(opened.minor, sensor.minor);
    EXPECT_EQ(opened.build, sensor.build);
    EXPECT_EQ(opened.flashSize, sensor.flashSize);
    // The loop indexes opened.files by the other list's length, so unequal sizes must end the test
    // here.
    ASSERT_EQ(opened.files.size(), sensor.files.size());
    for (size_t i = 0; i < sensor.files.size(); ++i)
    {
        SCOPED_TRACE("file " + std::to_string(i));
        const sim::SimFile& a = opened.files[i];
        const sim::SimFile& b = sensor.files[i];
        EXPECT_EQ(std::vector<uint32_t>({a.id, a.type, a.version, a.offset, a.size, a.crc, a.attributes}),
                  std::vector<uint32_t>({b.id, b.type, b.version, b.offset, b.size, b.crc, b.attributes}));
    }
    ASSERT_EQ(opened.faults.size(), 1u);
    EXPECT_EQ(opened.faults[0].call, fault.call);
    EXPECT_EQ(opened.faults[0].property, fault.property);
    EXPECT_EQ(opened.faults[0].nth, fault.nth);
    EXPECT_EQ(opened.faults[0].status, fault.status);
    EXPECT_EQ(opened.faults[0].sticky, fault.sticky);
    ASSERT_EQ(opened.swaps.size(), 1u);
    EXPECT_EQ(opened.swaps[0].nth, 2u);
    EXPECT_EQ(opened.swaps[0].with, "other.bin");
}

class PackageKitConfig : public TempDirTest
{
};

TEST_F(PackageKitConfig, SectionsReadAsTheLibraryReadsThem)
{
    WriteTextFile("Config.007", kit::VersionsSection(10, 25, 45) + kit::UpgradeAreaSection("0x40000", "1048576", 1) +
                                    kit::FilesSection(2) +
                                    kit::UploadEntry(2, "app.bin", 4294967295u, kit::HexNumber(0xAB000)));
    const struct
    {
        const char* section;
        const char* key;
        const char* value;
    } keys[] = {
        {"Versions", "FWBuildMin", "10"}, {"Versions", "FWBuildMax", "25"}, {"Versions", "FWBuildTarget", "45"},
        {"UpgArea", "Min", "0x40000"},    {"UpgArea", "Max", "1048576"},    {"UpgArea", "keep_algo_params", "1"},
        {"Files", "NumFiles", "2"},       {"File2", "SensorSpecific", "0"}, {"File2", "Name", "app.bin"},
        {"File2", "CRC", "4294967295"},   {"File2", "Offset", "0xAB000"},
    };
    for (const auto& k : keys)
    {
        SCOPED_TRACE(std::string(k.section) + "/" + k.key);
        char value[256] = {};
        ASSERT_EQ(xnOSReadStringFromINI(Native("./Config.007").c_str(), k.section, k.key, value, sizeof(value)),
                  XN_STATUS_OK);
        EXPECT_STREQ(value, k.value);
    }
}
