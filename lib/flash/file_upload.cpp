/*
 * Turns one numbered section of the configuration file into one flash request, after checking that
 * the image on disk has the configured CRC. Control runs through UploadFile: it reads the
 * section's keys in turn, leaves early with success for an entry to be skipped or with an error
 * status for a refused one, then sizes and checksums the image and calls FlashFile. The engine is
 * given the image's path, not the bytes that were checksummed. Results that outlast a call are
 * kept in the shared State: the entry count, which CheckNumFiles must set before GetNumFiles can
 * report it, and the mark of whether the last entry reached the engine.
 */
#include "flash/file_upload.h"

#include <XnOS.h>

#include <cmath>
#include <cstring>

#include "common/log_texts.h"
#include "config/config_files.h"
#include "control/upgrade_state.h"
#include "flash/image_crc.h"
#include "log/upgrade_log.h"
#include "quarvel_upgrade.h"

namespace
{
constexpr XnSizeT IMAGE_BUFFER_ALIGNMENT = 16;
constexpr XnUInt16 FLASHED_FILE_ATTRIBUTES = 0;
constexpr double TWO_TO_THE_32 = 4294967296.0;

// The image's CRC-32, from one aligned buffer of exactly its size that is
// released before the caller goes on to the flash request.
XnStatus ComputeImageCrc(const char* imagePath, XnUInt32 size, XnUInt32& crc)
{
    void* buffer = xnOSMallocAligned(size, IMAGE_BUFFER_ALIGNMENT);
    // a large buffer is fresh memory: in huge pages it fills with a fraction
    // of the page faults
    if (buffer != nullptr)
        QuAdviseHugePages(buffer, size);
    // A failed allocation becomes a status here, so it takes the same log line and the same exit
    // as a failed load; crc is written only on success.
    XnStatus status = buffer != nullptr ? xnOSLoadFile(imagePath, buffer, size) : STATUS_NO_BUFFER;
    LOG_STATUS(status, "Loading file to a buffer. rc : %d %s.");
    if (status == XN_STATUS_OK)
    {
        // exactly xnOSStrNCRC32's value, some thirty to a hundred times faster
        crc = ImageCrc32(buffer, size);
        LOG_STATUS(status, "Checking actual CRC. Result %u. rc : %d %s.", crc);
    }
    if (buffer != nullptr)
        xnOSFreeAligned(buffer);
    return status;
}
} // namespace

// For example, 3000000000.0 gives -1294967296 and 4294967297.0 gives 1.
XnInt32 ConfiguredCrcAsInt32(double crc)
{
    if (!std::isfinite(crc))
        return 0;
    double wrapped = std::fmod(std::trunc(crc), TWO_TO_THE_32);
    // fmod keeps the sign of its first argument, so -1.0 is still -1 here and becomes 4294967295,
    // which is returned as -1.
    if (wrapped < 0)
        wrapped += TWO_TO_THE_32;
    // The step through unsigned is needed because converting a double above 2147483647 straight to
    // a signed 32-bit integer is undefined.
    return static_cast<XnInt32>(static_cast<XnUInt32>(wrapped));
}

// A double holds each 32-bit integer exactly, so plain equality loses nothing. A negative,
// fractional or not-a-number value matches no CRC: -1.0 differs from 4294967295 although both are
// logged as -1.
bool CrcMatches(double configured, XnUInt32 actual)
{
    return configured == static_cast<double>(actual);
}

XnStatus FlashFile(XnUInt32 offset, const char* path)
{
    FlashFileRequest request = {offset, path, FLASHED_FILE_ATTRIBUTES};
    // The buffer refers to request by address, so request and the text at path must both stay
    // alive until SetProperty returns.
    const XnGeneralBuffer buffer = XnGeneralBufferPack(&request, sizeof(request));
    // the entry counts as handed to the engine whatever the engine answers
    State.LastFileSkipped = 0;
    const XnStatus status = SensorDevice.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FLASH_FILE, buffer);
    LOG_STATUS(status, QU_LOG_FLASHED "%#X rc : %d %s.", offset);
    return status;
}

extern "C" QU_EXPORT QuStatus QU_CALL CheckNumFiles(void)
{
    // a refused file counts no entries, as a read that wrote nothing
    State.NumFiles = 0;
    const ConfigCopy config(State.ConfigPath);
    CHECK_CONFIG_READ(config, CONFIG_SECTION_FILES, CONFIG_KEY_NUM_FILES);
    XnUInt32 count = 0;
    const XnStatus status = xnOSReadIntFromINI(config.ReadPath(), CONFIG_SECTION_FILES, CONFIG_KEY_NUM_FILES, &count);
    LOG_STATUS(status, "Checking number of files, result : %d rc : %d %s.", static_cast<int>(count));
    // Stored even when the read failed; count started at 0, so a reader that wrote nothing leaves
    // 0 entries.
    State.NumFiles = static_cast<int32_t>(count);
    return status;
}

extern "C" QU_EXPORT int32_t QU_CALL GetNumFiles(void)
{
    LOG_MSG("Getting number of files result: %d .", State.NumFiles);
    return State.NumFiles;
}

// Read this before the next flash request: FlashFile clears the mark too, also when PreUploadFiles
// calls it for the marker.
extern "C" QU_EXPORT int32_t QU_CALL IsLastFileSkipped(void)
{
    return State.LastFileSkipped;
}

