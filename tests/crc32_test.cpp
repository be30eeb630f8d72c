// The CRC-32 of images: UploadFile checks an image with ImageCrc32 (ISA-L's
// or libdeflate's, as the build has them) and the simulated engine records the CRC
// of what it flashes with its Crc32 and Crc32Update. Both must give exactly
// what OpenNI's xnOSStrNCRC32 gives, whatever the length of the bytes and the
// alignment of their start, as configured CRCs are worked out with it.
#include <XnOS.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>

#include "flash/image_crc.h"
#include "sim_engine.h"

namespace
{

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

uint32_t OpenNiCrc(const uint8_t* data, size_t size)
{
    XnUInt32 crc = 0;
    EXPECT_EQ(xnOSStrNCRC32(const_cast<XnUChar*>(data), static_cast<XnUInt32>(size), &crc), XN_STATUS_OK);
    return crc;
}

uint32_t UploadCrc(const uint8_t* data, size_t size)
{
    return ImageCrc32(data, size);
}

uint32_t EngineCrc(const uint8_t* data, size_t size)
{
    return sim::detail::Crc32(data, size);
}

const struct
{
    const char* name;
    uint32_t (*crc)(const uint8_t*, size_t);
} kImplementations[] = {{"UploadFile's", UploadCrc}, {"the engine's", EngineCrc}};

// Random bytes in a buffer aligned to 16, as UploadFile obtains its buffer.
struct AlignedBytes
{
    explicit AlignedBytes(size_t size, uint32_t seed)
        : data(static_cast<uint8_t*>(xnOSMallocAligned(size, 16)), xnOSFreeAligned)
    {
        std::mt19937 random(seed);
        for (size_t i = 0; i < size; ++i)
            data.get()[i] = static_cast<uint8_t>(random() >> 24);
    }
    std::unique_ptr<uint8_t, void (*)(const void*)> data;
};

void ExpectAsOpenNi(const uint8_t* data, size_t size)
{
    const uint32_t expected = OpenNiCrc(data, size);
    for (const auto& implementation : kImplementations)
        EXPECT_EQ(implementation.crc(data, size), expected) << implementation.name << " CRC of " << size << " bytes at "
                                                            << reinterpret_cast<uintptr_t>(data) % 16 << " past 16";
}

TEST(Crc32, KnownAnswer)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(OpenNiCrc(digits, sizeof(digits)), 0xCBF43926u);
    for (const auto& implementation : kImplementations)
        EXPECT_EQ(implementation.crc(digits, sizeof(digits)), 0xCBF43926u) << implementation.name;
}

// Short lengths take the paths of a folding CRC that long ones never reach:
// no full block, a partial last block, and every tail.
TEST(Crc32, EveryLengthUpTo4096)
{
    const AlignedBytes bytes(4096, 1);
    for (size_t size = 0; size <= 4096; ++size)
        ExpectAsOpenNi(bytes.data.get(), size);
}

TEST(Crc32, LargeBuffersAtUnalignedStartsAndOddLengths)
{
    const AlignedBytes bytes(16 * MiB + 16, 2);
    const struct
    {
        size_t start;
        size_t size;
    } cases[] = {
        {1, 16 * MiB - 1}, {3, 4 * MiB + 77}, {15, 1 * MiB + 1}, {7, 64 * KiB + 33}, {9, 100003},
    };
    for (const auto& c : cases)
        ExpectAsOpenNi(bytes.data.get() + c.start, c.size);
}

// The engine takes an image in chunks: a CRC continued over the rest of the
// bytes is the CRC of them all, wherever the cut falls.
TEST(Crc32, EngineContinuesACrcOverMoreBytes)
{
    constexpr size_t kSize = 300001;
    const AlignedBytes bytes(kSize, 3);
    const uint8_t* data = bytes.data.get();
    const uint32_t whole = OpenNiCrc(data, kSize);
    for (size_t cut :
         {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(4095), size_t(128 * KiB), kSize - 1, kSize})
    {
        const uint32_t first = sim::detail::Crc32Update(0, data, cut);
        EXPECT_EQ(first, OpenNiCrc(data, cut)) << "cut at " << cut;
        EXPECT_EQ(sim::detail::Crc32Update(first, data + cut, kSize - cut), whole) << "cut at " << cut;
    }
    EXPECT_EQ(sim::detail::Crc32Update(whole, nullptr, 0), whole) << "nothing more keeps the CRC";
}

} // namespace
