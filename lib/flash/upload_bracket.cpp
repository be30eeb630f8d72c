// One upgrade of the flash: the upload-in-progress marker is flashed and the
// upgrade area cleared before the uploads, and the marker deleted after them.
#include "flash/upload_bracket.h"

#include "common/log_texts.h"
#include "common/upgrade_names.h"
#include "control/upgrade_state.h"
#include "flash/area_clearing.h"
#include "flash/file_upload.h"
#include "log/upgrade_log.h"
#include "quarvel_upgrade.h"

namespace
{
// Firmware from this version on keeps the marker at the later offset.
constexpr XnUInt8 MARKER_MOVE_MAJOR = 5;
constexpr XnUInt8 MARKER_MOVE_MINOR = 3;
constexpr XnUInt16 MARKER_MOVE_BUILD = 25;
constexpr XnUInt32 MARKER_OFFSET_BEFORE = 0x3C7C0;
constexpr XnUInt32 MARKER_OFFSET_FROM = 0x3C9C0;

bool IsBelowMarkerMove(const FirmwareVersion& version)
{
    if (version.Major != MARKER_MOVE_MAJOR)
        return version.Major < MARKER_MOVE_MAJOR;
    if (version.Minor != MARKER_MOVE_MINOR)
        return version.Minor < MARKER_MOVE_MINOR;
    return version.Build < MARKER_MOVE_BUILD;
}
} // namespace

XnUInt32 MarkerOffsetFor(const FirmwareVersion& version)
{
    return IsBelowMarkerMove(version) ? MARKER_OFFSET_BEFORE : MARKER_OFFSET_FROM;
}

extern "C" QU_EXPORT QuStatus QU_CALL PreUploadFiles(void)
{
    LOG_MSG(QU_LOG_PRE_UPLOAD);
    State.MarkerOffset = MarkerOffsetFor(State.FirmwareVersion);
    State.MarkerOffsetSet = true;

    const XnStatus status = FlashFile(State.MarkerOffset, QU_MARKER_IMAGE_NAME);
    if (status != XN_STATUS_OK)
        return status;
    LOG_STATUS(XN_STATUS_OK, "Pre upload files result : %d %s");

    return ClearUpgradeArea();
}

extern "C" QU_EXPORT QuStatus QU_CALL PostUploadFiles(void)
{
    LOG_MSG(QU_LOG_POST_UPLOAD_START);
    // a marker left in flash is not a finished upgrade: the host must hear it
    const XnStatus status = ClearMarkerFile();
    if (status != XN_STATUS_OK)
    {
        LOG_MSG("Post upload files actions failed.");
        return status;
    }
    LOG_MSG(QU_LOG_POST_UPLOAD_DONE);
    return XN_STATUS_OK;
}
