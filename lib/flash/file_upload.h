// Uploading the configured image files, one entry per call.
#pragma once

#include <XnOS.h>

// The refusals of an entry before its image is read, each an OpenNI status
// whose text fits. A mismatching CRC is the library's own
// QU_STATUS_CRC_MISMATCH.
// An image name that is not a bare file name inside the version directory.
constexpr XnStatus STATUS_IMAGE_NAME_REFUSED = XN_STATUS_OS_INVALID_FILE;
// An image path that does not fit its 256-byte buffer.
constexpr XnStatus STATUS_IMAGE_PATH_TOO_LONG = XN_STATUS_INTERNAL_BUFFER_TOO_SMALL;
// The image buffer could not be allocated.
constexpr XnStatus STATUS_NO_BUFFER = XN_STATUS_ALLOC_FAILED;

// Asks the engine to write the image file at path into flash at offset.
XnStatus FlashFile(XnUInt32 offset, const char* path);

// The configured CRC as a 32-bit integer for the log, defined for every
// double: not-a-number and infinities give 0, other values are truncated and
// taken modulo 2^32.
XnInt32 ConfiguredCrcAsInt32(double crc);
// True when the configured CRC is exactly the actual CRC taken unsigned.
bool CrcMatches(double configured, XnUInt32 actual);
