#include "crc_patch.h"

#include <array>
#include <cstddef>

namespace
{
constexpr uint32_t CRC_POLYNOMIAL = 0xEDB88320;
constexpr uint32_t CRC_XOR = 0xFFFFFFFF;

const std::array<uint32_t, 256>& CrcTable()
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t r = i;
            for (int bit = 0; bit < 8; ++bit)
                r = (r & 1) != 0 ? (r >> 1) ^ CRC_POLYNOMIAL : r >> 1;
            t[i] = r;
        }
        return t;
    }();
    return table;
}

// The register after the bytes, before the final inversion.
uint32_t CrcRegister(const std::vector<uint8_t>& bytes)
{
    uint32_t r = CRC_XOR;
    for (uint8_t byte : bytes)
        r = (r >> 8) ^ CrcTable()[(r ^ byte) & 0xFF];
    return r;
}

} // namespace

uint32_t Crc32Of(const std::vector<uint8_t>& bytes)
{
    return CrcRegister(bytes) ^ CRC_XOR;
}

std::vector<uint8_t> WithCrc(std::vector<uint8_t> bytes, uint32_t crc)
{
    // Each step of the table-driven CRC sets the top byte of the register
    // from one table entry alone, and the top bytes of the 256 entries all
    // differ: so the four entries that lead to the wanted register can be
    // found backwards, and the bytes that select them forwards.
    const std::array<uint32_t, 256>& table = CrcTable();
    std::array<uint8_t, 256> byTopByte{};
    for (uint32_t i = 0; i < 256; ++i)
        byTopByte[table[i] >> 24] = static_cast<uint8_t>(i);

    std::array<uint8_t, 4> index{};
    uint32_t wanted = crc ^ CRC_XOR;
    for (int step = 3; step >= 0; --step)
    {
        index[static_cast<std::size_t>(step)] = byTopByte[wanted >> 24];
        wanted = (wanted ^ table[index[static_cast<std::size_t>(step)]]) << 8;
    }
    uint32_t r = CrcRegister(bytes);
    for (uint8_t entry : index)
    {
        bytes.push_back(static_cast<uint8_t>((r ^ entry) & 0xFF));
        r = (r >> 8) ^ table[entry];
    }
    return bytes;
}
