// The whole upgrade through quarvel-upgrade beside the library's own upgrade
// of the same package: scripts/bench.sh times `quarvel-upgrade upgrade --yes`
// and this driver's `upgrade` on copies of one package, in the same run.
//
//   tool_upgrade_driver prepare DIR [ENTRIES KIB]
//                                         writes the package: 8 images of
//                                         16 MiB (or ENTRIES of KIB each)
//                                         and a sensor file at 5.3.20
//   tool_upgrade_driver upgrade DIR LIB   the library's own upgrade in DIR:
//                                         its exports in the host's calling
//                                         order, against the file-backed
//                                         simulated sensor, as the tool runs
//   tool_upgrade_driver floor DIR COPY    the least that the tool must add:
//                                         one copy of every file of DIR into
//                                         the new directory COPY, in the
//                                         kernel as the snapshot copies, and
//                                         one CRC-32 pass over each image
//
// Both sides load the same shared library and the same simulated engine,
// and keep the sensor in its file with its flashed bytes; what differs is
// what the tool adds for safety: the snapshot, the rehearsal on the twin,
// the checks of the log, and the read-back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/flash_file_types.h"
#include "common/upgrade_names.h"
#include "library/upgrade_library.h"
#include "package_format.h"
#include "package_kit.h"

namespace
{

constexpr size_t kImages = 8;
constexpr size_t kImageKiB = 16 * 1024;
// Entries beyond this many reuse the images and flash places of the first
// ones, as the benchmark's growth cells do: the sensor's table holds no more.
constexpr size_t kDistinctImages = 64;
constexpr uint8_t kMajor = 5;
constexpr uint8_t kMinor = 3;
constexpr uint16_t kFromBuild = 20;
constexpr uint16_t kTargetBuild = 45;
constexpr uint16_t kApplication = APPLICATION;
constexpr uint16_t kDepthCmos = DEPTH_CMOS;
constexpr uint16_t kBootSector = BOOT_SECTOR;
constexpr uint16_t kUploadMarker = UPGRADE_IN_PROGRESS;
constexpr uint16_t kReadOnly = flash_file::kReadOnly;
// The images lie a whole image and its header apart, rounded up to 64 KiB
// (to 1 MiB for images of 1 MiB and more), from 16 MiB on; the flash and the
// area hold them all.
constexpr uint32_t kFirstOffset = 0x1000000;
constexpr uint32_t kHeaderRoom = 0x1000;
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

uint32_t ImageStride(size_t imageBytes)
{
    const uint32_t step = imageBytes >= 0x100000 ? 0x100000 : 0x10000;
    return static_cast<uint32_t>((imageBytes + kHeaderRoom + step - 1) / step * step);
}

int Prepare(const std::string& dir, size_t entries, size_t imageBytes)
{
    std::string error;
    const uint32_t stride = ImageStride(imageBytes);
    const std::string versionDir = dir + "/" + package::VersionDirName(kMajor, kMinor);
    if (::mkdir(versionDir.c_str(), 0755) != 0)
        return Fail("can't create " + versionDir);
    std::string config = kit::VersionsSection(10, 25, kTargetBuild) +
                         kit::UpgradeAreaSection(kit::HexNumber(kFirstOffset), kit::HexNumber(kAreaEnd), 0) +
                         kit::FilesSection(entries);
    std::vector<uint32_t> crcs;
    for (size_t i = 0; i < entries; ++i)
    {
        const size_t place = i % kDistinctImages;
        const std::string name = "Image" + std::to_string(place + 1) + ".bin";
        if (place == i)
        {
            // the first is the application that carries the target version
            const uint16_t type = i == 0 ? kApplication : kDepthCmos;
            const std::vector<uint8_t> image =
                kit::MakeImage(type, kit::FileVersion(kMajor, kMinor, kTargetBuild), Payload(imageBytes, uint32_t(i)));
            if (!kit::WriteFile(versionDir + "/" + name, image, error))
                return Fail(error);
            crcs.push_back(kit::Crc32(image));
        }
        config += kit::UploadEntry(i + 1, name, crcs[place],
                                   kit::HexNumber(kFirstOffset + static_cast<uint32_t>(place) * stride));
    }
    if (!kit::WriteFile(versionDir + "/" + package::ConfigFileName(1), config, error) ||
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

// The whole of the open file from into the open file to, in the kernel.
bool CopyInKernel(int from, int to)
{
    for (;;)
    {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (copied == 0)
            return true;
        if (copied < 0)
            return false;
    }
}

// One CRC-32 pass over the open file, in pieces that stay in cache.
bool CrcPass(int fd, uint32_t& crc)
{
    std::vector<uint8_t> piece(256 * 1024);
    crc = 0;
    for (;;)
    {
        const ssize_t got = ::read(fd, piece.data(), piece.size());
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        crc = libdeflate_crc32(crc, piece.data(), static_cast<size_t>(got));
    }
}

// Copies the files of from (its version directory's one level below too)
// into to, and passes once over each copy of an image.
int Floor(const std::string& from, const std::string& to)
{
    const std::string versionDir = package::VersionDirName(kMajor, kMinor);
    if (::mkdir(to.c_str(), 0700) != 0 || ::mkdir((to + "/" + versionDir).c_str(), 0700) != 0)
        return Fail("can't create " + to);
    uint32_t all = 0;
    for (const std::string& sub : {std::string(), "/" + versionDir})
    {
        DIR* listing = ::opendir((from + sub).c_str());
        if (listing == nullptr)
            return Fail("can't list " + from + sub);
        while (const dirent* entry = ::readdir(listing))
        {
            const std::string name = entry->d_name;
            const std::string source = from + sub + "/" + name;
            struct stat info = {};
            if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                continue;
            const std::string target = to + sub + "/" + name;
            const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
            const int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            bool done = in >= 0 && out >= 0 && CopyInKernel(in, out);
            uint32_t crc = 0;
            if (done && name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0)
                done = ::lseek(out, 0, SEEK_SET) == 0 && CrcPass(out, crc);
            all ^= crc;
            if (in >= 0)
                ::close(in);
            if (out >= 0)
                ::close(out);
            if (!done)
            {
                ::closedir(listing);
                return Fail("can't copy " + source);
            }
        }
        ::closedir(listing);
    }
    std::printf("%08x\n", static_cast<unsigned>(all));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "prepare") == 0)
        return Prepare(argv[2], kImages, kImageKiB * 1024);
    if (argc == 5 && std::strcmp(argv[1], "prepare") == 0)
        return Prepare(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10) * 1024);
    if (argc == 4 && std::strcmp(argv[1], "upgrade") == 0)
        return Upgrade(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "floor") == 0)
        return Floor(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: tool_upgrade_driver prepare DIR [ENTRIES KIB] | upgrade DIR LIBRARY | floor DIR COPY\n");
    return 2;
}
