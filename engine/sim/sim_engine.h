// Inside the simulated sensor: the engine's one state record and the
// components that work on it. Nothing here is exported.
#pragma once

#include <XnStatus.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_records.h"
#include "sim_control.h"
#include "sim_platform.h"

namespace sim::detail
{

// The start-up set handed to CreateSensor, in the order it was built: what
// an XnVPropertySet holds. Not exported: it is the simulator's own.
struct PropertySet
{
    struct Property
    {
        std::string name;
        XnUInt64 value;
    };
    struct Module
    {
        std::string name;
        std::vector<Property> properties;
    };
    std::vector<Module> modules;

    Module* Find(const XnChar* name);
    // What a set refers to when its own could not be allocated, so that
    // CreateSensor always has something to read; it allocates nothing.
    static PropertySet& Empty();
};

using Json = nlohmann::ordered_json;

// Calls and properties counted by the faults: the nth call of one
// (call, property) pair, or of every call for "*".
class FaultTable
{
public:
    // The faults of the sensor file (or of the in-memory sensor), replacing
    // those read before.
    void SetLoaded(std::vector<SimFault> faults);
    void Add(const SimFault& fault);
    void Clear();
    void ResetCounters();

    // Counts one call; true when a fault hits it, with its status.
    bool Hit(const char* call, const char* property, XnStatus& status, bool& raise);
    // Calls of that operation on that property counted so far.
    uint64_t Count(const char* call, const char* property) const;

    uint64_t CallCount() const { return total_; }
    std::vector<SimFault> All() const;

private:
    std::vector<SimFault> loaded_;
    std::vector<SimFault> added_;
    std::map<std::string, uint64_t> counters_;
    uint64_t total_ = 0;
    bool vanished_ = false; // a sticky fault has hit
    XnStatus vanishedStatus_ = XN_STATUS_OK;
    bool vanishedRaise_ = false;
};

// The hold of this process on a sensor file (see kStatusSensorHeld): a lock,
// taken without waiting, on a lock file beside the sensor file, never on the
// sensor file itself, which every change replaces by a rename. The holds of
// one process share its descriptor of the file and keep each other out as
// another process's would (see sim_hold.cpp).
class SensorHold
{
public:
    SensorHold() = default;
    ~SensorHold() { Release(); }
    SensorHold(const SensorHold&) = delete;
    SensorHold& operator=(const SensorHold&) = delete;
    // A hold moves to its new place; one that is moved over lets go of its
    // own first.
    SensorHold(SensorHold&& other) noexcept;
    SensorHold& operator=(SensorHold&& other) noexcept;

    // Holds the lock file name in folder, exclusively or shared; taking the file
    // already held changes only the mode. kStatusSensorHeld when another
    // process is in the way: the hold that this process had then stays.
    XnStatus Take(const platform::Folder& folder, const std::string& name, bool exclusive);
    void Release();
    bool Held() const { return handle_ != kNoHandle; }

private:
    void ReleaseLocked(); // Release, the table of held files already locked
    // The lock file's descriptor, or handle where the platform has them,
    // shared with the other holds of this process on the same file.
    static constexpr intptr_t kNoHandle = -1;
    intptr_t handle_ = kNoHandle;
    std::string key_; // the file's key in the table of held files
    bool exclusive_ = false;
    long owner_ = 0; // the process that took it
};

class Journal
{
public:
    // True when a line must be built: kept in memory or XNEE_JOURNAL is set.
    bool Wanted() const;
    // The call about to be carried out, before the engine acts (the file only).
    void Begin(const char* call, const char* module, const char* property, const Json& value);
    // The call carried out, with its status.
    void Record(const char* call, const char* module, const char* property, const Json& value, XnStatus status);

    std::vector<JournalEntry> entries;
    bool keep = true;
};

// Where the sensor is kept between calls: in its file, or in memory. Every
// difference between the two lives behind this interface, so that the
// sensor's operations (sim_sensor.cpp) are written once. path is the sensor
// file that EngineInit chose; the memory form pays it no heed.
class SensorStore
{
public:
    virtual ~SensorStore() = default;

