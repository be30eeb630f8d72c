// Random lines around a valid configuration. The input is cut at its LFs
// into lines; the first byte of each picks the line of the valid
// configuration that it goes before (the end, past the last), the second
// how many times the rest is repeated (1 to 64), so that a short input makes
// a text of any length. The rest may hold any byte, CR and NUL among them.
//
// Every read of the configuration's table (the version keys, the area, the
// count and three entries) is then judged by the library, and the judgement
// must be exactly that of OpenNI's Linux INI reader, followed here step by
// step with each copy into its 256-byte buffer replaced by a check of the
// length: the read is refused, with the line of the text, where the reader
// would copy 256 characters or more, and let through everywhere else. A read
// let through is made with OpenNI's own reader, and the whole upgrade runs
// as a host calls it against the in-process simulated sensor: in the fuzz
// build OpenNI is instrumented, so a write past its buffers is a report.
#include <XnOS.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_files.h"
#include "control/upgrade_state.h"
#include "log/upgrade_log.h"
#include "package_kit.h"
#include "quarvel_upgrade.h"
#include "sim_control.h"
#include "test_platform.h"

namespace
{
constexpr size_t REPEAT_LIMIT = 64;
const char* const CONFIG_FILE = "5.3/Config.001";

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

struct Read
{
    const char* section;
    const char* key;
};

const Read READS[] = {
    {"Versions", "FWBuildMin"},
    {"Versions", "FWBuildMax"},
    {"Versions", "FWBuildTarget"},
    {"UpgArea", "Min"},
    {"UpgArea", "Max"},
    {"UpgArea", "keep_algo_params"},
    {"Files", "NumFiles"},
    {"File1", "Function"},
    {"File1", "SensorSpecific"},
    {"File1", "Name"},
    {"File1", "CRC"},
    {"File1", "Offset"},
    {"File2", "Function"},
    {"File2", "SensorSpecific"},
    {"File2", "Name"},
    {"File3", "Function"},
    {"File3", "SensorSpecific"},
    {"File3", "Name"},
};

std::vector<uint8_t> Image()
{
    return kit::MakeImage(APPLICATION, 0, std::vector<uint8_t>(64, 0xA5));
}

// A configuration that applies to the sensor's 5.3.20: one image uploaded,
// one dummy entry and one function clause.
std::vector<std::string> ValidLines()
{
    return {"[Versions]",       "FWBuildMin=10",
            "FWBuildMax=30",    "FWBuildTarget=45",
            "[UpgArea]",        "Min=0x10000",
            "Max=0x20000",      "keep_algo_params=1",
            "[Files]",          "NumFiles=3",
            "[File1]",          "SensorSpecific=0",
            "Name=a.bin",       "CRC=" + std::to_string(kit::Crc32(Image())),
            "Offset=0x10000",   "[File2]",
            "SensorSpecific=0", "Name=Dummy",
            "[File3]",          "Function=reset"};
}

// The line (from 1) at which at stands in text: a CR, an LF, and a CR LF each
// end one line.
XnUInt32 LineOf(const char* text, const char* at)
{
    XnUInt32 line = 1;
    for (const char* c = text; c < at; ++c)
        if (*c == '\r' || (*c == '\n' && (c == text || c[-1] != '\r')))
            ++line;
    return line;
}

// OpenNI's Linux reader looking for key in section (FindEntry), each of its
// copies replaced by a check of the length it would copy: the line of the
// first text of 256 characters or more that the read would copy, or 0.
XnUInt32 ReaderLongTextLine(const char* text, const char* section, const char* key)
{
    const auto isNewline = [](const char* p) { return *p == '\r' || *p == '\n'; };
    const auto skipLine = [&](const char*& p) {
        while (*p && *p != '\n' && *p != '\r')
            ++p;
        while (*p && (*p == '\n' || *p == '\r'))
            ++p;
    };
    const char* p = text;
    bool inSection = false;
    while (true)
    {
        while (*p && (*p == ' ' || *p == '\t'))
            ++p;
        if (!*p)
            return 0;
        if (*p == ';' || *p == '#')
        {
            skipLine(p);
            continue;
        }
        if (*p == '[')
        {
            const char* start = ++p;
            while (*p && !(*p == ']' || isNewline(p)))
                ++p;
            if (static_cast<size_t>(p - start) >= CONFIG_TEXT_LIMIT)
                return LineOf(text, start);
            if (*p == ']')
            {
                if (inSection)
                    return 0;
                if (std::string(start, p) == section)
                    inSection = true;
            }
            skipLine(p);
            continue;
        }
        if (!inSection)
        {
            skipLine(p);
            continue;
        }
        const char* start = p;
        while (*p && !(*p == '=' || isNewline(p)))
            ++p;
        if (static_cast<size_t>(p - start) >= CONFIG_TEXT_LIMIT)
            return LineOf(text, start);
        if (*p == '=' && std::string(start, p) == key)
        {
            const char* value = ++p;
            while (*p && !isNewline(p))
                ++p;
            return static_cast<size_t>(p - value) >= CONFIG_TEXT_LIMIT ? LineOf(text, value) : 0;
        }
        skipLine(p);
    }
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

sim::SimSensorState Sensor()
{
    sim::SimSensorState sensor;
    sensor.major = 5;
    sensor.minor = 3;
    sensor.build = 20;
    sensor.files = {File(1, BOOT_SECTOR, 0, 0x8000), File(2, APPLICATION, 0x10000, 0),
                    File(3, ALGORITHM_PARAMS, 0x18000, 0), File(4, DEPTH_CMOS, 0x28000, 0)};
    return sensor;
}

void WriteFile(const std::string& path, const void* data, size_t size)
{
    std::string error;
    FUZZ_CHECK(kit::WriteFile(path, data, size, error), "%s", error.c_str());
}

// A directory of its own to work in, made once, with the image and the marker.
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
        const std::vector<uint8_t> image = Image();
        WriteFile("5.3/a.bin", image.data(), image.size());
        const std::vector<uint8_t> marker = kit::MakeImage(UPGRADE_IN_PROGRESS, 0, {'m'});
        WriteFile("UploadInProgress.bin.fla", marker.data(), marker.size());
        // every line is formatted and written, to nowhere
        log = std::fopen(kNullDevice, "w");
    }
    ~WorkDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
    FILE* log = nullptr;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static WorkDirectory work;
    static const UpgradeState atLoad = State;
    static const std::vector<std::string> valid = ValidLines();

