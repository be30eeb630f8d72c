// The marker that brackets an upload.
#pragma once

#include "device_records.h"

// Flash offset of the upload-in-progress marker for a firmware version.
XnUInt32 MarkerOffsetFor(const FirmwareVersion& version);
