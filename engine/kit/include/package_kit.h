// The package kit of the simulated sensor: what an upgrade package and the
// sensor it is tried on are made of, written once for everything that makes
// them (the tool's demo and rehearsal twin, the tests, the fuzzers, the
// benchmarks): the CRC-32 of images, images with the header that the
// simulated sensor reads (sim_files.h), its sensor files, and the texts of
// configuration files in the package's format (package_format.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "package_format.h"
#include "sim_control.h"
#include "sim_files.h"

namespace kit
{

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- CRC-32

// The CRC-32 of bytes (reflected, polynomial 0xEDB88320, as zip and OpenNI
// compute it): libdeflate's.
uint32_t Crc32(const void* data, size_t size);
uint32_t Crc32(const std::vector<uint8_t>& bytes);
// bytes with four bytes appended that give the whole the CRC-32 crc.
std::vector<uint8_t> WithCrc(std::vector<uint8_t> bytes, uint32_t crc);

// ---------------------------------------------------------------- images

// A file version: major in bits 24-31, minor in 16-23, build in 0-15.
constexpr uint32_t FileVersion(unsigned major, unsigned minor, unsigned build)
{
    return (static_cast<uint32_t>(major & 0xFFu) << 24) | (static_cast<uint32_t>(minor & 0xFFu) << 16) |
           (build & 0xFFFFu);
}

// The image header of sim::kImageHeaderSize bytes.
std::vector<uint8_t> ImageHeader(uint16_t type, uint32_t version, uint32_t payloadSize);
// The header and the payload after it.
std::vector<uint8_t> MakeImage(uint16_t type, uint32_t version, const std::vector<uint8_t>& payload);
// An image whose CRC-32 is crc: the header, the payload and four bytes that
// make it so, which the header counts as payload.
std::vector<uint8_t> ImageWithCrc(uint16_t type, uint32_t version, const std::vector<uint8_t>& payload, uint32_t crc);

// ------------------------------------------------------- the sensor file

// The sensor file of sensor, as the simulated engine reads it: its firmware
// and table, and its flash size, faults and image swaps where it has other
// than the defaults.
Json SensorDocument(const sim::SimSensorState& sensor);
// That document as the sensor file's text.
std::string SensorFileText(const sim::SimSensorState& sensor);

// ---------------------------------------------- configuration files (INI)

// The names of the version directory and its configuration files are
// package::VersionDirName and package::ConfigFileName.

// A number as a configuration gives an offset in hexadecimal: "0x1F000".
std::string HexNumber(uint32_t value);

// The sections of a configuration file, each a few lines ending in a line
// end: [Versions], [UpgArea] (bounds as number texts), [Files].
std::string VersionsSection(uint32_t buildMin, uint32_t buildMax, uint32_t buildTarget);
std::string UpgradeAreaSection(const std::string& min, const std::string& max, unsigned keepAlgorithmParams);
std::string FilesSection(size_t count);
// The section of entry n that uploads the image name (inside the version
// directory) whose CRC-32 is crc, at offset (a number text).
std::string UploadEntry(size_t n, const std::string& name, uint32_t crc, const std::string& offset);

// --------------------------------------------------------------- writing

// bytes written to the file at path, which they replace; false, with error
// naming the file and why, when that fails.
bool WriteFile(const std::string& path, const void* data, size_t size, std::string& error);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);
bool WriteFile(const std::string& path, const std::string& text, std::string& error);

} // namespace kit