    // The faults and image swaps that EngineInit puts in force.
    virtual XnStatus ReadSettings(const std::string& path, std::vector<SimFault>& faults,
                                  std::vector<SimImageSwap>& swaps) = 0;
    // The sensor opened in mode's way, into sensor. reopening: the sensor is
    // open already, and stays so when this fails.
    virtual XnStatus Open(const std::string& path, XnDeviceSharingMode mode, bool reopening,
                          SimSensorState& sensor) = 0;
    virtual void Close() = 0;
    // next kept as the sensor; a failure keeps what was there.
    virtual XnStatus Commit(const std::string& path, const SimSensorState& next) = 0;
    // Whether the bytes of a flashed image are wanted, in PutBytes.
    virtual bool KeepsBytes() const = 0;
    // The bytes flashed at offset, kept before the table names their file.
    virtual XnStatus PutBytes(const std::string& path, uint32_t offset, std::vector<uint8_t>&& bytes) = 0;
    // The bytes at offset let go of, after the table no longer names them.
    virtual XnStatus DropBytes(const std::string& path, uint32_t offset) = 0;
};

// The sensor file (see sim_sensor_file.cpp), its flash folder beside it, and
// this process's hold on it while it is open.
class FileStore final : public SensorStore
{
public:
    XnStatus ReadSettings(const std::string& path, std::vector<SimFault>& faults,
                          std::vector<SimImageSwap>& swaps) override;
    XnStatus Open(const std::string& path, XnDeviceSharingMode mode, bool reopening, SimSensorState& sensor) override;
    void Close() override
    {
        hold_.Release();
        file_.clear();
        fileFolder_.Close();
    }
    XnStatus Commit(const std::string& path, const SimSensorState& next) override;
    bool KeepsBytes() const override { return !inMemory_; }
    XnStatus PutBytes(const std::string& path, uint32_t offset, std::vector<uint8_t>&& bytes) override;
    XnStatus DropBytes(const std::string& path, uint32_t offset) override;

private:
    // The folder of the sensor path as it was when the path was first
    // used, held open: a package directory renamed or swapped later still
    // gives this engine its own sensor. False when it can't be opened.
    bool OpenFolder(const std::string& path);
    // The file that the sensor path led to when it was opened, as a folder
    // held open and a name in it: the hold, the changes and the flashed
    // bytes all belong to it, so that one sensor reached through two paths
    // (a link) is one sensor, held once.
    const platform::Folder& HeldFolder() const { return file_.empty() ? folder_ : fileFolder_; }
    const std::string& HeldName() const { return file_.empty() ? name_ : file_; }

    Json document_; // the sensor file as last read, written back with each change
    // the sensor file's in_memory: read once from memoryPath_, then kept
    bool inMemory_ = false;
    std::string memoryPath_;
    SensorHold hold_;
    std::string folderPath_; // the sensor path that folder_ was opened for
    platform::Folder folder_;
    std::string name_;
    platform::Folder fileFolder_;
    std::string file_;
};

// The in-memory sensor of the control header: no file is read or written
// but the images that FlashFile reads, and no hold is taken. The engine's
// sensor record is itself the store, so opening and committing have nothing
// to do.
class MemoryStore final : public SensorStore
{
public:
    // What EngineInit reads from now on; flashed bytes are forgotten.
    void Load(std::vector<SimFault> faults, std::vector<SimImageSwap> swaps);
    void SetKeepBytes(bool keep) { keepBytes_ = keep; }
    const std::map<uint32_t, std::vector<uint8_t>>& Bytes() const { return bytes_; }

    XnStatus ReadSettings(const std::string& path, std::vector<SimFault>& faults,
                          std::vector<SimImageSwap>& swaps) override;
    XnStatus Open(const std::string&, XnDeviceSharingMode, bool, SimSensorState&) override { return XN_STATUS_OK; }
    void Close() override {}
    XnStatus Commit(const std::string&, const SimSensorState&) override { return XN_STATUS_OK; }
    bool KeepsBytes() const override { return keepBytes_; }
    XnStatus PutBytes(const std::string& path, uint32_t offset, std::vector<uint8_t>&& bytes) override;
    XnStatus DropBytes(const std::string& path, uint32_t offset) override;

private:
    std::vector<SimFault> faults_;
    std::vector<SimImageSwap> swaps_;
    bool keepBytes_ = true;
    std::map<uint32_t, std::vector<uint8_t>> bytes_;
};

// The whole state of the engine. A default one is the engine of a fresh
// load, and allocates nothing.
struct Engine
{
    bool started = false;   // EngineInit succeeded and no EngineShutdown since
    std::string sensorPath; // resolved by EngineInit

    // The XnVDevice that opened the sensor: the sensor is open while one is
    // set. Only OpenSensor and CloseSensor change it.
    const void* owner = nullptr;
    bool Open() const { return owner != nullptr; }

    bool inMemory = false; // UseInMemorySensor's store is the one in use
    FileStore fileStore;
    MemoryStore memoryStore;
    SensorStore& Store() { return inMemory ? static_cast<SensorStore&>(memoryStore) : fileStore; }

