// CRC-32 of image bytes as the sensor records it: the reflected polynomial
// 0xEDB88320 with initial and final inversion, the same value as OpenNI's
// xnOSStrNCRC32. The sensor works it out for every flashed image, so it must
// cost little beside the host's own pass over the file: libdeflate folds the
// bytes with carry-less multiplication where the processor has it.
#include <libdeflate.h>

#include "sim_engine.h"

namespace sim::detail
{

uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t size)
{
    // libdeflate continues a finished CRC, as Crc32Update does, but answers
    // 0 for a null buffer whatever the CRC so far
    return size == 0 ? crc : libdeflate_crc32(crc, data, size);
}

uint32_t Crc32(const uint8_t* data, size_t size)
{
    return Crc32Update(0, data, size);
}

} // namespace sim::detail
