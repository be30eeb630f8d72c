// The demo: a package directory as a vendor ships it (version directory,
// configuration files, images, the upload marker image) and a simulated
// sensor at an older firmware beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host
{

// CRC-32 (IEEE 802.3, reflected, as zip and OpenNI compute it).
uint32_t Crc32(const uint8_t* data, size_t size);

// The 16-byte header that the sensor reads from an image: "QFWI", type,
// 2 reserved bytes, version (major<<24 | minor<<16 | build), payload size,
// all little-endian.
constexpr size_t kImageHeaderSize = 16;
std::vector<uint8_t> MakeImage(uint16_t type, uint32_t version, const std::vector<uint8_t>& payload);

constexpr uint32_t FileVersion(unsigned major, unsigned minor, unsigned build)
{
    return (static_cast<uint32_t>(major) << 24) | (static_cast<uint32_t>(minor) << 16) | (build & 0xFFFFu);
}

// One thing the demo wrote, for the listing that the demo prints.
struct DemoItem
{
    std::string path; // relative to the package directory
    std::string what;
};

struct DemoPackage
{
    std::string fromVersion; // the sensor's firmware before the upgrade
    std::string toVersion;   // the target of the configuration that applies
    std::string sensorFile;  // relative to the package directory
    std::string flashDir;    // where the sensor keeps flashed bytes
    std::vector<DemoItem> items;
};

// Writes the package and the sensor into directory, which exists and is
// empty. False, with error naming the file, when a write fails.
bool WriteDemoPackage(const std::string& directory, DemoPackage& package, std::string& error);

} // namespace host
