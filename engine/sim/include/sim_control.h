// In-process control of the simulated sensor behind the device engine, for
// tests, fuzzers and benchmarks: set its state without files, inject faults,
// read the journal and the flashed bytes.
#pragma once

#include <XnOS.h>
#include <XnStatus.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device_engine.h"

namespace sim
{

// The simulated sensor's own refusals, each an OpenNI status whose text fits.
// A sensor file that can't be read as a sensor (not a regular file, larger
// than kMaxSensorFileSize, nested deeper than kMaxSensorFileDepth, not JSON,
// wrong types, numbers out of range, an id or offset twice).
constexpr XnStatus kStatusBadSensorFile = XN_STATUS_CORRUPT_FILE;
// "FileAttributes" or "DeleteFile" of an id that the table does not hold.
constexpr XnStatus kStatusNoSuchFile = XN_STATUS_NO_MATCH;
// A property used with the other operation (a get of "FlashFile", "DeleteFile"
// given as a buffer).
constexpr XnStatus kStatusWrongOperation = XN_STATUS_INVALID_OPERATION;
// CreateSensor or EngineShutdown before EngineInit.
constexpr XnStatus kStatusEngineNotStarted = XN_STATUS_NOT_INIT;
// CreateSensor of a sensor file that another process holds. An open sensor
// file is held by its process through a lock on the file beside it named
// with ".lock" in place of ".json" (sim-sensor.lock), which the kernel drops
// when the process dies: XN_DEVICE_EXCLUSIVE holds it for that process
// alone, XN_DEVICE_SHARED (a shared lock) alongside other shared opens. The
// hold ends at Close, at EngineShutdown and with the device that opened it.
constexpr XnStatus kStatusSensorHeld = XN_STATUS_USB_ALREADY_OPEN;
// "FlashFile" whose bytes would begin or end outside the flash, or lie over
// bytes of another file.
constexpr XnStatus kStatusNoRoomInFlash = XN_STATUS_ILLEGAL_POSITION;

// The name of the sensor file that the engine reads in its folder, where
// XNEE_SENSOR_FILE names no other file. The tool's demo and rehearsal twin
// and the tests write sensors under this name.
constexpr const char* kSensorFileName = "sim-sensor.json";

// The flash of a sensor that names no flash_size: room for the demo
// package and for every fixture of the tests.
constexpr uint64_t kDefaultFlashSize = 16 * 1024 * 1024;
// The largest flash_size: what a 32-bit flash offset can address.
constexpr uint64_t kMaxFlashSize = uint64_t(1) << 32;
// The sensor file's key of SimSensorState::inMemory.
constexpr const char* kInMemoryKey = "in_memory";
// A sensor file larger than this, or whose arrays and objects nest deeper
// (the outermost object is level 1), is refused with kStatusBadSensorFile.
constexpr uint64_t kMaxSensorFileSize = 16 * 1024 * 1024;
constexpr unsigned kMaxSensorFileDepth = 64;

struct SimFile
{
    uint16_t id = 0;
    uint16_t type = 0;
    uint32_t version = 0;
    uint32_t offset = 0;
    uint32_t size = 0; // SizeInWords
    uint16_t crc = 0;
    uint16_t attributes = 0;
};

// The nth call (counted from 1 since the engine was loaded or the counters
// were reset) of an operation on a property returns status and changes
// nothing. call "*" counts every engine call; sticky makes that call and
// every later one fail (the sensor vanished).
struct SimFault
{
    std::string call;     // "EngineInit", "CreateSensor", "GetProperty", "SetProperty", "Close", "EngineShutdown", "*"
    std::string property; // empty for calls without one, and for "*"
    uint32_t nth = 1;
    XnStatus status = 0;
    bool sticky = false;
    // the call raises an exception (a Visual C++ one on Windows) in place
    // of returning status: key "exception" of the sensor file's fault
    bool raise = false;
};

// A test hook for an image that changes after its caller checked it: on the
// nth "FlashFile" (counted as the faults count it), before the sensor reads
// the request's ImagePath, the file `with` is copied over it. Read with the
// faults, from the key "swap_images" of the sensor file:
//   "swap_images": [{"nth": 2, "with": "/abs/path/other.bin"}]
// A relative `with` is taken from the current directory, as ImagePath is.
struct SimImageSwap
{
    uint32_t nth = 1;
    std::string with;
};

struct SimSensorState
{
    uint8_t major = 5;
    uint8_t minor = 3;
    uint16_t build = 20;
    std::vector<SimFile> files;
    std::vector<SimFault> faults;
    // Bytes of flash: a file's bytes (offset .. offset + 2 * size) must lie
    // inside it. The sensor file's "flash_size", when it has one.
    uint64_t flashSize = kDefaultFlashSize;
    std::vector<SimImageSwap> swaps;
    // True: the sensor file is read once, and the sensor's changes stay in
    // the process's memory from then on; nothing is written back and no
    // flashed bytes are kept (the sensor file's "in_memory"), for a sensor
    // that lives as long as one process, such as a rehearsal's twin.
    bool inMemory = false;
};

// One line of the journal, as written to XNEE_JOURNAL: a JSON object text
// with the keys call, module, property, value and status. The file also has,
// before each such line, the call's intent: the same keys but status, and
// "intent": true (a process killed inside the call leaves that alone).
struct JournalEntry
{
    std::string call;
    std::string module;
    std::string property;
    std::string valueJson; // JSON text of the value, "null" when none
    XnStatus status = 0;
};

// Replace the sensor file by an in-memory sensor: EngineInit and
// CreateSensor take this state, changes stay in memory, nothing is read from
// or written to disk but the images that FlashFile reads (and swaps). Its
// faults and swaps are in force at once, as after an EngineInit. It takes no
// hold: other processes never see it. An open sensor is closed.
XN_EE_API void UseInMemorySensor(const SimSensorState& state);
// Go back to the sensor file (XNEE_SENSOR_FILE or sim-sensor.json). An open
// sensor is closed.
XN_EE_API void UseSensorFile();
// Back to the state of a fresh load: engine not started, sensor file, no
// faults, counters at 0, journal empty and kept, no pace, bytes kept.
XN_EE_API void ResetEngine();

// The sensor as it stands now (in memory, or as last loaded from its file);
// its faults are those in force (from the last EngineInit, and added), its
// swaps those of the last EngineInit.
XN_EE_API SimSensorState CurrentState();
// The sensor file that the last EngineInit chose ("" before any).
XN_EE_API std::string SensorFilePath();
// Bytes flashed at each offset since the in-memory sensor was set.
XN_EE_API std::map<uint32_t, std::vector<uint8_t>> FlashContents();
// In memory, keep no copy of flashed bytes (benchmarks).
XN_EE_API void SetKeepFlashBytes(bool keep);

// Added faults stay in force across EngineInit, which replaces only the
// faults read from the sensor.
XN_EE_API void AddFault(const SimFault& fault);
// Removes every fault, read or added, and a sticky fault's hold.
XN_EE_API void ClearFaults();
// Counters of the nth-call faults start again from 0, and a sticky fault
// that has hit lets go.
XN_EE_API void ResetCallCounters();

XN_EE_API std::vector<JournalEntry> Journal();
XN_EE_API void ClearJournal();
// Keep no journal in memory (benchmarks); XNEE_JOURNAL is written all the same.
XN_EE_API void SetKeepJournal(bool keep);
// Engine calls made since the counters were reset.
XN_EE_API uint64_t CallCount();

// Milliseconds that each FlashFile and DeleteFile takes (as XNEE_DELAY_MS),
// spent before the change is made; 0 leaves it to XNEE_DELAY_MS.
XN_EE_API void SetFlashDelayMs(unsigned milliseconds);

// Runs hook each time an XnVDevice is destroyed, once it has closed the
// sensor it opened: what a test of the order of an unload watches. Empty,
// nothing runs.
XN_EE_API void OnDeviceDestroyed(std::function<void()> hook);

// Each XnVDevice constructed from now on writes bytes bytes over itself,
// from its start: an engine whose objects are larger than its header says.
// 0, the default, writes nothing past the header's members.
XN_EE_API void SetDeviceFootprint(unsigned bytes);

} // namespace sim
