// The CRC-32 of an image, as UploadFile checks it: exactly the value of
// OpenNI's xnOSStrNCRC32, from the fastest routine that the build has
// (cmake/image_crc.cmake). It cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>

#if QU_IMAGE_CRC_ISAL
#include <isa-l/crc.h>
#else
#include <libdeflate.h>
#endif

inline uint32_t ImageCrc32(const void* data, size_t size)
{
#if QU_IMAGE_CRC_ISAL
    return crc32_gzip_refl(0, static_cast<const unsigned char*>(data), size);
#else
    return libdeflate_crc32(0, data, size);
#endif
}
