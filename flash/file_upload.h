// Uploading the configured image files, one entry per call.
#pragma once

#include <XnStatus.h>

// Asks the engine to write the image file at path into flash at offset.
XnStatus FlashFile(XnUInt32 offset, const char* path);

// The configured CRC as a 32-bit integer for the log, defined for every
// double: not-a-number and infinities give 0, other values are truncated and
// taken modulo 2^32.
XnInt32 ConfiguredCrcAsInt32(double crc);
// True when the configured CRC is exactly the actual CRC taken unsigned.
bool CrcMatches(double configured, XnUInt32 actual);
