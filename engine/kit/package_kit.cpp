#include "package_kit.h"

#include <libdeflate.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kit
{

namespace
{

void PutLittleEndian(std::vector<uint8_t>& bytes, size_t at, uint32_t value, size_t width)
{
    // Lowest byte first: 0x1234 with a width of 2 is stored as 34 12. The caller makes sure that
    // at + width stays inside bytes, since the indexing isn't checked.
    for (size_t i = 0; i < width; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The CRC's register, which libdeflate inverts on the way in and out.
uint32_t RegisterAfter(uint32_t before, const void* data, size_t size)
{
    return ~libdeflate_crc32(~before, data, size);
}

// The register after one byte b from a register of 0: entry b of the table
// that a byte-wise CRC steps by.
const std::array<uint32_t, 256>& StepTable()
{
    // Filled on the first call and shared by later ones.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> entries{};
        for (uint32_t b = 0; b < 256; ++b)
        {
            const uint8_t byte = static_cast<uint8_t>(b);
            entries[b] = RegisterAfter(0, &byte, 1);
        }
        return entries;
    }();
    return table;
}

// A section's header line, and a key's line, of a configuration text.
std::string Header(const std::string& section)
{
    return "[" + section + "]\n";
}

std::string Line(const char* key, const std::string& value)
{
    return std::string(key) + "=" + value + "\n";
}

Json FaultJson(const sim::SimFault& fault)
{
    Json item = {{"call", fault.call}};
    // Optional keys are left out rather than written empty or false.
    if (!fault.property.empty())
        item["property"] = fault.property;
    item["nth"] = fault.nth;
    item["status"] = fault.status;
    if (fault.sticky)
        item["sticky"] = true;
    if (fault.raise)
        item["exception"] = true;
    return item;
}

} // namespace

uint32_t Crc32(const void* data, size_t size)
{
    // libdeflate answers 0 for a null buffer, the CRC of no bytes
    return static_cast<uint32_t>(libdeflate_crc32(0, data, size));
}

uint32_t Crc32(const std::vector<uint8_t>& bytes)
{
    return Crc32(bytes.data(), bytes.size());
}

// Appends four bytes so that the CRC of the whole becomes crc. For empty bytes and a crc of
// 0x2144DF1C, the backward pass finds the entries FF 72 00 ED, and the forward pass turns them
// into the bytes 00 00 00 00, which have that CRC.
std::vector<uint8_t> WithCrc(std::vector<uint8_t> bytes, uint32_t crc)
{
    // Each step of the byte-wise CRC sets the top byte of the register from
    // one table entry alone, and the top bytes of the 256 entries all differ:
    // so the four entries that lead to the wanted register can be found
    // backwards, and the bytes that select them forwards.
    const std::array<uint32_t, 256>& table = StepTable();
    std::array<uint8_t, 256> byTopByte{};
    // Inverts the table by top byte: given the top byte of a register, byTopByte names the entry
    // that was used last.
    for (uint32_t i = 0; i < 256; ++i)
        byTopByte[table[i] >> 24] = static_cast<uint8_t>(i);

    std::array<uint8_t, 4> index{};
    uint32_t wanted = ~crc;
    for (size_t step = index.size(); step-- > 0;)
    {
        index[step] = byTopByte[wanted >> 24];
        // Undoes one step: the XOR takes the entry out and the shift moves the rest back up. The
        // low byte that comes in is unknown and left 0, but four steps never bring it to the top,
        // where it would be read.
        wanted = (wanted ^ table[index[step]]) << 8;
    }
    uint32_t r = ~Crc32(bytes);
    for (const uint8_t entry : index)
    {
        // A byte-wise step picks its entry by the register's low byte XOR the data byte, so the
        // same XOR gives the byte that picks this entry. With r at 0xFFFFFFFF and entry FF, that
        // byte is 00.
        bytes.push_back(static_cast<uint8_t>((r ^ entry) & 0xFF));
        r = (r >> 8) ^ table[entry];
    }
    return bytes;
}

std::vector<uint8_t> ImageHeader(uint16_t type, uint32_t version, uint32_t payloadSize)
{
    std::vector<uint8_t> header(sim::kImageHeaderSize, 0);
    std::memcpy(header.data(), sim::kImageMagic, sizeof(sim::kImageMagic));
    PutLittleEndian(header, sim::kImageTypeAt, type, 2);
    PutLittleEndian(header, sim::kImageVersionAt, version, 4);
    PutLittleEndian(header, sim::kImagePayloadSizeAt, payloadSize, 4);
    return header;
}

std::vector<uint8_t> MakeImage(uint16_t type, uint32_t version, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> image = ImageHeader(type, version, static_cast<uint32_t>(payload.size()));
    image.insert(image.end(), payload.begin(), payload.end());
    return image;
}

std::vector<uint8_t> ImageWithCrc(uint16_t type, uint32_t version, const std::vector<uint8_t>& payload, uint32_t crc)
{
    constexpr uint32_t kPatchSize = 4;
    // The size must include the four bytes that WithCrc adds later, because the CRC covers the
    // header too: a payload of 10 bytes is declared as 14.
    std::vector<uint8_t> image = ImageHeader(type, version, static_cast<uint32_t>(payload.size()) + kPatchSize);
    image.insert(image.end(), payload.begin(), payload.end());
    return WithCrc(std::move(image), crc);
}

Json SensorDocument(const sim::SimSensorState& sensor)
{
    Json document = Json::object();
    sim::StoreSensor(sensor, document);
    if (sensor.flashSize != sim::kDefaultFlashSize)
        document["flash_size"] = sensor.flashSize;
    if (sensor.inMemory)
        document[sim::kInMemoryKey] = true;
    if (!sensor.faults.empty())
    {
        Json faults = Json::array();
        for (const sim::SimFault& fault : sensor.faults)
            faults.push_back(FaultJson(fault));
        document["faults"] = std::move(faults);
    }
    if (!sensor.swaps.empty())
    {
        Json swaps = Json::array();
        for (const sim::SimImageSwap& swap : sensor.swaps)
            swaps.push_back(Json{{"nth", swap.nth}, {"with", swap.with}});
        document["swap_images"] = std::move(swaps);
    }
    return document;
}

std::string SensorFileText(const sim::SimSensorState& sensor)
{
    return SensorDocument(sensor).dump(2) + "\n";
}

std::string HexNumber(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", static_cast<unsigned>(value));
    return text;
}

std::string VersionsSection(uint32_t buildMin, uint32_t buildMax, uint32_t buildTarget)
{
    return Header(CONFIG_SECTION_VERSIONS) + Line(CONFIG_KEY_BUILD_MIN, std::to_string(buildMin)) +
           Line(CONFIG_KEY_BUILD_MAX, std::to_string(buildMax)) +
           Line(CONFIG_KEY_BUILD_TARGET, std::to_string(buildTarget));
}

std::string UpgradeAreaSection(const std::string& min, const std::string& max, unsigned keepAlgorithmParams)
{
    return Header(CONFIG_SECTION_UPGRADE_AREA) + Line(CONFIG_KEY_AREA_MIN, min) + Line(CONFIG_KEY_AREA_MAX, max) +
           Line(CONFIG_KEY_KEEP_ALGO_PARAMS, std::to_string(keepAlgorithmParams));
}

std::string FilesSection(size_t count)
{
    return Header(CONFIG_SECTION_FILES) + Line(CONFIG_KEY_NUM_FILES, std::to_string(count));
}

std::string UploadEntry(size_t n, const std::string& name, uint32_t crc, const std::string& offset)
{
    return Header(package::FileSection(static_cast<int>(n))) + Line(CONFIG_KEY_SENSOR_SPECIFIC, "0") +
           Line(CONFIG_KEY_NAME, name) + Line(CONFIG_KEY_CRC, std::to_string(crc)) + Line(CONFIG_KEY_OFFSET, offset);
}

bool WriteFile(const std::string& path, const void* data, size_t size, std::string& error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // If the file didn't open, the stream is already in a failed state and this writes nothing.
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes the buffered bytes, so the stream is tested only afterwards; a failure to
    // flush would otherwise go unnoticed.
    out.close();
    if (out)
        return true;
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error)
{
    return WriteFile(path, bytes.data(), bytes.size(), error);
}

bool WriteFile(const std::string& path, const std::string& text, std::string& error)
{
    return WriteFile(path, text.data(), text.size(), error);
}

} // namespace kit
