// The status codes that the library returns besides those of OpenNI and the
// engine. Where the library must refuse something on its own it uses an
// existing OpenNI code whose text fits, named here once.
#pragma once

#include <XnOS.h>
#include <XnStatus.h>

// A configured number text is malformed.
constexpr XnStatus STATUS_BAD_NUMBER = 0x00010015;
// An image file's CRC-32 differs from the configured CRC.
constexpr XnStatus STATUS_CRC_MISMATCH = 0x000307FB;

// A configuration file with a text on one line too long for OpenNI's INI
// reader, refused before the reader is handed it.
constexpr XnStatus STATUS_CONFIG_LINE_TOO_LONG = XN_STATUS_INTERNAL_BUFFER_TOO_SMALL;
// An image name that is not a bare file name inside the version directory.
constexpr XnStatus STATUS_IMAGE_NAME_REFUSED = XN_STATUS_OS_INVALID_FILE;
// An image path that does not fit its 256-byte buffer.
constexpr XnStatus STATUS_IMAGE_PATH_TOO_LONG = XN_STATUS_INTERNAL_BUFFER_TOO_SMALL;
// The engine reports more files than the table array holds, so an area can't
// be known to be clear.
constexpr XnStatus STATUS_FILE_TABLE_TOO_LARGE = XN_STATUS_INTERNAL_BUFFER_TOO_SMALL;
// The marker is to be cleared but none was flashed since the library loaded.
constexpr XnStatus STATUS_NO_MARKER = XN_STATUS_INVALID_OPERATION;
// The image buffer could not be allocated.
constexpr XnStatus STATUS_NO_BUFFER = XN_STATUS_ALLOC_FAILED;