    // the lines of the input, each put before a line of the valid configuration
    std::vector<std::vector<std::string>> before(valid.size() + 1);
    const uint8_t* end = data + size;
    for (const uint8_t* line = data; line < end;)
    {
        const uint8_t* lineEnd = std::find(line, end, '\n');
        if (lineEnd - line >= 2)
        {
            const size_t place = line[0] % before.size();
            const size_t repeats = 1 + line[1] % REPEAT_LIMIT;
            const std::string piece(reinterpret_cast<const char*>(line + 2), static_cast<size_t>(lineEnd - line - 2));
            std::string text;
            for (size_t i = 0; i < repeats; ++i)
                text += piece;
            before[place].push_back(text);
        }
        line = lineEnd + 1;
    }
    std::string config;
    for (size_t i = 0; i <= valid.size(); ++i)
    {
        for (const std::string& line : before[i])
            config += line + "\n";
        if (i < valid.size())
            config += valid[i] + "\n";
    }
    WriteFile(CONFIG_FILE, config.data(), config.size());

    for (const Read& read : READS)
    {
        const XnUInt32 expected = ReaderLongTextLine(config.c_str(), read.section, read.key);
        XnUInt32 line = 0;
        const XnStatus status = CheckConfigRead(CONFIG_FILE, read.section, read.key, line);
        FUZZ_CHECK(status == (expected == 0 ? XN_STATUS_OK : STATUS_CONFIG_LINE_TOO_LONG) && line == expected,
                   "%s of [%s]: the library says %u at line %u, the reader would copy a long text at line %u", read.key,
                   read.section, static_cast<unsigned>(status), static_cast<unsigned>(line),
                   static_cast<unsigned>(expected));
        if (status == XN_STATUS_OK)
        {
            char text[CONFIG_TEXT_LIMIT] = {};
            xnOSReadStringFromINI(CONFIG_FILE, read.section, read.key, text, sizeof(text));
        }
    }

    // the whole upgrade, each read of it judged as above
    State = atLoad;
    LogFile = work.log;
    sim::UseInMemorySensor(Sensor());
    sim::ClearFaults();
    sim::ResetCallCounters();
    sim::ClearJournal();
    ConnectToDevice();
    CheckFirmwareVersion();
    FindSuitableUpdateConfig();
    PreUploadFiles();
    CheckNumFiles();
    const int32_t count = std::min(GetNumFiles(), 3);
    for (int32_t n = 1; n <= count; ++n)
        UploadFile(n);
    PostUploadFiles();
    Shutdown();
    return 0;
}
