// Internal operations of the upload: the configured CRC as a log value, the
// marker offset by firmware version, and the image buffer when OpenNI's
// allocation or load fails. OpenNI's buffer calls are interposed here: the
// library's objects are linked into this program, so they call these
// definitions, which hand on to OpenNI unless a test says otherwise.
#include <XnOS.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "control/upgrade_state.h"
#include "flash/file_upload.h"
#include "flash/upload_bracket.h"
#include "log/upgrade_log.h"
#include "quarvel_upgrade.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "upgrade_fixture.h"
#include "upgrade_logs.h"

namespace
{
// Shared state between the tests and the two interposed OpenNI buffer functions. A test resets it,
// picks a failure, sets watching, runs one upload and clears watching; the functions record what
// the upload did in between. Outside that window they pass calls straight on, so buffers used by
// the set-up or the checks are not counted.
struct OpenNiHooks
{
    bool watching = false; // count and fail only while an upload runs
    bool failAllocation = false;
    int allocations = 0;
    int releases = 0;
    XnSizeT size = 0;
    XnSizeT alignment = 0;
    // The engine's call count at the latest counted release, compared later with the final count
    // to tell which came first.
    uint64_t engineCallsAtRelease = 0;
} hooks;

} // namespace

#if QU_TEST_INTERPOSITION
// Function must be the exact pointer type of the named function, since the cast checks nothing.
template <typename Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(NextDefinition(name));
}

extern "C" void* xnOSMallocAligned(const XnSizeT nAllocSize, const XnSizeT nAlignment)
{
    // A static local, so the lookup runs once, on the first call.
    static const auto next = Next<void* (*)(XnSizeT, XnSizeT)>("xnOSMallocAligned");
    if (hooks.watching)
    {
        ++hooks.allocations;
        hooks.size = nAllocSize;
        hooks.alignment = nAlignment;
        // Returns before OpenNI is called, so no memory exists and no release is due.
        if (hooks.failAllocation)
            return nullptr;
    }
    return next(nAllocSize, nAlignment);
}

extern "C" void xnOSFreeAligned(const void* pMemBlock)
{
    static const auto next = Next<void (*)(const void*)>("xnOSFreeAligned");
    // A null block is still handed on but not counted, so freeing after a failed allocation leaves
    // releases at 0.
    if (hooks.watching && pMemBlock != nullptr)
    {
        ++hooks.releases;
        hooks.engineCallsAtRelease = sim::CallCount();
    }
    next(pMemBlock);
}
#endif

// The fraction is cut toward zero, the rest is taken modulo 2^32 and read as signed. So
// 4294967295.5 becomes 4294967295 and logs as -1, while -4099018739 + 4294967296 gives 195948557.
// 1e300 is a multiple of 2^32 and gives 0, as NaN and the infinities do. A plain cast of values
// out of range would be undefined in C++.
TEST(ConfiguredCrc, AsInt32ForTheLog)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const struct
    {
        double crc;
        XnInt32 logged;
    } cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {195948557.0, 195948557},
        {2147483647.0, 2147483647},
        {2147483648.0, std::numeric_limits<XnInt32>::min()},
        {4294967295.0, -1},
        {4294967295.5, -1},
        {4294967296.0, 0},
        {1.9, 1},
        {5e-324, 0},
        {-1.0, -1},
        {-1.9, -1},
        {-4099018739.0, 195948557},
        {1e20, 1661992960},
        {-1e20, -1661992960},
        {1e300, 0},
        {-1e300, 0},
        {nan, 0},
        {-nan, 0},
        {infinity, 0},
        {-infinity, 0},
    };
    for (const auto& c : cases)
    {
        // to_string prints six decimals, so 5e-324 is traced as 0.000000, just like 0.0.
        SCOPED_TRACE("CRC " + std::to_string(c.crc));
        EXPECT_EQ(ConfiguredCrcAsInt32(c.crc), c.logged);
    }
}

TEST(MarkerOffset, ByFirmwareVersion)
{
    const struct
    {
        XnUInt8 major;
        XnUInt8 minor;
        XnUInt16 build;
        XnUInt32 offset;
    } cases[] = {
        {5, 3, 24, 0x3C7C0},        {5, 3, 25, 0x3C9C0},      {5, 3, 26, 0x3C9C0}, {5, 2, 100, 0x3C7C0},
        {5, 4, 0, 0x3C9C0},         {4, 255, 65535, 0x3C7C0}, {6, 0, 0, 0x3C9C0},  {0, 0, 0, 0x3C7C0},
        {255, 255, 65535, 0x3C9C0}, {5, 3, 65535, 0x3C9C0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.build));
        FirmwareVersion version = {};
        version.Major = c.major;
        version.Minor = c.minor;
        version.Build = c.build;
        EXPECT_EQ(MarkerOffsetFor(version), c.offset);
    }
}

