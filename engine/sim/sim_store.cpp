// The two forms of the sensor's store: its file, with the flash folder and
// the hold beside it, and memory.
#include <XnOS.h>

#include "sim_engine.h"
#include "sim_files.h"
#include "sim_platform.h"

namespace sim::detail
{

bool FileStore::OpenFolder(const std::string& path)
{
    if (folder_.IsOpen() && path == folderPath_)
        return true;
    std::string folder;
    SplitPath(path, folder, name_);
    folderPath_ = path;
    return folder_.Open(folder);
}

XnStatus FileStore::ReadSettings(const std::string& path, std::vector<SimFault>& faults,
                                 std::vector<SimImageSwap>& swaps)
{
    // No folder: no sensor file, and nothing in force.
    if (!OpenFolder(path))
        return errno == ENOENT || errno == ENOTDIR ? XnStatus(XN_STATUS_OK) : XnStatus(XN_STATUS_OS_FILE_OPEN_FAILED);
    Json document;
    bool found = false;
    XnStatus status = ReadSensorDocument(folder_, name_, document, found);
    if (status != XN_STATUS_OK || !found)
        return status;
    // a sensor file that is no longer one kept in memory is read afresh
    const auto inMemory = document.find(kInMemoryKey);
    if (path != memoryPath_ || inMemory == document.end() || *inMemory != true)
        inMemory_ = false;
    status = ParseFaults(document, faults);
    return status == XN_STATUS_OK ? ParseSwaps(document, swaps) : status;
}

XnStatus FileStore::Open(const std::string& path, XnDeviceSharingMode mode, bool reopening, SimSensorState& sensor)
{
    // No sensor: nothing to hold, and no lock file left where none was.
    struct stat info;
    if (!OpenFolder(path))
    {
        const bool missing = errno == ENOENT || errno == ENOTDIR;
        return missing ? XnStatus(XN_STATUS_DEVICE_NOT_CONNECTED) : XnStatus(XN_STATUS_OS_FILE_OPEN_FAILED);
    }
    if (folder_.Stat(name_, info) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return XN_STATUS_DEVICE_NOT_CONNECTED;
    // The sensor is the file that the path leads to, not the path: its hold
    // is taken beside that file.
    platform::Folder folder;
    std::string file = name_;
    if (!folder.OpenIn(folder_, ".") || !folder.FollowLinks(file))
        return XN_STATUS_OS_FILE_OPEN_FAILED;
    // Held before it is read, so that what is read is what this hold keeps.
    // A mode other than shared gets the stricter hold.
    XnStatus status = hold_.Take(folder, LockFileFor(file), mode != XN_DEVICE_SHARED);
    if (status != XN_STATUS_OK)
        return status;
    // a sensor kept in memory is the one in sensor already
    if (inMemory_ && path == memoryPath_)
        return XN_STATUS_OK;
    Json document;
    bool found = false;
    SimSensorState read;
    status = ReadSensorDocument(folder, file, document, found);
    if (status == XN_STATUS_OK && !found)
        status = XN_STATUS_DEVICE_NOT_CONNECTED;
    if (status == XN_STATUS_OK)
        status = ParseSensor(document, read);
    if (status != XN_STATUS_OK)
    {
        // a sensor already open stays so, with its hold
        if (!reopening)
            Close();
        return status;
    }
    inMemory_ = read.inMemory;
    memoryPath_ = path;
    fileFolder_ = std::move(folder);
    file_ = file;
    sensor = std::move(read);
    document_ = std::move(document);
    return XN_STATUS_OK;
}

XnStatus FileStore::Commit(const std::string&, const SimSensorState& next)
{
    if (inMemory_)
        return XN_STATUS_OK;
    Json document = document_;
    StoreSensor(next, document);
    const XnStatus status = WriteSensorDocument(HeldFolder(), HeldName(), document);
    if (status == XN_STATUS_OK)
        document_ = std::move(document);
    return status;
}

XnStatus FileStore::PutBytes(const std::string&, uint32_t offset, std::vector<uint8_t>&& bytes)
{
    if (inMemory_)
        return XN_STATUS_OK;
    const std::string flashDir = FlashDirFor(HeldName());
    platform::Folder flash;
    if ((HeldFolder().MakeDirectory(flashDir) != 0 && errno != EEXIST) || !flash.OpenIn(HeldFolder(), flashDir))
        return XN_STATUS_OS_FILE_WRITE_FAILED;
    // made by root, the folder is the package owner's, as the sensor file's folder is
    flash.GiveToOwnerOf(HeldFolder());
    return WriteFileAtomically(flash, FlashBytesName(offset), bytes.data(), bytes.size());
}

XnStatus FileStore::DropBytes(const std::string&, uint32_t offset)
{
    if (inMemory_)
        return XN_STATUS_OK;
    platform::Folder flash;
    if (!flash.OpenIn(HeldFolder(), FlashDirFor(HeldName())))
        return errno == ENOENT ? XnStatus(XN_STATUS_OK) : XnStatus(XN_STATUS_OS_FAILED_TO_DELETE_FILE);
    return RemoveFile(flash, FlashBytesName(offset));
}

void MemoryStore::Load(std::vector<SimFault> faults, std::vector<SimImageSwap> swaps)
{
    faults_ = std::move(faults);
    swaps_ = std::move(swaps);
    bytes_.clear();
}

XnStatus MemoryStore::ReadSettings(const std::string&, std::vector<SimFault>& faults, std::vector<SimImageSwap>& swaps)
{
    faults = faults_;
    swaps = swaps_;
    return XN_STATUS_OK;
}

XnStatus MemoryStore::PutBytes(const std::string&, uint32_t offset, std::vector<uint8_t>&& bytes)
{
    if (keepBytes_)
        bytes_[offset] = std::move(bytes);
    else
        bytes_.erase(offset);
    return XN_STATUS_OK;
}

XnStatus MemoryStore::DropBytes(const std::string&, uint32_t offset)
{
    bytes_.erase(offset);
    return XN_STATUS_OK;
}

} // namespace sim::detail
