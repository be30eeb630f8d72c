/*
 * Generates repeatable upgrade trees on disk and takes the upgrade library to the point where an
 * upload can start. A tree's configuration text and the UpgradeTree handed back carry the same
 * CRC-32 values, taken from the bytes just written, so a caller can compare against them without
 * reading the images again. EnterSession works inside such a tree, so the tree must be written
 * first. Failures while writing a tree are thrown, whereas a session that can't be set up is
 * reported as text.
 */
#include "bench_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include "common/upgrade_names.h"
#include "package_format.h"
#include "package_kit.h"
#include "quarvel_upgrade.h"

namespace bench
{

namespace
{

namespace fs = std::filesystem;

// Images lie this far apart, or as far as their size rounded up to it, so
// that none runs into the next.
constexpr uint32_t kOffsetStep = 0x40000;
constexpr const char* kMarkerImage = QU_MARKER_IMAGE_NAME;
constexpr size_t kMarkerSize = 512;

std::string VersionDir(const std::string& dir)
{
    return dir + "/" + package::VersionDirName(kMajor, kMinor);
}

// A tree that can't be written can't be measured: the benchmark stops.
template <typename Contents>
void Write(const std::string& path, const Contents& contents)
{
    std::string error;
    if (!kit::WriteFile(path, contents, error))
        throw std::runtime_error(error);
}

// Covers the sensor's build, and one that doesn't.
std::string ApplyingVersions()
{
    // With kBuild 20 the arguments are 10, 30 and 45, and 20 lies between the first two.
    return kit::VersionsSection(kBuild - 10, kBuild + 10, kBuild + 25);
}
std::string OtherVersions()
{
    // Here they are 30, 40 and 45, so build 20 lies below the first.
    return kit::VersionsSection(kBuild + 10, kBuild + 20, kBuild + 25);
}

void WriteMarker(const std::string& dir)
{
    Write(dir + "/" + kMarkerImage, ImageBytes(kMarkerSize, 0x4D41524B));
}

std::string Check(const char* step, uint32_t status)
{
    if (status == 0)
        return {};
    return std::string(step) + " failed with status " + std::to_string(status);
}

} // namespace

std::string ConfigFilePath(const std::string& dir, unsigned k)
{
    return VersionDir(dir) + "/" + package::ConfigFileName(k);
}

ScratchDir::ScratchDir(const char* prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a null.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (::mkdtemp(text.data()) == nullptr)
        throw std::runtime_error("can't make a directory like " + pattern);
    path_ = text.data();
}

ScratchDir::~ScratchDir()
{
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::vector<uint8_t> ImageBytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    // xorshift never leaves a state of zero. The seed has 32 bits and can't clear the constant's
    // upper half, so the state starts nonzero for every seed.
    uint64_t x = 0x9E3779B97F4A7C15ULL ^ seed;
    for (size_t i = 0; i < size; ++i)
    {
        // xorshift64: cheap, and no run of bytes that a CRC would treat specially
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[i] = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

UpgradeTree WriteUpgradeTree(const std::string& dir, size_t entries, size_t imageSize, size_t distinctImages)
{
    UpgradeTree tree;
    tree.dir = dir;
    fs::create_directories(VersionDir(dir));
    WriteMarker(dir);

    // At least one, since the entry loop takes a remainder by it. 1000 entries over 64 distinct
    // images write 64 files, and entry 65 uses image1.bin again.
    const size_t images = std::max<size_t>(1, std::min(entries, distinctImages));
    // Rounds up to whole steps: 64 KiB gives 0x40000 and 1 MiB gives 0x100000. An empty image
    // still takes one step.
    const size_t step = std::max<size_t>(1, (imageSize + kOffsetStep - 1) / kOffsetStep) * kOffsetStep;
    std::vector<uint32_t> crcs(images);
    for (size_t i = 0; i < images; ++i)
    {
        const std::vector<uint8_t> bytes = ImageBytes(imageSize, static_cast<uint32_t>(i + 1));
        crcs[i] = kit::Crc32(bytes);
        Write(VersionDir(dir) + "/image" + std::to_string(i + 1) + ".bin", bytes);
    }

    std::string config = ApplyingVersions() +
                         kit::UpgradeAreaSection(std::to_string(kAreaFirst), std::to_string(kAreaEnd), 1) +
                         kit::FilesSection(entries);
    for (size_t n = 1; n <= entries; ++n)
    {
        const size_t image = (n - 1) % images;
        ImageEntry entry;
        entry.name = "image" + std::to_string(image + 1) + ".bin";
        entry.crc = crcs[image];
        // Callers must choose sizes that stay below kAreaEnd. Ten images of 64 MiB do: the last
        // starts at 577 MiB and ends at 641 MiB.
        entry.offset = kAreaFirst + static_cast<uint32_t>(image * step);
        config += kit::UploadEntry(n, entry.name, entry.crc, kit::HexNumber(entry.offset));
        // Relative to dir, as in "5.3/image1.bin", so it opens as it stands only once the process
        // has entered dir.
        tree.imagePaths.push_back(std::to_string(kMajor) + "." + std::to_string(kMinor) + "/" + entry.name);
        tree.entries.push_back(entry);
    }
    Write(ConfigFilePath(dir, 1), config);
    return tree;
}

void WriteDiscoveryTree(const std::string& dir, unsigned applying)
{
    fs::create_directories(VersionDir(dir));
    // For applying 10 this writes files 1 to 9, and for 1 it writes none. The tree gets no images
    // or marker, so it serves for locating a configuration, not for uploading.
    for (unsigned k = 1; k < applying; ++k)
        Write(ConfigFilePath(dir, k), OtherVersions());
    Write(ConfigFilePath(dir, applying), ApplyingVersions());
}

sim::SimSensorState BenchSensor()
{
    sim::SimSensorState sensor;
    sensor.major = kMajor;
    sensor.minor = kMinor;
    sensor.build = kBuild;
    sensor.flashSize = kFlashSize;
    // boot sector, application and algorithm parameters, all below the area
    sensor.files = {
        {1, 2, 0x05030014, 0x0, 2048, 0x1234, 0x8000},
        {2, 6, 0x05030014, 0x10000, 65536, 0x2345, 0},
        {3, 12, 0x05030014, 0xC0000, 1024, 0x3456, 0},
    };
    return sensor;
}

bool WriteSensorFile(const std::string& path, const sim::SimSensorState& sensor)
{
    std::string error;
    return kit::WriteFile(path, kit::SensorFileText(sensor), error);
}

std::string EnterSession(const std::string& dir, const sim::SimSensorState& sensor)
{
    // This changes the directory of the whole process, which stays in dir after the return, even
    // when a later step fails.
    if (::chdir(dir.c_str()) != 0)
        return "can't enter " + dir;
    sim::UseInMemorySensor(sensor);
    sim::SetKeepFlashBytes(false);
    sim::SetKeepJournal(false);
    InitLogger("bench");
    std::string error = Check("ConnectToDevice", ConnectToDevice());
    // Each step runs only if those before it succeeded, so the text returned names the first
    // failure.
    if (error.empty())
        error = Check("CheckFirmwareVersion", CheckFirmwareVersion());
    if (error.empty())
        error = Check("FindSuitableUpdateConfig", FindSuitableUpdateConfig());
    // A zero status from the search isn't taken as a match; the located flag must be 1 as well.
    if (error.empty() && IsSuitableConfigLocated() != 1)
        error = "no configuration file applies in " + dir;
    return error;
}

} // namespace bench
