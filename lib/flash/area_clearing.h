// Deleting the files of a flash area: the configured upgrade area before an
// upload, the marker file after it.
#pragma once

#include <XnStatusCodes.h>

// The refusals of a clearing, each an OpenNI status whose text fits.
// The engine reports more files than the table array holds, so an area can't
// be known to be clear.
constexpr XnStatus STATUS_FILE_TABLE_TOO_LARGE = XN_STATUS_INTERNAL_BUFFER_TOO_SMALL;
// The marker is to be cleared but none was flashed since the library loaded.
constexpr XnStatus STATUS_NO_MARKER = XN_STATUS_INVALID_OPERATION;

// The area from "UpgArea" of the located configuration file.
XnStatus ClearUpgradeArea();
// Deletes every file that starts in [first, end), read-only ones made
// writable first; keepAlgorithmParams non-zero spares ALGORITHM_PARAMS files.
XnStatus ClearArea(XnUInt32 first, XnUInt32 end, XnUInt32 keepAlgorithmParams);
// Deletes the files that start at MarkerOffset.
XnStatus ClearMarkerFile();
