// A configuration-driven upgrade on any input. Up to its first NUL byte the
// input is the configuration file of the sensor's firmware (5.3/Config.001);
// the byte after the NUL picks an engine call to fail (0 none, the low six
// bits its number, bit 7 the sensor vanishing there); the rest is an image,
// written as 5.3/a.bin and, with four bytes added that give it the CRC-32
// 305419896, as 5.3/b.bin, so a configuration can name an image that
// matches. The library then runs as a host calls it: discovery, clearing and
// the uploads, against the in-process simulated sensor.
//
// Besides sanitizer reports, a run fails when the engine is handed an image
// outside the version directory, or when an operation goes on changing the
// flash after an engine call of its own has failed.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/upgrade_state.h"
#include "log/upgrade_log.h"
#include "package_kit.h"
#include "quarvel_upgrade.h"
#include "sim_control.h"
#include "test_platform.h"

namespace
{
constexpr uint32_t MATCHING_CRC = 305419896; // 0x12345678
constexpr int UPLOADS_TRIED = 8;
const char* const MARKER_IMAGE = "UploadInProgress.bin.fla";

#define FUZZ_CHECK(condition, ...)             \
    do                                         \
    {                                          \
        if (!(condition))                      \
        {                                      \
            std::fprintf(stderr, __VA_ARGS__); \
            std::fprintf(stderr, "\n");        \
            std::abort();                      \
        }                                      \
    } while (0)

void WriteFile(const std::string& path, const void* data, size_t size)
{
    std::string error;
    FUZZ_CHECK(kit::WriteFile(path, data, size, error), "%s", error.c_str());
}

sim::SimFile File(uint16_t id, uint16_t type, uint32_t offset, uint16_t attributes)
{
    sim::SimFile file;
    file.id = id;
    file.type = type;
    file.offset = offset;
    file.attributes = attributes;
    file.size = 0x80;
    file.crc = id;
    return file;
}

// A sensor at 5.3.20 with files below, inside and above a usual upgrade
// area, read-only ones, the algorithm parameters and a file where the marker
// goes.
sim::SimSensorState Sensor()
{
    sim::SimSensorState sensor;
    sensor.major = 5;
    sensor.minor = 3;
    sensor.build = 20;
    sensor.files = {File(1, BOOT_SECTOR, 0, 0x8000),        File(2, APPLICATION, 0x10000, 0x8000),
                    File(3, ALGORITHM_PARAMS, 0x20000, 0),  File(4, DEPTH_CMOS, 0x28000, 0),
                    File(5, FIXED_PARAMS, 0x30000, 0x8000), File(6, SCRATCH_FILE, 0x3C7C0, 0),
                    File(7, DESCRIPTORS, 0x40000, 0)};
    return sensor;
}

// A directory of its own to work in, made once; the library and the engine
// resolve everything against the current directory.
struct WorkDirectory
{
    WorkDirectory()
    {
        UnsetEnv("XNEE_SENSOR_FILE");
        UnsetEnv("XNEE_JOURNAL");
        UnsetEnv("XNEE_DELAY_MS");
        path = MakeTempDirectory();
        FUZZ_CHECK(!path.empty(), "cannot make a work directory");
        std::error_code entered;
        std::filesystem::current_path(path, entered);
        FUZZ_CHECK(!entered, "cannot work in %s", path.c_str());
        std::filesystem::create_directories("5.3");
        const std::vector<uint8_t> marker = kit::MakeImage(UPGRADE_IN_PROGRESS, 0, {'m', 'a', 'r', 'k', 'e', 'r'});
        WriteFile(MARKER_IMAGE, marker.data(), marker.size());
        // every line is formatted and written, to nowhere
        log = std::fopen(kNullDevice, "w");
    }
    // the log stream is the library's to close at its unload, as a log it opened
    ~WorkDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
    FILE* log = nullptr;
};

bool ChangesFlash(const sim::JournalEntry& call)
{
    return call.call == "SetProperty" &&
           (call.property == "FlashFile" || call.property == "DeleteFile" || call.property == "FileAttributes");
}

// The engine must be handed the marker or an image inside 5.3.
void CheckImagePath(const sim::JournalEntry& call)
{
    if (call.property != "FlashFile")
        return;
    const nlohmann::json value = nlohmann::json::parse(call.valueJson, nullptr, false);
    FUZZ_CHECK(value.is_object(), "a flash request without its record");
    const std::string path = value.value("ImagePath", std::string());
    if (path == MARKER_IMAGE)
        return;
    // the library joins the directory and the name with the system's separator
    const std::string directory = Native("5.3/");
    const std::string name = path.rfind(directory, 0) == 0 ? path.substr(directory.size()) : std::string();
    FUZZ_CHECK(!name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos,
               "the engine was handed the image path \"%s\"", path.c_str());
}

// One export: after a failed engine call of its own it changes the flash no
// more.
template <typename Call>
void Export(const char* name, Call call)
{
    const size_t first = sim::Journal().size();
    call();
    const std::vector<sim::JournalEntry> journal = sim::Journal();
    bool failed = false;
    for (size_t i = first; i < journal.size(); ++i)
    {
        CheckImagePath(journal[i]);
        FUZZ_CHECK(!(failed && ChangesFlash(journal[i])), "%s went on with %s %s after a failed call", name,
                   journal[i].call.c_str(), journal[i].property.c_str());
        failed = failed || journal[i].status != XN_STATUS_OK;
    }
}

void CheckFlag(int32_t flag, const char* name)
{
    FUZZ_CHECK(flag == 0 || flag == 1, "%s answered %d", name, flag);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static WorkDirectory work;
    static const UpgradeState atLoad = State;

    const uint8_t* end = data + size;
    const uint8_t* nul = std::find(data, end, 0);
    WriteFile("5.3/Config.001", data, static_cast<size_t>(nul - data));
    uint8_t faultByte = 0;
    const uint8_t* image = nul;
    if (nul != end)
    {
        image = nul + 1;
        if (image != end)
            faultByte = *image++;
    }
    const std::vector<uint8_t> bytes(image, end);
    WriteFile("5.3/a.bin", bytes.data(), bytes.size());
    const std::vector<uint8_t> matching = kit::WithCrc(bytes, MATCHING_CRC);
    WriteFile("5.3/b.bin", matching.data(), matching.size());

    State = atLoad;
    LogFile = work.log;
    sim::UseInMemorySensor(Sensor());
    sim::ClearFaults();
    sim::ResetCallCounters();
    sim::ClearJournal();
    if ((faultByte & 0x3F) != 0)
    {
        sim::SimFault fault;
        fault.call = "*";
        fault.nth = faultByte & 0x3F;
        fault.status = XN_STATUS_DEVICE_NOT_CONNECTED;
        fault.sticky = (faultByte & 0x80) != 0;
        sim::AddFault(fault);
    }

    // the host's order; the library does not enforce it, so every export is
    // called whatever the ones before it answered
    Export("ConnectToDevice", [] { ConnectToDevice(); });
    CheckFlag(IsConnected(), "IsConnected");
    Export("CheckFirmwareVersion", [] { CheckFirmwareVersion(); });
    CheckFlag(IsFirmwareVersionFound(), "IsFirmwareVersionFound");
    GetCurrRDVersion();
    FindSuitableUpdateConfig();
    CheckFlag(IsSuitableConfigLocated(), "IsSuitableConfigLocated");
    CheckFlag(IsSupported(), "IsSupported");
    CheckFlag(IsUpToDate(), "IsUpToDate");
    FUZZ_CHECK(std::strlen(GetConfigPath()) < TEXT_SIZE && std::strlen(GetUpgradeTarget()) < TEXT_SIZE,
               "a text beyond its buffer");
    Export("PreUploadFiles", [] { PreUploadFiles(); });
    CheckFlag(IsLastFileSkipped(), "IsLastFileSkipped");
    CheckNumFiles();
    const int32_t count = std::min(GetNumFiles(), UPLOADS_TRIED);
    for (int32_t n = 1; n <= count; ++n)
    {
        Export("UploadFile", [n] { UploadFile(n); });
        CheckFlag(IsLastFileSkipped(), "IsLastFileSkipped");
    }
    Export("PostUploadFiles", [] { PostUploadFiles(); });
    Export("Shutdown", [] { Shutdown(); });
    return 0;
}
