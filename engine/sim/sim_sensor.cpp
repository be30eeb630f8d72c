// What the simulated sensor does on each device property. A change is
// worked out on a copy of the sensor and takes effect only once its store
// (the sensor file, or memory) holds it, so a failing call changes nothing.
#include <XnOS.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "sim_engine.h"

namespace sim::detail
{

namespace
{

// No files live at id 0: the table hands out ids from 1.
constexpr uint32_t kFirstFileId = 1;
constexpr uint32_t kLastFileId = 0xFFFF;

// The bytes after Build in "Version": a fixed pattern, so that a caller can
// see that the whole block was filled.
constexpr uint8_t kVersionRestBase = 0xA0;

SimFile* FindById(std::vector<SimFile>& files, uint64_t id)
{
    for (SimFile& file : files)
        if (file.id == id)
            return &file;
    return nullptr;
}

SimFile* FindByOffset(std::vector<SimFile>& files, uint32_t offset)
{
    for (SimFile& file : files)
        if (file.offset == offset)
            return &file;
    return nullptr;
}

bool LowestFreeId(const std::vector<SimFile>& files, uint16_t& id)
{
    std::vector<uint16_t> used;
    used.reserve(files.size());
    for (const SimFile& file : files)
        used.push_back(file.id);
    std::sort(used.begin(), used.end());
    uint32_t candidate = kFirstFileId;
    for (uint16_t taken : used)
    {
        if (taken < candidate)
            continue;
        if (taken > candidate)
            break;
        ++candidate;
    }
    if (candidate > kLastFileId)
        return false;
    id = static_cast<uint16_t>(candidate);
    return true;
}

// A new file takes its place in id order, so a table listed by id stays so.
SimFile& InsertById(std::vector<SimFile>& files, uint16_t id)
{
    auto place = std::find_if(files.begin(), files.end(), [id](const SimFile& file) { return file.id > id; });
    SimFile& file = *files.insert(place, SimFile{});
    file.id = id;
    return file;
}

// The time a real sensor's flash takes, spent before the change is made.
void FlashPace(const Engine& engine)
{
    unsigned milliseconds = engine.delayMs;
    if (milliseconds == 0)
    {
        const char* text = std::getenv("XNEE_DELAY_MS");
        if (text != nullptr && text[0] != '\0')
        {
            char* end = nullptr;
            const unsigned long value = std::strtoul(text, &end, 10);
            if (*end == '\0')
                milliseconds = static_cast<unsigned>(std::min<unsigned long>(value, 24UL * 3600 * 1000));
        }
    }
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

XnStatus Commit(Engine& engine, SimSensorState&& next)
{
    const XnStatus status = engine.Store().Commit(engine.sensorPath, next);
    if (status == XN_STATUS_OK)
        engine.sensor = std::move(next);
    return status;
}

// Whether bytes bytes at offset lie inside the flash and clear of every
// other file's bytes. The file at offset itself is the one to be replaced:
// its old extent is no obstacle.
bool HasRoom(const SimSensorState& sensor, uint32_t offset, uint64_t bytes)
{
    const uint64_t start = offset;
    const uint64_t end = start + bytes;
    if (start >= sensor.flashSize || end > sensor.flashSize)
        return false;
    for (const SimFile& file : sensor.files)
    {
        if (file.offset == offset)
            continue;
        const uint64_t fileEnd = uint64_t(file.offset) + 2 * uint64_t(file.size);
        // each begins before the other ends; so an empty file can't sit
        // inside another, but may touch it
        if (file.offset < end && start < fileEnd)
            return false;
    }
    return true;
}

// The swap_images hook: on its nth "FlashFile" an image is replaced
// before the sensor reads it.
XnStatus SwapImage(const Engine& engine, const char* imagePath)
{
    const uint64_t nth = engine.faults.Count("SetProperty", XN_EE_PROPERTY_FLASH_FILE);
    for (const SimImageSwap& swap : engine.swaps)
        if (swap.nth == nth)
        {
            const XnStatus status = CopyImage(swap.with, imagePath);
            if (status != XN_STATUS_OK)
                return status;
        }
    return XN_STATUS_OK;
}

} // namespace

XnStatus OpenSensor(Engine& engine, XnDeviceSharingMode mode, const void* owner)
{
    const XnStatus status = engine.Store().Open(engine.sensorPath, mode, engine.Open(), engine.sensor);
    if (status == XN_STATUS_OK)
        engine.owner = owner;
    return status;
}

void CloseSensor(Engine& engine)
{
    engine.owner = nullptr;
    engine.Store().Close();
}

void FillVersion(const Engine& engine, FirmwareVersion& version)
{
    version.Major = engine.sensor.major;
    version.Minor = engine.sensor.minor;
    version.Build = engine.sensor.build;
    for (size_t i = 0; i < sizeof(version.Rest); ++i)
        version.Rest[i] = static_cast<XnUInt8>(kVersionRestBase + i);
}

XnStatus FillFileList(const Engine& engine, FlashFileList& list)
{
    const std::vector<SimFile>& files = engine.sensor.files;
    const size_t written = std::min<size_t>(list.Count, files.size());
    if (written > 0 && list.Entries == nullptr)
        return XN_STATUS_NULL_OUTPUT_PTR;
    for (size_t i = 0; i < written; ++i)
    {
        const SimFile& file = files[i];
        FlashFileEntry entry;
        entry.Id = file.id;
        entry.Type = file.type;
        entry.Version = file.version;
        entry.Offset = file.offset;
        entry.SizeInWords = file.size;
        entry.Crc = file.crc;
        entry.Attributes = file.attributes;
        entry.Reserved = 0;
        list.Entries[i] = entry;
    }
    // The true size of the table, also when it is larger than the array.
    list.Count = static_cast<XnUInt16>(std::min<size_t>(files.size(), 0xFFFF));
    return XN_STATUS_OK;
}

XnStatus FlashFile(Engine& engine, const FlashFileRequest& request)
{
    if (request.ImagePath == nullptr)
        return XN_STATUS_NULL_INPUT_PTR;
    XnStatus status = SwapImage(engine, request.ImagePath);
    if (status != XN_STATUS_OK)
        return status;
    ImageFile source;
    if ((status = source.Open(request.ImagePath)) != XN_STATUS_OK)
        return status;
    // sized from the file, so an image too large for its place is never read
    if (!HasRoom(engine.sensor, request.FlashOffset, 2 * SizeInWords(source.Size())))
        return kStatusNoRoomInFlash;
    Image image;
    SensorStore& store = engine.Store();
    if ((status = source.Read(image, store.KeepsBytes())) != XN_STATUS_OK)
        return status;

    SimSensorState next = engine.sensor;
    SimFile* file = FindByOffset(next.files, request.FlashOffset);
    if (file == nullptr)
    {
        uint16_t id = 0;
        if (!LowestFreeId(next.files, id))
            return XN_STATUS_INTERNAL_BUFFER_TOO_SMALL;
        file = &InsertById(next.files, id);
    }
    file->type = image.type;
    file->version = image.version;
    file->offset = request.FlashOffset;
    file->size = image.sizeInWords;
    file->crc = image.crc;
    file->attributes = request.Attributes;

    FlashPace(engine);
    // The bytes go down before the table names them.
    status = store.PutBytes(engine.sensorPath, request.FlashOffset, std::move(image.bytes));
    if (status != XN_STATUS_OK)
        return status;
    return Commit(engine, std::move(next));
}

XnStatus DeleteFile(Engine& engine, uint64_t id)
{
    SimSensorState next = engine.sensor;
    const SimFile* file = FindById(next.files, id);
    if (file == nullptr)
        return kStatusNoSuchFile;
    const uint32_t offset = file->offset;
    next.files.erase(next.files.begin() + (file - next.files.data()));

    FlashPace(engine);
    // The table lets go of the file before its bytes go: a stop in between
    // leaves bytes that nothing names, never a file without bytes.
    const XnStatus status = Commit(engine, std::move(next));
    if (status != XN_STATUS_OK)
        return status;
    return engine.Store().DropBytes(engine.sensorPath, offset);
}

XnStatus SetFileAttributes(Engine& engine, const FileAttributesRequest& request)
{
    SimSensorState next = engine.sensor;
    SimFile* file = FindById(next.files, request.Id);
    if (file == nullptr)
        return kStatusNoSuchFile;
    file->attributes = request.Attributes;
    return Commit(engine, std::move(next));
}

XnStatus ResetSensor(Engine& engine)
{
    SimSensorState next = engine.sensor;
    const auto& files = next.files;
    const bool uploading =
        std::any_of(files.begin(), files.end(), [](const SimFile& file) { return file.type == UPGRADE_IN_PROGRESS; });
    const auto application = std::find_if(
        files.begin(), files.end(), [](const SimFile& file) { return file.type == APPLICATION && file.version != 0; });
    // The sensor starts the application in flash, unless an upload marker
    // says that the upgrade did not finish: then it keeps its old version.
    if (!uploading && application != files.end())
    {
        next.major = static_cast<uint8_t>(application->version >> 24);
        next.minor = static_cast<uint8_t>(application->version >> 16);
        next.build = static_cast<uint16_t>(application->version);
    }
    return Commit(engine, std::move(next));
}

} // namespace sim::detail
