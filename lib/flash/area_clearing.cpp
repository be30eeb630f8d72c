#include "flash/area_clearing.h"

#include <XnOS.h>

#include "common/flash_file_types.h"
#include "common/log_texts.h"
#include "config/config_files.h"
#include "control/flash_file_table.h"
#include "control/upgrade_state.h"
#include "log/upgrade_log.h"
#include "quarvel_upgrade.h"

namespace
{
constexpr XnUInt16 CLEARED_ATTRIBUTES = 0;
// The marker is deleted whatever its type.
constexpr XnUInt32 KEEP_NO_ALGORITHM_PARAMS = 0;

// Sends a whole attribute word of 0 and not the old word less one bit, so the request carries over
// none of the file's other attributes.
XnStatus CancelReadOnly(XnUInt16 id)
{
    FileAttributesRequest request = {id, CLEARED_ATTRIBUTES};
    const XnGeneralBuffer buffer = XnGeneralBufferPack(&request, sizeof(request));
    return SensorDevice.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FILE_ATTRIBUTES, buffer);
}

XnStatus DeleteFile(XnUInt16 id)
{
    // This property takes a plain integer, so the id itself is the value; the attribute change
    // needs a buffer because it sends two fields.
    return SensorDevice.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_DELETE_FILE, static_cast<XnUInt64>(id));
}

// Deletes one file of the area, unless it is spared.
XnStatus ClearEntry(const FlashFileEntry& entry, XnUInt32 keepAlgorithmParams)
{
    LOG_MSG("Current file (ID %d) is in upgrade area ...", entry.Id);
    LOG_MSG(QU_LOG_AREA_FILE_INFO "%#X CRC %d offset %#X size %d type %d version %d.", entry.Attributes, entry.Crc,
            entry.Offset, static_cast<int>(entry.SizeInWords), entry.Type, static_cast<int>(entry.Version));
    // Any non-zero setting spares the parameters, not just 1.
    if (keepAlgorithmParams != 0)
    {
        LOG_MSG("Checking if the file is the algorithm params ...");
        if (entry.Type == ALGORITHM_PARAMS)
        {
            LOG_MSG("The current file is the algorithm params file. Hence it won't be deleted.");
            // A spared file is reported as success so that the loop in ClearArea goes on to the
            // next entry.
            return XN_STATUS_OK;
        }
        LOG_MSG("The current file is not the algorithm params file.");
    }

    LOG_MSG("Current file (ID %d)" QU_LOG_AREA_FILE_DELETED, entry.Id);
    // The read-only attribute is lifted by a request of its own, which has to come before the
    // deletion.
    if ((entry.Attributes & flash_file::kReadOnly) != 0)
    {
        LOG_MSG("Current file (ID %d) is read-only, cancelling read-only.", entry.Id);
        CHECK_STEP(CancelReadOnly(entry.Id), "Cancelling read-only result rc : %d %s.");
    }
    else
    {
        LOG_MSG("Current file (ID %d) is not read-only", entry.Id);
    }
    CHECK_STEP(DeleteFile(entry.Id), "Deleting file result rc : %d %s.");
    return XN_STATUS_OK;
}

// The log texts of reading one bound of the area.
struct AreaBoundTexts
{
    // The first %s takes the text read from the file; the %d and %s after it take the status.
    const char* checking;
    const char* notFound;
    const char* notNumber;
};

const AreaBoundTexts AREA_MIN_TEXTS = {
    "Checking minimal memory offest of upgrade area from config file: %s  rc : %d %s.",
    "Min mem value not found. Failed to Clear Upgrade Area.",
    "Min mem value is not valid number. Failed to Clear Upgrade Area.",
};
const AreaBoundTexts AREA_MAX_TEXTS = {
    "Checking maximal memory offest of upgrade area from config file: %s  rc : %d %s.",
    "Max mem value not found. Failed to Clear Upgrade Area.",
    "Max mem value is not valid number. Failed to Clear Upgrade Area.",
};

// Reads one bound of the area into the text buffer that both bounds share (a
// failed read leaves the text before it there, where OpenNI's reader is its
// POSIX one; Windows' profile reader empties it); false once the failure has
// been logged and status says what to return.
bool ReadAreaBound(const ConfigCopy& config, const char* key, const AreaBoundTexts& texts, char (&text)[TEXT_SIZE],
                   XnUInt32& bound, XnStatus& status)
{
    if (config.ReadRefused(CONFIG_SECTION_UPGRADE_AREA, key, status))
        return false;
    status = xnOSReadStringFromINI(config.ReadPath(), CONFIG_SECTION_UPGRADE_AREA, key, text, sizeof(text));
    LOG_STATUS(status, texts.checking, text);
    if (status != XN_STATUS_OK)
    {
        LOG_MSG("%s", texts.notFound);
        return false;
    }
    if (!ParseConfigNumber(text, bound))
    {
        LOG_MSG("%s", texts.notNumber);
        status = QU_STATUS_BAD_NUMBER;
        return false;
    }
    return true;
}
} // namespace

