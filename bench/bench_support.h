// What the benchmark and the peak-memory driver share: upgrade trees on
// disk (configuration files, images with their CRC-32, the marker image),
// and a session on the in-process simulated sensor with its file keeping and
// journal switched off, so that what is timed is the library's own work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_control.h"

namespace bench
{

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

// The firmware of the simulated sensor, its flash, and the upgrade area of
// the trees. The flash has room for the largest tree of distinct images (ten
// of 64 MiB) side by side, and the area reaches its end.
constexpr uint8_t kMajor = 5;
constexpr uint8_t kMinor = 3;
constexpr uint16_t kBuild = 20;
constexpr uint64_t kFlashSize = 1024 * MiB;
constexpr uint32_t kAreaFirst = 0x100000;
constexpr uint32_t kAreaEnd = static_cast<uint32_t>(kFlashSize);
// Entries beyond this many share the image files, and their flash offsets.
constexpr size_t kMaxDistinctImages = 64;

// A scratch directory below TMPDIR (or /tmp), removed with its contents
// when the object goes.
class ScratchDir
{
public:
    explicit ScratchDir(const char* prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// size bytes that depend on seed.
std::vector<uint8_t> ImageBytes(size_t size, uint32_t seed);

struct ImageEntry
{
    std::string name; // inside the version directory
    uint32_t crc = 0;
    uint32_t offset = 0;
};

// An upgrade tree in dir: the version directory with the image files, its
// configuration file 1 that applies to the sensor and lists entries, and the
// marker image. Images are written once per distinct name.
struct UpgradeTree
{
    std::string dir;
    std::vector<ImageEntry> entries;
    // "<version dir>/<name>" of each entry, as the library forms it.
    std::vector<std::string> imagePaths;
};
// entries entries over at most distinctImages image files of imageSize
// bytes, flashed at offsets inside the upgrade area.
UpgradeTree WriteUpgradeTree(const std::string& dir, size_t entries, size_t imageSize, size_t distinctImages);
// The path of configuration file k of a tree in dir.
std::string ConfigFilePath(const std::string& dir, unsigned k);
// A tree whose configuration files 1 to applying-1 don't cover the sensor's
// build and file number applying does.
void WriteDiscoveryTree(const std::string& dir, unsigned applying);

// The simulated sensor of a session: a few files outside the upgrade area.
sim::SimSensorState BenchSensor();
// The sensor written as the engine's sensor file at path; false when it
// can't be written.
bool WriteSensorFile(const std::string& path, const sim::SimSensorState& sensor);

// What a host does before an upgrade, in dir: the sensor set in memory
// without keeping flashed bytes or a journal, the upgrade log opened in
// dir/ULog, connected, the firmware version read and the configuration
// located. Empty on success, else what failed.
std::string EnterSession(const std::string& dir, const sim::SimSensorState& sensor = BenchSensor());

} // namespace bench
