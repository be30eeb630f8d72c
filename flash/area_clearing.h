// Deleting the files of a flash area: the configured upgrade area before an
// upload, the marker file after it.
#pragma once

#include <XnStatus.h>

// The area from "UpgArea" of the located configuration file.
XnStatus ClearUpgradeArea();
// Deletes every file that starts in [first, end), read-only ones made
// writable first; keepAlgorithmParams non-zero spares ALGORITHM_PARAMS files.
XnStatus ClearArea(XnUInt32 first, XnUInt32 end, XnUInt32 keepAlgorithmParams);
// Deletes the files that start at MarkerOffset.
XnStatus ClearMarkerFile();
