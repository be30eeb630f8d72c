// The whole upgrade through quarvel-upgrade beside the library's own upgrade
// of the same package: scripts/bench.sh times `quarvel-upgrade upgrade --yes`
// and this driver's `upgrade` on copies of one package, in the same run.
//
//   tool_upgrade_driver prepare DIR       writes the package: 8 images of
//                                         16 MiB and a sensor file at 5.3.20
//   tool_upgrade_driver upgrade DIR LIB   the library's own upgrade in DIR:
//                                         its exports in the host's calling
//                                         order, against the file-backed
//                                         simulated sensor, as the tool runs
//
// Both sides load the same shared library and the same simulated engine,
// and keep the sensor in its file with its flashed bytes; what differs is
// what the tool adds for safety: the snapshot, the rehearsal on the twin,
// the checks of the log, and the read-back.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/flash_file_types.h"
#include "common/upgrade_names.h"
#include "package_kit.h"
#include "library/upgrade_library.h"

namespace
{

constexpr size_t kImages = 8;
constexpr size_t kImageBytes = 16 * 1024 * 1024;
constexpr uint8_t kMajor = 5;
constexpr uint8_t kMinor = 3;
constexpr uint16_t kFromBuild = 20;
constexpr uint16_t kTargetBuild = 45;
constexpr uint16_t kApplication = APPLICATION;
constexpr uint16_t kDepthCmos = DEPTH_CMOS;
constexpr uint16_t kBootSector = BOOT_SECTOR;
constexpr uint16_t kUploadMarker = UPGRADE_IN_PROGRESS;
constexpr uint16_t kReadOnly = flash_file::kReadOnly;
// The images lie a whole image and its header apart, from 16 MiB on; the
// flash and the area hold them all.
constexpr uint32_t kFirstOffset = 0x1000000;
constexpr uint32_t kImageStride = 0x1100000;
constexpr uint32_t kAreaEnd = 0x10000000;
constexpr uint64_t kFlashSize = 0x10000000;
constexpr const char* kMarkerImage = QU_MARKER_IMAGE_NAME;
constexpr const char* kSensorFile = sim::kSensorFileName;

// size bytes that depend on seed, none alike for long.
std::vector<uint8_t> Payload(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& byte : bytes)
    {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

int Fail(const std::string& what)
{
    std::fprintf(stderr, "tool_upgrade_driver: %s\n", what.c_str());
    return 1;
}

int Prepare(const std::string& dir)
{
    std::string error;
    const std::string versionDir = dir + "/" + kit::VersionDirName(kMajor, kMinor);
    if (::mkdir(versionDir.c_str(), 0755) != 0)
        return Fail("can't create " + versionDir);
    std::string config = kit::VersionsSection(10, 25, kTargetBuild) +
                         kit::UpgradeAreaSection(kit::HexNumber(kFirstOffset), kit::HexNumber(kAreaEnd), 0) +
                         kit::FilesSection(kImages);
    for (size_t i = 0; i < kImages; ++i)
    {
        // the first is the application that carries the target version
        const uint16_t type = i == 0 ? kApplication : kDepthCmos;
        const std::vector<uint8_t> image =
            kit::MakeImage(type, kit::FileVersion(kMajor, kMinor, kTargetBuild), Payload(kImageBytes, uint32_t(i)));
        const std::string name = "Image" + std::to_string(i + 1) + ".bin";
        if (!kit::WriteFile(versionDir + "/" + name, image, error))
            return Fail(error);
        config += kit::UploadEntry(i + 1, name, kit::Crc32(image),
                                   kit::HexNumber(kFirstOffset + static_cast<uint32_t>(i) * kImageStride));
    }
    if (!kit::WriteFile(versionDir + "/" + kit::ConfigFileName(1), config, error) ||
        !kit::WriteFile(dir + "/" + kMarkerImage, kit::MakeImage(kUploadMarker, 0, std::vector<uint8_t>(48, 0)), error))
        return Fail(error);

    sim::SimSensorState sensor;
    sensor.major = kMajor;
    sensor.minor = kMinor;
    sensor.build = kFromBuild;
    sensor.flashSize = kFlashSize;
    sensor.files = {{1, kBootSector, kit::FileVersion(kMajor, kMinor, 0), 0x0, 2048, 0x17, kReadOnly},
                    {2, kApplication, kit::FileVersion(kMajor, kMinor, kFromBuild), kFirstOffset, 4096, 0x63, 0}};
    if (!kit::WriteFile(dir + "/" + kSensorFile, kit::SensorFileText(sensor), error))
        return Fail(error);
    return 0;
}

int Check(const char* step, uint32_t status)
{
    if (status != 0)
        std::fprintf(stderr, "tool_upgrade_driver: %s failed with status %u\n", step, static_cast<unsigned>(status));
    return status != 0 ? 1 : 0;
}

int Upgrade(const std::string& dir, const std::string& libraryPath)
{
    if (::chdir(dir.c_str()) != 0)
        return Fail("can't enter " + dir);
    host::UpgradeLibrary library;
    bool simulated = false;
    std::string error;
    if (!host::LoadWithEngineFallback(library, libraryPath, simulated, error))
        return Fail(error);
    const host::UpgradeExports& lib = library.Exports();
    lib.InitLogger(nullptr);
    if (lib.IsServerBusy() != 0)
        return Fail("the sensor server is running");
    int failed = Check("ConnectToDevice", lib.ConnectToDevice()) ||
                 Check("CheckFirmwareVersion", lib.CheckFirmwareVersion()) ||
                 Check("FindSuitableUpdateConfig", lib.FindSuitableUpdateConfig());
    if (!failed && (lib.IsSupported() != 1 || lib.IsUpToDate() != 0))
        return Fail("the sensor is not one this package upgrades");
    failed = failed || Check("PreUploadFiles", lib.PreUploadFiles()) || Check("CheckNumFiles", lib.CheckNumFiles());
    for (int32_t n = 1; !failed && n <= lib.GetNumFiles(); ++n)
        failed = Check("UploadFile", lib.UploadFile(n));
    failed = failed || Check("PostUploadFiles", lib.PostUploadFiles());
    lib.Shutdown();
    return failed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "prepare") == 0)
        return Prepare(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "upgrade") == 0)
        return Upgrade(argv[2], argv[3]);
    std::fprintf(stderr, "usage: tool_upgrade_driver prepare DIR | upgrade DIR LIBRARY\n");
    return 2;
}