    SimSensorState sensor;           // as it stands; faults are in `faults`, swaps in `swaps`
    std::vector<SimImageSwap> swaps; // from the last EngineInit

    unsigned delayMs = 0;                    // 0: XNEE_DELAY_MS decides
    std::function<void()> onDeviceDestroyed; // OnDeviceDestroyed's hook
    unsigned deviceFootprint = 0;            // SetDeviceFootprint's bytes

    FaultTable faults;
    Journal journal;
};

// The engine's state lives as long as the process: device objects of a
// library that is unloaded at exit may still reach it from their
// destructors, so it is never destroyed.
Engine& TheEngine();

// XNEE_JOURNAL, when relative, made absolute from the current directory
// (sim_journal.cpp).
void ResolveJournalPath();

// Sensor file (sim_sensor_file.cpp).
// path, when relative, joined to the current directory.
std::string FromCurrentDirectory(const std::string& path);
std::string SensorFilePath(const char* directory);
// The folder and the name of the file at path.
void SplitPath(const std::string& path, std::string& folder, std::string& name);
// Beside the sensor file and named like it, with ".flash" or ".lock" in
// place of ".json".
std::string FlashDirFor(const std::string& sensorName);
std::string LockFileFor(const std::string& sensorName);
// The name of the flashed bytes at offset in the flash folder.
std::string FlashBytesName(uint32_t offset);
// The files below are reached by their name in folder, held open.
// found is false (and the status OK) when there is no file of that name. A
// file that is not a regular one, is too large or nests too deep is refused
// before the parser sees it.
XnStatus ReadSensorDocument(const platform::Folder& folder, const std::string& name, Json& document, bool& found);
XnStatus ParseFaults(const Json& document, std::vector<SimFault>& faults);
XnStatus ParseSwaps(const Json& document, std::vector<SimImageSwap>& swaps);
XnStatus ParseSensor(const Json& document, SimSensorState& sensor);
XnStatus WriteSensorDocument(const platform::Folder& folder, const std::string& name, const Json& document);
// Written to a temporary file beside name, flushed to disk and renamed over
// it, so that the name always holds either the old or the new bytes.
XnStatus WriteFileAtomically(const platform::Folder& folder, const std::string& name, const void* data, size_t size);
XnStatus RemoveFile(const platform::Folder& folder, const std::string& name);

// Image files (sim_image.cpp).
struct Image
{
    std::vector<uint8_t> bytes;
    uint16_t type = SCRATCH_FILE;
    uint32_t version = 0;
    uint16_t crc = 0;
    uint32_t sizeInWords = 0;
};
// Words of flash that size bytes take: a file's table size.
constexpr uint64_t SizeInWords(uint64_t bytes)
{
    return (bytes + 1) / 2;
}
// An image opened for "FlashFile": only a regular file opens (a FIFO, a
// device or a folder is refused at once, never waited on), and its size is
// known before any of its bytes are read.
class ImageFile
{
public:
    ImageFile() = default;
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    XnStatus Open(const char* path);
    uint64_t Size() const { return size_; }
    // keepBytes: the image's bytes are wanted in image.bytes; without it they
    // are only passed over for the size, header and CRC.
    XnStatus Read(Image& image, bool keepBytes);

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};
// Copies the file at from over the file at to (the swap_images hook).
XnStatus CopyImage(const std::string& from, const char* to);
// CRC-32 (reflected 0xEDB88320, as OpenNI's xnOSStrNCRC32), and the same
// continued over more bytes: Crc32Update(Crc32(a), b) is the CRC of a then b.
uint32_t Crc32(const uint8_t* data, size_t size);
uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t size);

// Sensor operations (sim_sensor.cpp). Each change is committed to the
// sensor's store before it returns; a failing operation changes nothing.
// Opens the sensor for owner, in mode's way.
XnStatus OpenSensor(Engine& engine, XnDeviceSharingMode mode, const void* owner);
// Closes the sensor, if it is open.
void CloseSensor(Engine& engine);
void FillVersion(const Engine& engine, FirmwareVersion& version);
XnStatus FillFileList(const Engine& engine, FlashFileList& list);
XnStatus FlashFile(Engine& engine, const FlashFileRequest& request);
XnStatus DeleteFile(Engine& engine, uint64_t id);
XnStatus SetFileAttributes(Engine& engine, const FileAttributesRequest& request);
XnStatus ResetSensor(Engine& engine);

// Text of a value for the journal and the sensor file: invalid UTF-8 is
// replaced rather than thrown over.
std::string DumpJson(const Json& value, int indent = -1);

} // namespace sim::detail
