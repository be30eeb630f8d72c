// CRC-32 of image bytes as the sensor records it: the reflected polynomial
// 0xEDB88320 with initial and final inversion, the same value as OpenNI's
// xnOSStrNCRC32. The sensor works it out for every flashed image, so it must
// cost little beside the host's own pass over the file: on x86 with
// carry-less multiplication the bytes are folded 128 or 64 at a time;
// elsewhere, and for short tails, eight table lookups take eight bytes at a
// time.
#include <cstring>
#include <initializer_list>

#include "sim_engine.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SIM_CRC_FOLDING 1
#endif

namespace sim::detail
{

namespace
{

constexpr uint32_t kPolynomial = 0xEDB88320;

struct Tables
{
    uint32_t t[8][256];
    Tables()
    {
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

const Tables& TheTables()
{
    static const Tables tables;
    return tables;
}

// crc is the running value without its final inversion.
uint32_t UpdateByTables(uint32_t crc, const uint8_t* data, size_t size)
{
    const Tables& tables = TheTables();
    const auto& t = tables.t;
    while (size >= 8)
    {
        uint32_t low;
        uint32_t high;
        std::memcpy(&low, data, 4);
        std::memcpy(&high, data + 4, 4);
        // the bytes are taken in memory order; the hosts of the engine are little-endian
        low ^= crc;
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
        data += 8;
        size -= 8;
    }
    while (size-- > 0)
        crc = (crc >> 8) ^ t[0][(crc ^ *data++) & 0xFF];
    return crc;
}

#ifdef SIM_CRC_FOLDING

// Folding with carry-less multiplication: 128-bit lanes of the message are
// multiplied by powers of x modulo the polynomial (bit-reflected) that carry
// them forward over the lanes after them, until one lane is left; it is
// reduced to 32 bits by Barrett's method. Each pair of constants is x^(d+32)
// and x^(d-32) mod P for a fold over d bits.
#define SIM_CRC_TARGET __attribute__((target("pclmul,sse4.1")))
#define SIM_CRC_WIDE_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

alignas(16) const uint64_t kFold1024[] = {0x01e88ef372ULL, 0x014a7fe880ULL};
alignas(16) const uint64_t kFold512[] = {0x0154442bd4ULL, 0x01c6e41596ULL};
alignas(16) const uint64_t kFold128[] = {0x01751997d0ULL, 0x00ccaa009eULL};
alignas(16) const uint64_t kFold64[] = {0x0163cd6124ULL, 0x0000000000ULL};
alignas(16) const uint64_t kBarrett[] = {0x01db710641ULL, 0x01f7011641ULL};

// lane carried 128 bits forward onto next
SIM_CRC_TARGET inline __m128i Fold(__m128i lane, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x11), next), _mm_clmulepi64_si128(lane, k, 0x00));
}

// The last lane, *lane, with the 16-byte blocks that follow it (size a
// multiple of 16), down to the CRC.
SIM_CRC_TARGET uint32_t FinishFolding(const __m128i* lane, const uint8_t* data, size_t size)
{
    const __m128i k128 = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold128));
    __m128i x1 = _mm_loadu_si128(lane);
    for (; size >= 16; data += 16, size -= 16)
        x1 = Fold(x1, k128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data)));

    // 128 bits to 64
    const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x = _mm_clmulepi64_si128(x1, k128, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x);
    __m128i k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
    x = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x00), x);

    // Barrett reduction to 32 bits
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
    x = _mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x10);
    x = _mm_clmulepi64_si128(_mm_and_si128(x, mask), k, 0x00);
    x1 = _mm_xor_si128(x1, x);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// Four lanes, 64 bytes a step. size is at least 64 and a multiple of 16.
SIM_CRC_TARGET uint32_t UpdateByFolding(uint32_t crc, const uint8_t* data, size_t size)
{
    const __m128i* in = reinterpret_cast<const __m128i*>(data);
    __m128i x1 = _mm_xor_si128(_mm_loadu_si128(in + 0), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = _mm_loadu_si128(in + 1);
    __m128i x3 = _mm_loadu_si128(in + 2);
    __m128i x4 = _mm_loadu_si128(in + 3);
    in += 4;
    size -= 64;

    const __m128i k512 = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold512));
    for (; size >= 64; in += 4, size -= 64)
    {
        x1 = Fold(x1, k512, _mm_loadu_si128(in + 0));
        x2 = Fold(x2, k512, _mm_loadu_si128(in + 1));
        x3 = Fold(x3, k512, _mm_loadu_si128(in + 2));
        x4 = Fold(x4, k512, _mm_loadu_si128(in + 3));
    }

    const __m128i k128 = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold128));
    __m128i last = Fold(Fold(Fold(x1, k128, x2), k128, x3), k128, x4);
    return FinishFolding(&last, reinterpret_cast<const uint8_t*>(in), size);
}

// Eight lanes in four 256-bit registers, 128 bytes a step. size is at least
// 128 and a multiple of 16.
SIM_CRC_WIDE_TARGET inline __m256i WideFold(__m256i lanes, __m256i k, __m256i next)
{
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(lanes, k, 0x11), next),
                            _mm256_clmulepi64_epi128(lanes, k, 0x00));
}

SIM_CRC_WIDE_TARGET uint32_t UpdateByWideFolding(uint32_t crc, const uint8_t* data, size_t size)
{
    const __m256i* in = reinterpret_cast<const __m256i*>(data);
    __m256i y1 = _mm256_xor_si256(_mm256_loadu_si256(in + 0), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
    __m256i y2 = _mm256_loadu_si256(in + 1);
    __m256i y3 = _mm256_loadu_si256(in + 2);
    __m256i y4 = _mm256_loadu_si256(in + 3);
    in += 4;
    size -= 128;

    const __m256i k1024 = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kFold1024)));
    for (; size >= 128; in += 4, size -= 128)
    {
        y1 = WideFold(y1, k1024, _mm256_loadu_si256(in + 0));
        y2 = WideFold(y2, k1024, _mm256_loadu_si256(in + 1));
        y3 = WideFold(y3, k1024, _mm256_loadu_si256(in + 2));
        y4 = WideFold(y4, k1024, _mm256_loadu_si256(in + 3));
    }

    // the eight lanes in message order, one onto the next
    const __m128i k128 = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold128));
    __m128i last = _mm256_castsi256_si128(y1);
    for (const __m256i* pair : {&y1, &y2, &y3, &y4})
    {
        if (pair != &y1)
            last = Fold(last, k128, _mm256_castsi256_si128(*pair));
        last = Fold(last, k128, _mm256_extracti128_si256(*pair, 1));
    }
    return FinishFolding(&last, reinterpret_cast<const uint8_t*>(in), size);
}

bool CanFold()
{
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return can;
}

bool CanFoldWide()
{
    static const bool can = CanFold() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
    return can;
}

#endif

} // namespace

uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t size)
{
    uint32_t running = ~crc;
#ifdef SIM_CRC_FOLDING
    const size_t folded = size & ~static_cast<size_t>(15);
    if (size >= 128 && CanFoldWide())
        running = UpdateByWideFolding(running, data, folded);
    else if (size >= 64 && CanFold())
        running = UpdateByFolding(running, data, folded);
    else
        return ~UpdateByTables(running, data, size);
    data += folded;
    size -= folded;
#endif
    return ~UpdateByTables(running, data, size);
}

uint32_t Crc32(const uint8_t* data, size_t size)
{
    return Crc32Update(0, data, size);
}

} // namespace sim::detail