XnStatus ClearUpgradeArea()
{
    LOG_MSG(QU_LOG_UPGRADE_AREA_CLEARING);
    XnUInt32 first = 0;
    XnUInt32 end = 0;
    char text[TEXT_SIZE] = {};
    XnStatus status = XN_STATUS_OK;
    const ConfigCopy config(State.ConfigPath);
    if (!ReadAreaBound(config, CONFIG_KEY_AREA_MIN, AREA_MIN_TEXTS, text, first, status))
        return status;
    if (!ReadAreaBound(config, CONFIG_KEY_AREA_MAX, AREA_MAX_TEXTS, text, end, status))
        return status;

    XnUInt32 keepAlgorithmParams = 0;
    CHECK_CONFIG_READ(config, CONFIG_SECTION_UPGRADE_AREA, CONFIG_KEY_KEEP_ALGO_PARAMS);
    CHECK_STEP(xnOSReadIntFromINI(config.ReadPath(), CONFIG_SECTION_UPGRADE_AREA, CONFIG_KEY_KEEP_ALGO_PARAMS,
                                  &keepAlgorithmParams),
               "Checking if to keep algorithm params file result %d rc %d (%s)", static_cast<int>(keepAlgorithmParams));

    status = ClearArea(first, end, keepAlgorithmParams);
    if (status == XN_STATUS_OK)
        LOG_MSG(QU_LOG_UPGRADE_AREA_CLEARED);
    else
        LOG_MSG("Clearing sensor firmware upgrade area failed.");
    return status;
}

XnStatus ClearArea(XnUInt32 first, XnUInt32 end, XnUInt32 keepAlgorithmParams)
{
    LOG_MSG(QU_LOG_AREA_CLEARING_HEAD "%#X" QU_LOG_AREA_CLEARING_AND "%#X .. ", first, end);
    if (keepAlgorithmParams != 0)
        LOG_MSG("Algorithm params file will not be deleted !");
    else
        LOG_MSG("Algorithm params file might be deleted as in a usual upgrade process.");

    // The loop works on this one snapshot. Deletion goes by file id and not by position, so the
    // indexes stay usable while files disappear from the device.
    FlashFileEntry entries[FLASH_FILE_LIST_CAPACITY];
    XnUInt16 count = 0;
    CHECK_STEP(ReadFlashFileTable(entries, count), "Getting file list on the device rc : %d %s.");
    // files beyond the array could lie in the area: it can't be known to be clear
    if (count > FLASH_FILE_LIST_CAPACITY)
    {
        LOG_MSG("The device reported %u files, more than the %u that can be read. No file is deleted.",
                static_cast<unsigned>(count), static_cast<unsigned>(FLASH_FILE_LIST_CAPACITY));
        return STATUS_FILE_TABLE_TOO_LARGE;
    }

    // The refusal above guarantees that count fits the array, so no clamping is needed as in
    // LogFileList.
    for (XnUInt16 index = 0; index < count; ++index)
    {
        const FlashFileEntry& entry = entries[index];
        // Only the start offset decides. For 0x40000 to 0x80000, a file at 0x40000 is deleted and
        // one at 0x80000 stays, as does one that starts at 0x3FF00 and reaches into the area.
        if (entry.Offset < first || entry.Offset >= end)
        {
            LOG_MSG("Current file (ID %d) is not in upgrade area", entry.Id);
            continue;
        }
        // The first failure ends the run, and later entries are not tried.
        const XnStatus status = ClearEntry(entry, keepAlgorithmParams);
        if (status != XN_STATUS_OK)
            return status;
    }

    // Also reached when no file matched or when a parameters file was spared and still lies in the
    // area.
    LOG_MSG("Area between offsets %#X and %#X is now clean.", first, end);
    return XN_STATUS_OK;
}

XnStatus ClearMarkerFile()
{
    LOG_MSG("Clearing file at offset %#X...", State.MarkerOffset);
    // before any marker was flashed, offset 0 holds the sensor's own files
    XnStatus status = STATUS_NO_MARKER;
    // A range of one offset selects only files that start exactly there: a marker at 0x1000 gives
    // [0x1000, 0x1001).
    if (State.MarkerOffsetSet)
        status = ClearArea(State.MarkerOffset, State.MarkerOffset + 1, KEEP_NO_ALGORITHM_PARAMS);
    else
        LOG_MSG("No marker file was flashed since the library was loaded; nothing is deleted.");

    if (status == XN_STATUS_OK)
        LOG_MSG("Clearing file successful.");
    else
        LOG_MSG("Clearing file failed.");
    return status;
}