extern "C" QU_EXPORT QuStatus QU_CALL UploadFile(int32_t n)
{
    // Set first so that each early return below leaves it at 1, refusals included. The host
    // therefore needs the status as well: success with 1 is a skipped entry, an error with 1 is
    // one that failed before the flash request.
    State.LastFileSkipped = 1;
    LOG_MSG(QU_LOG_UPLOAD_START "%d ..", n);

    char section[TEXT_SIZE] = {};
    package::FormatFileSection(section, sizeof(section), n);
    const ConfigCopy config(State.ConfigPath);

    // a Function too long refuses the entry: skipping it would be a guess
    CHECK_CONFIG_READ(config, section, CONFIG_KEY_FUNCTION);
    char function[TEXT_SIZE] = {};
    // Only the presence of a readable Function matters, not its text; a failed read is the
    // ordinary case and goes on to the upload.
    if (xnOSReadStringFromINI(config.ReadPath(), section, CONFIG_KEY_FUNCTION, function, sizeof(function)) ==
        XN_STATUS_OK)
    {
        LOG_MSG(QU_LOG_SKIP_FUNCTION_CLAUSE "%s " QU_LOG_SKIPPED_ENTRY ", returnrning XN_STATUS_OK.", section);
        return XN_STATUS_OK;
    }

    XnUInt32 sensorSpecific = 0;
    CHECK_CONFIG_READ(config, section, CONFIG_KEY_SENSOR_SPECIFIC);
    CHECK_STEP(xnOSReadIntFromINI(config.ReadPath(), section, CONFIG_KEY_SENSOR_SPECIFIC, &sensorSpecific),
               "Checking if file is sensor specific. Result %d . rc : %d %s.", static_cast<int>(sensorSpecific));
    // Exactly 1 skips the entry; 0 or 2 would go on. The key itself is required, since a failed
    // read has already returned its status.
    if (sensorSpecific == 1)
    {
        LOG_MSG(QU_LOG_SKIP_SENSOR_SPECIFIC "and upgrade is configured not to include sensor specific files - hence "
                                            "file %s " QU_LOG_SKIPPED_ENTRY ", returnrning XN_STATUS_OK.",
                section);
        return XN_STATUS_OK;
    }

    char name[TEXT_SIZE] = {};
    CHECK_CONFIG_READ(config, section, CONFIG_KEY_NAME);
    CHECK_STEP(xnOSReadStringFromINI(config.ReadPath(), section, CONFIG_KEY_NAME, name, sizeof(name)),
               "Reading name of the file %s rc : %d %s.", name);
    // Tested before the path, CRC and offset are looked at, so a dummy entry succeeds without
    // them.
    if (strcmp(name, CONFIG_DUMMY_NAME) == 0)
    {
        LOG_MSG(QU_LOG_SKIP_DUMMY " - succesfull file upload, returnrning XN_STATUS_OK.");
        return XN_STATUS_OK;
    }

    // the engine is handed this path: it must name a file inside the version directory
    if (!package::IsBareFileName(name))
    {
        LOG_MSG("File name %s is not a file name inside %s. Failed to upload.", name, State.ConfigDir);
        return STATUS_IMAGE_NAME_REFUSED;
    }
    char imagePath[TEXT_SIZE] = {};
    if (!FormatImagePath(imagePath, sizeof(imagePath), State.ConfigDir, name))
    {
        LOG_MSG("File path of %s is longer than %u characters. Failed to upload.", name,
                static_cast<unsigned>(TEXT_SIZE - 1));
        return STATUS_IMAGE_PATH_TOO_LONG;
    }
    LOG_MSG(QU_LOG_IMAGE_PATH "%s.", imagePath);

    double configuredCrc = 0.0;
    CHECK_CONFIG_READ(config, section, CONFIG_KEY_CRC);
    CHECK_STEP(xnOSReadDoubleFromINI(config.ReadPath(), section, CONFIG_KEY_CRC, &configuredCrc),
               "Checking configured CRC. Result : %lf rc : %d %s.", configuredCrc);

    char offsetText[TEXT_SIZE] = {};
    CHECK_CONFIG_READ(config, section, CONFIG_KEY_OFFSET);
    CHECK_STEP(xnOSReadStringFromINI(config.ReadPath(), section, CONFIG_KEY_OFFSET, offsetText, sizeof(offsetText)),
               "Checking offset. Result %s. rc : %d %s.", offsetText);
    XnUInt32 offset = 0;
    // Offset is read as text and converted separately, so a malformed number gets its own status
    // instead of reaching the engine as an address.
    if (!ParseConfigNumber(offsetText, offset))
    {
        LOG_MSG("Offset is not valid. Failed to upload.");
        return QU_STATUS_BAD_NUMBER;
    }

    XnUInt32 size = 0;
    CHECK_STEP(xnOSGetFileSize(imagePath, &size), "Checking file size. Result %d. rc : %d %s.", static_cast<int>(size));

    XnUInt32 actualCrc = 0;
    const XnStatus status = ComputeImageCrc(imagePath, size, actualCrc);
    if (status != XN_STATUS_OK)
        return status;

    if (!CrcMatches(configuredCrc, actualCrc))
    {
        LOG_MSG("Configured CRC %d and ctual CRC %d differ. Failed to upload file.",
                ConfiguredCrcAsInt32(configuredCrc), static_cast<int>(actualCrc));
        return QU_STATUS_CRC_MISMATCH;
    }

    State.LastFileSkipped = 0;
    const XnStatus flashed = FlashFile(offset, imagePath);
    if (flashed != XN_STATUS_OK)
        return flashed;

    LOG_MSG(QU_LOG_UPLOAD_START "%d, %s" QU_LOG_UPLOAD_AT_OFFSET "%#X of size %d CRC %d" QU_LOG_UPLOAD_DONE, n,
            imagePath, offset, static_cast<int>(size), static_cast<int>(actualCrc));
    return XN_STATUS_OK;
}
