// The two forms of the sensor's store: its file, with the flash folder and
// the hold beside it, and memory.
#include <XnOS.h>


#include "package_kit.h"
#include "sim_engine.h"
#include "sim_platform.h"

namespace sim::detail
{

XnStatus FileStore::ReadSettings(const std::string& path, std::vector<SimFault>& faults,
                                 std::vector<SimImageSwap>& swaps)
{
    Json document;
    bool found = false;
    XnStatus status = ReadSensorDocument(path, document, found);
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
    if (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return XN_STATUS_DEVICE_NOT_CONNECTED;
    // The sensor is the file that the path leads to, not the path: its hold
    // is taken beside that file.
    const std::string file = platform::ResolvedPath(path);
    // Held before it is read, so that what is read is what this hold keeps.
    // A mode other than shared gets the stricter hold.
    XnStatus status = hold_.Take(LockFileFor(file), mode != XN_DEVICE_SHARED);
    if (status != XN_STATUS_OK)
        return status;
    // a sensor kept in memory is the one in sensor already
    if (inMemory_ && path == memoryPath_)
        return XN_STATUS_OK;
    Json document;
    bool found = false;
    SimSensorState read;
    status = ReadSensorDocument(file, document, found);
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
    file_ = file;
    sensor = std::move(read);
    document_ = std::move(document);
    return XN_STATUS_OK;
}

XnStatus FileStore::Commit(const std::string& path, const SimSensorState& next)
{
    if (inMemory_)
        return XN_STATUS_OK;
    Json document = document_;
    kit::StoreSensor(next, document);
    const XnStatus status = WriteSensorDocument(Held(path), document);
    if (status == XN_STATUS_OK)
        document_ = std::move(document);
    return status;
}

XnStatus FileStore::PutBytes(const std::string& path, uint32_t offset, std::vector<uint8_t>&& bytes)
{
    if (inMemory_)
        return XN_STATUS_OK;
    const std::string flashDir = FlashDirFor(Held(path));
    if (platform::MakeDirectory(flashDir.c_str()) != 0 && errno != EEXIST)
        return XN_STATUS_OS_FILE_WRITE_FAILED;
    return WriteFileAtomically(FlashBytesPath(flashDir, offset), bytes.data(), bytes.size());
}

XnStatus FileStore::DropBytes(const std::string& path, uint32_t offset)
{
    if (inMemory_)
        return XN_STATUS_OK;
    return RemoveFile(FlashBytesPath(FlashDirFor(Held(path)), offset));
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
