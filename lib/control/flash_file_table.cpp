#include "control/flash_file_table.h"

#include <algorithm>

#include "common/flash_file_types.h"
#include "common/log_texts.h"
#include "control/upgrade_state.h"
#include "log/upgrade_log.h"

namespace
{
// Heading titles start where their columns start in the entry lines.
#define FILE_LIST_HEADING_FORMAT "%-3s %-22s %-8s    %-8s   %-8s %-8s"
#define FILE_LIST_ENTRY_FORMAT "%-3d %-22s %2x.%02x.%04x  0x%-8X %-8d    0x%-8X%s"

// A file version: major in bits 24-31, minor in 16-23, build in 0-15.
constexpr unsigned VERSION_MAJOR_SHIFT = 24;
constexpr unsigned VERSION_MINOR_SHIFT = 16;
constexpr XnUInt32 VERSION_BYTE_MASK = 0xFF;
constexpr XnUInt32 VERSION_BUILD_MASK = 0xFFFF;

unsigned VersionMajor(XnUInt32 version)
{
    return (version >> VERSION_MAJOR_SHIFT) & VERSION_BYTE_MASK;
}
unsigned VersionMinor(XnUInt32 version)
{
    return (version >> VERSION_MINOR_SHIFT) & VERSION_BYTE_MASK;
}
unsigned VersionBuild(XnUInt32 version)
{
    return version & VERSION_BUILD_MASK;
}
} // namespace

const char* FlashFileTypeName(XnUInt16 type)
{
    return flash_file::TypeName(type);
}

XnStatus ReadFlashFileTable(FlashFileEntry (&entries)[FLASH_FILE_LIST_CAPACITY], XnUInt16& count)
{
    // The engine gets a small record that points to the caller's entries, not the entries
    // themselves.
    FlashFileList list = {entries, FLASH_FILE_LIST_CAPACITY};
    const XnGeneralBuffer buffer = XnGeneralBufferPack(&list, sizeof(list));
    const XnStatus status = SensorDevice.GetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FILE_LIST, buffer);
    // A failed read reports 0 entries, so a loop over count touches nothing in the unfilled array.
    count = status == XN_STATUS_OK ? list.Count : 0;
    return status;
}

XnStatus LogFileList()
{
    FlashFileEntry entries[FLASH_FILE_LIST_CAPACITY];
    XnUInt16 count = 0;
    const XnStatus status = ReadFlashFileTable(entries, count);
    if (status != XN_STATUS_OK)
    {
        LOG_MSG(QU_LOG_LISTING_ERROR "%s", xnGetStatusString(status));
        return status;
    }

    LOG_MSG(FILE_LIST_HEADING_FORMAT, "Id", "Type", "Version", "Offset", "SizeInWords", "Crc");
    // With 130 files reported, 100 are printed and the closing line gives both numbers.
    const XnUInt16 listed = std::min(count, FLASH_FILE_LIST_CAPACITY);
    for (XnUInt16 index = 0; index < listed; ++index)
    {
        const FlashFileEntry& entry = entries[index];
        LOG_MSG(FILE_LIST_ENTRY_FORMAT, entry.Id, FlashFileTypeName(entry.Type), VersionMajor(entry.Version),
                VersionMinor(entry.Version), VersionBuild(entry.Version), entry.Offset,
                static_cast<int>(entry.SizeInWords), entry.Crc,
                (entry.Attributes & flash_file::kReadOnly) != 0 ? QU_LOG_READ_ONLY_MARK : "");
    }
    if (count > FLASH_FILE_LIST_CAPACITY)
        LOG_MSG(QU_LOG_LISTING_CUT_HEAD "%u" QU_LOG_LISTING_CUT_MIDDLE "%u are listed.", static_cast<unsigned>(count),
                static_cast<unsigned>(FLASH_FILE_LIST_CAPACITY));
    // A cut listing still counts as success here, whereas ClearArea refuses such a table.
    return XN_STATUS_OK;
}
