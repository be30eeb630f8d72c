#include "commands/demo_package.h"

#include <cstdint>
#include <cstdlib>

#include "common/flash_file_types.h"
#include "common/upgrade_names.h"
#include "host_text.h"
#include "package/package_signature.h"
#include "package_format.h"
#include "package_kit.h"
#include "platform/host_platform.h"

namespace host
{

namespace
{

constexpr unsigned kMajor = 5;
constexpr unsigned kMinor = 3;
constexpr unsigned kFromBuild = 20;
constexpr unsigned kTargetBuild = 45;

constexpr const char* kVersionDir = "5.3";
constexpr const char* kMarkerImage = QU_MARKER_IMAGE_NAME;
constexpr const char* kSensorFile = sim::kSensorFileName;
constexpr const char* kFlashDir = "sim-sensor.flash";

// The upgrade area of both configurations: the application and its
// parameter files; boot code below it and the per-sensor files above it
// stay. The upload marker (0x3C7C0 for this firmware) lies outside it.
constexpr const char* kAreaMin = "0x40000";
constexpr const char* kAreaMax = "0x100000";

// Deterministic bytes that look like firmware to no one in particular.
std::vector<uint8_t> Payload(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& byte : bytes)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

// An image of the package and the configuration entry that flashes it.
struct PackageImage
{
    const char* name;
    uint16_t type;
    const char* typeName;
    size_t payloadSize;
    const char* offsetText; // as the configuration writes it: hexadecimal or decimal
    std::vector<uint8_t> bytes;
};

// The listing shows every offset in hexadecimal, whichever way the
// configuration writes it.
std::string OffsetInHex(const char* offsetText)
{
    return kit::HexNumber(static_cast<uint32_t>(std::strtoul(offsetText, nullptr, 0)));
}

// One entry of a configuration file that uploads an image, and a blank
// line after it for the reader.
std::string UploadEntry(size_t number, const PackageImage& image)
{
    return kit::UploadEntry(number, image.name, kit::Crc32(image.bytes), image.offsetText) + "\n";
}

// The sections before the entries, each followed by a blank line.
std::string Header(unsigned buildMin, unsigned buildMax, size_t numFiles)
{
    return kit::VersionsSection(buildMin, buildMax, kTargetBuild) + "\n" +
           kit::UpgradeAreaSection(kAreaMin, kAreaMax, 1) + "\n" + kit::FilesSection(numFiles) + "\n";
}

struct SensorFile
{
    uint16_t id;
    uint16_t type;
    uint32_t version;
    uint32_t offset;
    size_t bytes; // what the file held when it was flashed at the factory
    uint16_t attributes;
};

} // namespace

bool WriteDemoPackage(const std::string& directory, DemoPackage& package, std::string& error)
{
    const uint32_t from = kit::FileVersion(kMajor, kMinor, kFromBuild);
    const uint32_t target = kit::FileVersion(kMajor, kMinor, kTargetBuild);
    package = DemoPackage{};
    package.fromVersion = VersionText(from);
    package.toVersion = VersionText(target);
    package.sensorFile = kSensorFile;
    package.flashDir = std::string(kFlashDir) + platform::kPathSeparator;

    const std::string versionDir = platform::JoinPath(directory, kVersionDir);
    std::string reason;
    if (!platform::MakeDirectory(versionDir, reason))
    {
        error = "cannot create " + versionDir + ": " + reason;
        return false;
    }

    // The images of release 5.3.45, at their real sizes.
    std::vector<PackageImage> images = {
        {"Application_5.3.45.bin", APPLICATION, "APPLICATION", 251552, "0x40000", {}},
        {"DepthCmos_5.3.45.bin", DEPTH_CMOS, "DEPTH_CMOS", 16384 - sim::kImageHeaderSize, "524288", {}},
        {"FixedParams_5.3.45.bin", FIXED_PARAMS, "FIXED_PARAMS", 7968, "0xA0000", {}},
        {"Descriptors_5.3.45.bin", DESCRIPTORS, "DESCRIPTORS", 1850, "0xB0000", {}},
    };
    uint32_t seed = 1;
    for (PackageImage& image : images)
    {
        image.bytes = kit::MakeImage(image.type, target, Payload(image.payloadSize, seed++));
        const std::string path = platform::JoinPath(kVersionDir, image.name);
        if (!kit::WriteFile(platform::JoinPath(directory, path), image.bytes, error))
            return false;
    }
    const PackageImage& application = images[0];
    const PackageImage& depthCmos = images[1];
    const PackageImage& fixedParams = images[2];
    const PackageImage& descriptors = images[3];

    // Config.001 serves sensors at builds 30 to 40, which only need the new
    // application; it does not apply to this sensor's build 20 and sends
    // the search on to Config.002.
    std::string config1 = Header(30, 40, 2) + UploadEntry(1, application) +
                          "[File2]\n"
                          "SensorSpecific=0\n"
                          "Name=Dummy\n";
    // Config.002 serves builds 0 to 25: every image of the release, a
    // function clause for the host, the per-sensor ID parameters (never
    // overwritten from a package) and a slot kept free.
    std::string config2 = Header(0, 25, 7) + UploadEntry(1, application) +
                          "[File2]\n"
                          "Function=RestoreCalibration\n\n" +
                          UploadEntry(3, depthCmos) +
                          "[File4]\n"
                          "SensorSpecific=1\n"
                          "Name=IdParams.bin\n\n" +
                          UploadEntry(5, fixedParams) +
                          "[File6]\n"
                          "SensorSpecific=0\n"
                          "Name=Dummy\n\n" +
                          UploadEntry(7, descriptors);
    const std::string config1Path = platform::JoinPath(kVersionDir, package::ConfigFileName(1));
    const std::string config2Path = platform::JoinPath(kVersionDir, package::ConfigFileName(2));
    if (!kit::WriteFile(platform::JoinPath(directory, config1Path), config1, error) ||
        !kit::WriteFile(platform::JoinPath(directory, config2Path), config2, error))
        return false;

    // The marker stands in flash while the upgrade runs; its header type
    // keeps the sensor at its old version until it is removed.
    std::vector<uint8_t> markerText(48, 0);
    const char* note = "firmware upgrade in progress";
    std::memcpy(markerText.data(), note, std::strlen(note));
    const std::vector<uint8_t> marker = kit::MakeImage(UPGRADE_IN_PROGRESS, 0, markerText);
    if (!kit::WriteFile(platform::JoinPath(directory, kMarkerImage), marker, error))
        return false;

    // The sensor as it left the factory at 5.3.20.
    const uint32_t factory = kit::FileVersion(kMajor, kMinor, 0);
    const std::vector<SensorFile> files = {
        {1, BOOT_SECTOR, factory, 0x0, 4096, flash_file::kReadOnly},
        {2, BOOT_MANAGER, factory, 0x1000, 27648, flash_file::kReadOnly},
        {3, APPLICATION, from, 0x40000, 238720, 0},
        {4, DEPTH_CMOS, from, 0x80000, 16384, 0},
        {5, ALGORITHM_PARAMS, from, 0x90000, 6144, 0},
        {6, FIXED_PARAMS, factory, 0xA0000, 7984, flash_file::kReadOnly},
        {7, DESCRIPTORS, factory, 0xB0000, 1792, flash_file::kReadOnly},
        {8, DEBUG_PARAMS, from, 0xC0000, 512, 0},
        {9, ID_PARAMS, factory, 0x100000, 256, flash_file::kReadOnly},
        {10, PRODUCTION_FILE, factory, 0x110000, 1024, flash_file::kReadOnly},
    };
    sim::SimSensorState sensor;
    sensor.major = kMajor;
    sensor.minor = kMinor;
    sensor.build = kFromBuild;
    for (const SensorFile& file : files)
    {
        const std::vector<uint8_t> bytes = Payload(file.bytes, 1000u + file.id);
        sensor.files.push_back({file.id, file.type, file.version, file.offset,
                                static_cast<uint32_t>((file.bytes + 1) / 2),
                                static_cast<uint16_t>(kit::Crc32(bytes) & 0xFFFFu), file.attributes});
    }
    if (!kit::WriteFile(platform::JoinPath(directory, kSensorFile), kit::SensorFileText(sensor), error))
        return false;

    // the vendor's list of the package's files, which the demo signs
    std::string sums;
    const auto list = [&sums](const std::string& path, const std::string& bytes) {
        package::Sha256 hash;
        hash.Add(bytes.data(), bytes.size());
        sums += package::HexOf(hash.Final()) + "  " + path + "\n";
    };
    list(std::string(kVersionDir) + "/" + package::ConfigFileName(1), config1);
    list(std::string(kVersionDir) + "/" + package::ConfigFileName(2), config2);
    for (const PackageImage& image : images)
        list(std::string(kVersionDir) + "/" + image.name, std::string(image.bytes.begin(), image.bytes.end()));
    list(kMarkerImage, std::string(marker.begin(), marker.end()));
    if (!kit::WriteFile(platform::JoinPath(directory, package::kSumsFile), sums, error))
        return false;

    package.items.push_back({config1Path, "builds 30..40 to " + package.toVersion + ", 2 entries (does not apply to " +
                                              package.fromVersion + ")"});
    package.items.push_back(
        {config2Path, "builds 0..25 to " + package.toVersion +
                          ", 7 entries: 4 images, a function clause, a sensor-specific entry, a Dummy"});
    for (const PackageImage& image : images)
        package.items.push_back({platform::JoinPath(kVersionDir, image.name),
                                 std::string(image.typeName) + ", " + std::to_string(image.bytes.size()) +
                                     " bytes, CRC-32 " + kit::HexNumber(kit::Crc32(image.bytes)) + ", at " +
                                     OffsetInHex(image.offsetText)});
    package.items.push_back({kMarkerImage, "upload marker, " + std::to_string(marker.size()) + " bytes"});
    package.items.push_back({package::kSumsFile, "the SHA-256 of each file above, as sha256sum writes them"});
    package.items.push_back({kSensorFile, "simulated sensor at " + package.fromVersion + ", " +
                                              std::to_string(files.size()) + " files; upgrade area " + kAreaMin + ".." +
                                              kAreaMax + " keeps ALGORITHM_PARAMS, read-only files inside it and out"});
    return true;
}

} // namespace host