class ImageBuffer : public TempDirTest
{
protected:
    // These tests work on the program's own globals, which no unload resets, so the device, engine
    // and log are closed here. The base class goes last, once the log is closed.
    void TearDown() override
    {
        hooks = OpenNiHooks{};
        SensorDevice.Close();
        EngineDevice::EngineShutdown();
        CloseUpgradeLog();
        TempDirTest::TearDown();
    }
};

// Each case ends UploadFile at a different point: allocation, load, CRC comparison or success. One
// allocation is expected in all four, and one release wherever it succeeded.
TEST_F(ImageBuffer, OneBufferOfTheImageSizeReleasedOnEveryPath)
{
    SKIP_WITHOUT_INTERPOSITION();
    // WithCrc brings the 196 pattern bytes to 200, with a CRC of 0x0BADF00D, which is 195948557 in
    // the entries and the log.
    const std::vector<uint8_t> image = kit::WithCrc(PatternBytes(196, 1), 0x0BADF00D);
    // A directory in place of an image: its buffer is allocated, but reading it fails.
    MakeDirs("5.3/adir.bin");
    WriteBinaryFile("5.3/good.bin", image);
    const std::string entries = "[File1]\nSensorSpecific=0\nName=good.bin\nCRC=195948557\nOffset=0x1000\n"
                                "[File2]\nSensorSpecific=0\nName=adir.bin\nCRC=195948557\nOffset=0x1000\n"
                                "[File3]\nSensorSpecific=0\nName=good.bin\nCRC=1\nOffset=0x1000\n";
    WriteConfigFile("5.3", 1, entries);

    const struct
    {
        const char* name;
        int32_t n;
        bool failAllocation;
        XnStatus status;
        int released;
        std::string lastLine;
    } cases[] = {
        {"allocation fails", 1, true, XN_STATUS_ALLOC_FAILED, 0,
         "Loading file to a buffer. rc : " + StatusWithText(XN_STATUS_ALLOC_FAILED) + "."},
        {"load fails", 2, false, XN_STATUS_OS_FILE_READ_FAILED, 1,
         "Loading file to a buffer. rc : " + StatusWithText(XN_STATUS_OS_FILE_READ_FAILED) + "."},
        {"CRCs differ", 3, false, QU_STATUS_CRC_MISMATCH, 1,
         "Configured CRC 1 and ctual CRC 195948557 differ. Failed to upload file."},
        {"uploaded", 1, false, XN_STATUS_OK, 1,
         "Upload file number 1, 5.3/good.bin at offset 0X1000 of size 200 CRC 195948557 succesfull."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        UseSensor(SensorAt(5, 3, 20));
        InitLogger(nullptr);
        ASSERT_EQ(ConnectToDevice(), XN_STATUS_OK);
        // Sets directly the paths UploadFile works from, as no configuration search runs here.
        snprintf(State.ConfigDir, sizeof(State.ConfigDir), "5.3");
        snprintf(State.ConfigPath, sizeof(State.ConfigPath), "5.3/./Config.001");
        // Drops what connecting put in the journal, so the requests checked below are the upload's
        // own.
        sim::ClearJournal();

        // Fresh counters for each case; watching is set last, just before the upload.
        hooks = OpenNiHooks{};
        hooks.failAllocation = c.failAllocation;
        hooks.watching = true;
        const XnStatus status = UploadFile(c.n);
        hooks.watching = false;

        EXPECT_EQ(status, c.status);
        // Each failing case stops before its flash request, so the flag stays set.
        EXPECT_EQ(IsLastFileSkipped(), c.status == XN_STATUS_OK ? 0 : 1);
        EXPECT_EQ(hooks.allocations, 1);
        EXPECT_EQ(hooks.releases, c.released);
        EXPECT_EQ(hooks.alignment, 16u);
        // Entry 2 is the directory, whose reported size has nothing to do with the image.
        if (c.n != 2)
        {
            EXPECT_EQ(hooks.size, image.size()) << "a buffer of exactly the image's size";
        }
        const std::vector<std::string> messages = LogMessages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), c.lastLine);
        if (c.status == XN_STATUS_OK)
        {
            EXPECT_EQ(DeviceRequests(), std::vector<std::string>{"FlashFile 0x1000 5.3/good.bin"});
            // A strictly smaller count means the engine was called at least once after the
            // release.
            EXPECT_LT(hooks.engineCallsAtRelease, sim::CallCount()) << "the buffer goes before the flash request";
        }
        else
        {
            EXPECT_EQ(DeviceRequests(), std::vector<std::string>{});
        }
        // Removes this case's log, so the next case's last line is its own.
        std::filesystem::remove_all("ULog");
    }
}
