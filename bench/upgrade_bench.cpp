// The upgrade path beside its mandated floor and its physical limit, each
// measured in the same iterations as the case on the same files, and the run
// ends with the ratios and whether each target is met.
//
// - floor: what the steps of an entry must do as they are written (the size
//   query, xnOSLoadFile into a fresh aligned buffer, xnOSStrNCRC32 over it),
//   plus the simulated engine's own pass over the image;
// - limit: the simulated engine's own pass, one read of the image into a
//   buffer already touched, and the fastest CRC-32 in Debian (ISA-L) over it.
//
// The engine's pass (it reads the image itself to record its CRC) is in both,
// and on a line of its own: it is the fake device's work, not the library's.
// The simulated sensor keeps neither flashed bytes nor a journal, except in
// the case that measures what keeping its file costs.
//
// Cases named Growth/... are left out unless asked for by a filter; they
// give the figures of the growth table in docs/performance.md.
#include <XnOS.h>

#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_support.h"
#include "common/flash_file_types.h"
#include "config/config_files.h"
#include "control/flash_file_table.h"
#include "control/upgrade_state.h"
#include "flash/area_clearing.h"
#include "flash/image_crc.h"
#include "log/upgrade_log.h"
#include "package_kit.h"
#include "quarvel_upgrade.h"

namespace
{

using bench::KiB;
using bench::MiB;

constexpr XnSizeT kImageAlignment = 16;
// A step whose result is not what the case computes.
constexpr XnStatus kWrongResult = XN_STATUS_ERROR;

// Targets against the mandated floor.
constexpr double kUploadFloorTarget = 1.10;  // UploadFile of 1 MiB and 16 MiB
constexpr double kUpgradeFloorTarget = 1.15; // a whole upgrade of 64 x 1 MiB
constexpr double kDiscoveryTarget = 1.5;     // time per examined file at 1000 against that at 10
// Targets against the physical limit.
constexpr double kUpload16MiBLimitTarget = 1.10;
constexpr double kUpload1MiBLimitTarget = 1.40;
constexpr double kUpload64KiBLimitTarget = 4.5;   // its floor: the five INI reads and the flushed log lines
constexpr double kLargeUpgradeLimitTarget = 1.15; // 8 x 16 MiB against the sum of its entries' limits
constexpr double kEntryGrowthTarget = 1.3;        // cost per entry, less its five INI reads, at 1000 against 10

const std::vector<size_t> kUploadSizes = {64 * KiB, 1 * MiB, 16 * MiB};
const std::vector<std::pair<size_t, size_t>> kUpgrades = {
    {64, 1 * MiB}, {8, 16 * MiB}, {10, 64 * KiB}, {1000, 64 * KiB}};
const std::vector<unsigned> kDiscoveryFiles = {1, 10, 100, 1000};
const std::vector<size_t> kCrcSizes = {64 * KiB, 16 * MiB};
const std::vector<size_t> kBufferSizes = {4 * MiB, 16 * MiB, 64 * MiB};
constexpr size_t kPersistenceImageSize = 1 * MiB;

// ClearArea: a full table, half of it in the area, a fifth of those read-only.
constexpr unsigned kTableEntries = 100;
constexpr uint32_t kClearFirst = 0x100000;
constexpr uint32_t kClearEnd = 0x200000;

// Names of the timed steps, and of the counters (with "_us") that hold their
// mean time per iteration.
const std::string kCaseStep = "case";
const std::string kEngineStep = "engine";      // the engine's FlashFile request for each entry
const std::string kMandatedStep = "mandated";  // size, fresh buffer, xnOSLoadFile, xnOSStrNCRC32
const std::string kWarmReadStep = "warm_read"; // read(2) into a buffer already touched
const std::string kFastCrcStep = "fast_crc";   // ISA-L's CRC-32 over it, still in cache
const std::string kIniReadsStep = "ini_reads"; // the five configuration reads of each entry
const std::string kLogLinesStep = "log_lines"; // as many flushed log lines as an uploaded entry writes
const std::string kLoadStep = "load";          // the library's size query, buffer and load, and its release
const std::string kCrcStep = "crc";            // the library's CRC-32 over the loaded buffer
const std::string kFloorColumn = "floor";
const std::string kLimitColumn = "limit";

std::unique_ptr<bench::ScratchDir> Root;

std::string SizeText(size_t bytes)
{
    return bytes >= MiB ? std::to_string(bytes / MiB) + "MiB" : std::to_string(bytes / KiB) + "KiB";
}

// Trees are written on first use and kept for the run.
const bench::UpgradeTree& Tree(size_t entries, size_t imageSize)
{
    static std::map<std::pair<size_t, size_t>, bench::UpgradeTree> trees;
    const auto key = std::make_pair(entries, imageSize);
    auto found = trees.find(key);
    if (found == trees.end())
    {
        const std::string dir = Root->Path() + "/upgrade-" + std::to_string(entries) + "x" + SizeText(imageSize);
        found = trees.emplace(key, bench::WriteUpgradeTree(dir, entries, imageSize, bench::kMaxDistinctImages)).first;
    }
    return found->second;
}

const std::string& DiscoveryDir(unsigned applying)
{
    static std::map<unsigned, std::string> dirs;
    auto found = dirs.find(applying);
    if (found == dirs.end())
    {
        const std::string dir = Root->Path() + "/discovery-" + std::to_string(applying);
        bench::WriteDiscoveryTree(dir, applying);
        found = dirs.emplace(applying, dir).first;
    }
    return found->second;
}

const std::string& PlainDir()
{
    static const std::string dir = Tree(1, 64 * KiB).dir;
    return dir;
}

bool Enter(benchmark::State& state, const std::string& dir, const sim::SimSensorState& sensor = bench::BenchSensor())
{
    const std::string error = bench::EnterSession(dir, sensor);
    if (!error.empty())
        state.SkipWithError(error.c_str());
    return error.empty();
}

bool Failed(benchmark::State& state, const char* step, XnStatus status)
{
    if (status == XN_STATUS_OK)
        return false;
    const std::string error = std::string(step) + " failed: " + xnGetStatusString(status);
    state.SkipWithError(error.c_str());
    return true;
}

void SetBytes(benchmark::State& state, size_t bytesPerIteration)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytesPerIteration));
}

using Operation = std::function<XnStatus()>;
using Clock = std::chrono::steady_clock;

// Seconds spent in each named step over the run of a case.
class Ledger
{
public:
    XnStatus Time(const std::string& step, const Operation& operation)
    {
        const Clock::time_point start = Clock::now();
        const XnStatus status = operation();
        seconds_[step] += std::chrono::duration<double>(Clock::now() - start).count();
        return status;
    }
    double Seconds(const std::string& step) const
    {
        auto found = seconds_.find(step);
        return found != seconds_.end() ? found->second : 0;
    }
    const std::map<std::string, double>& All() const { return seconds_; }

private:
    std::map<std::string, double> seconds_;
};

// One part of an iteration: its preparation runs untimed before it; run
// times itself, or its steps, in the ledger.
struct Part
{
    std::function<XnStatus(Ledger&)> run;
    Operation prepare;
};

// Every iteration runs each part once, starting from the next part each time,
// so that a slow moment of the machine, and the state of its caches, falls on
// every side of a ratio alike. The first part is the case, timed as the
// iteration. Each step gets a counter of its mean time per iteration.
void Measure(benchmark::State& state, const std::vector<Part>& parts, Ledger& ledger)
{
    size_t first = 0;
    for (auto _ : state)
    {
        for (size_t k = 0; k < parts.size(); ++k)
        {
            const size_t index = (first + k) % parts.size();
            const Part& part = parts[index];
            if (part.prepare && Failed(state, "preparation", part.prepare()))
                return;
            const double before = ledger.Seconds(kCaseStep);
            if (Failed(state, index == 0 ? "case" : "a step beside it", part.run(ledger)))
                return;
            if (index == 0)
                state.SetIterationTime(ledger.Seconds(kCaseStep) - before);
        }
        first = (first + 1) % parts.size();
    }
    const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    for (const auto& [step, seconds] : ledger.All())
        state.counters[step + "_us"] = seconds * 1e6 / iterations;
}

Part CasePart(Operation operation)
{
    return {[operation](Ledger& ledger) { return ledger.Time(kCaseStep, operation); }, {}};
}

Part StepPart(const std::string& step, Operation operation, Operation prepare = {})
{
    return {[step, operation](Ledger& ledger) { return ledger.Time(step, operation); }, std::move(prepare)};
}

// The floor and the limit of the run, and the case's ratio to each, as
// counters.
void SetColumns(benchmark::State& state, const Ledger& ledger)
{
    const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    const double caseSeconds = ledger.Seconds(kCaseStep);
    const double floor = ledger.Seconds(kMandatedStep) + ledger.Seconds(kEngineStep);
    const double limit = ledger.Seconds(kEngineStep) + ledger.Seconds(kWarmReadStep) + ledger.Seconds(kFastCrcStep);
    state.counters[kFloorColumn + "_us"] = floor * 1e6 / iterations;
    state.counters[kLimitColumn + "_us"] = limit * 1e6 / iterations;
    state.counters["x_floor"] = floor > 0 ? caseSeconds / floor : 0;
    state.counters["x_limit"] = limit > 0 ? caseSeconds / limit : 0;
}

// --- The steps beside a case -------------------------------------------------

// The mandated floor of one entry: the size query, the load into one aligned
// buffer, and the CRC-32 over it, as the steps are written.
XnStatus MandatedFloor(const char* imagePath)
{
    XnUInt32 size = 0;
    XnStatus status = xnOSGetFileSize(imagePath, &size);
    if (status != XN_STATUS_OK)
        return status;
    void* buffer = xnOSMallocAligned(size, kImageAlignment);
    status = xnOSLoadFile(imagePath, buffer, size);
    XnUInt32 crc = 0;
    if (status == XN_STATUS_OK)
        status = xnOSStrNCRC32(static_cast<XnUChar*>(buffer), size, &crc);
    xnOSFreeAligned(buffer);
    benchmark::DoNotOptimize(crc);
    return status;
}

// The engine's own work on an entry: its FlashFile request, as the library
// issues it, without the library.
XnStatus EngineFlash(const bench::ImageEntry& entry, const std::string& imagePath)
{
    FlashFileRequest request = {entry.offset, imagePath.c_str(), 0};
    return SensorDevice.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FLASH_FILE,
                                    XnGeneralBufferPack(&request, sizeof(request)));
}

// The whole file in one read(2) call after another, into buffer.
XnStatus ReadInto(const char* path, std::vector<uint8_t>& buffer, size_t& size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return XN_STATUS_OS_FILE_OPEN_FAILED;
    size = 0;
    for (;;)
    {
        if (size == buffer.size())
            break;
        const ssize_t got = ::read(fd, buffer.data() + size, buffer.size() - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size += static_cast<size_t>(got);
    }
    ::close(fd);
    return XN_STATUS_OK;
}

// The limit's own steps for one entry: one read into the warm buffer, then
// the fastest CRC-32 over it while it is in cache.
XnStatus LimitPass(Ledger& ledger, const std::string& imagePath, std::vector<uint8_t>& warm, uint32_t expectedCrc)
{
    size_t size = 0;
    XnStatus status = ledger.Time(kWarmReadStep, [&] { return ReadInto(imagePath.c_str(), warm, size); });
    if (status != XN_STATUS_OK)
        return status;
    uint32_t crc = 0;
    ledger.Time(kFastCrcStep, [&] {
        crc = crc32_gzip_refl(0, warm.data(), size);
        return XN_STATUS_OK;
    });
    return crc == expectedCrc ? XnStatus(XN_STATUS_OK) : kWrongResult;
}

// Lines that one uploaded entry writes to the upgrade log: counted from the
// log as UploadFile(1) of the current tree leaves it.
size_t LogLinesOfOneUpload()
{
    std::fflush(LogFile);
    const int fd = fileno(LogFile);
    const off_t before = ::lseek(fd, 0, SEEK_END);
    if (UploadFile(1) != XN_STATUS_OK)
        return 0;
    std::fflush(LogFile);
    const off_t after = ::lseek(fd, 0, SEEK_END);
    std::vector<char> text(static_cast<size_t>(after - before));
    if (::pread(fd, text.data(), text.size(), before) != static_cast<ssize_t>(text.size()))
        return 0;
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The five configuration reads of an uploaded entry n, as UploadFile makes
// them.
XnStatus FiveConfigReads(const char* configPath, int32_t n)
{
    char section[TEXT_SIZE] = {};
    package::FormatFileSection(section, sizeof(section), n);
    char text[TEXT_SIZE] = {};
    XnUInt32 value = 0;
    double crc = 0;
    // the "Function" read fails for an entry that is uploaded
    if (xnOSReadStringFromINI(configPath, section, CONFIG_KEY_FUNCTION, text, sizeof(text)) == XN_STATUS_OK)
        return kWrongResult;
    XnStatus status = xnOSReadIntFromINI(configPath, section, CONFIG_KEY_SENSOR_SPECIFIC, &value);
    if (status == XN_STATUS_OK)
        status = xnOSReadStringFromINI(configPath, section, CONFIG_KEY_NAME, text, sizeof(text));
    if (status == XN_STATUS_OK)
        status = xnOSReadDoubleFromINI(configPath, section, CONFIG_KEY_CRC, &crc);
    if (status == XN_STATUS_OK)
        status = xnOSReadStringFromINI(configPath, section, CONFIG_KEY_OFFSET, text, sizeof(text));
    return status;
}

// Where the time of one entry goes, each part as the library does it: the
// five configuration reads of its section, its log lines with their flush,
// the load of its image (size query, buffer, xnOSLoadFile, release) and the
// CRC-32 over it. The engine's request is a step of its own.
XnStatus EntrySteps(Ledger& ledger, int32_t n, const std::string& imagePath, size_t logLines)
{
    XnStatus status = ledger.Time(kIniReadsStep, [&] { return FiveConfigReads(State.ConfigPath, n); });
    if (status != XN_STATUS_OK)
        return status;

    ledger.Time(kLogLinesStep, [&] {
        for (size_t i = 0; i < logLines; ++i)
            LOG_MSG("Checking file size. Result %d. rc : %d %s.", 65536, 0, xnGetStatusString(XN_STATUS_OK));
        return XN_STATUS_OK;
    });

    XnUInt32 size = 0;
    void* buffer = nullptr;
    status = ledger.Time(kLoadStep, [&]() -> XnStatus {
        XnStatus load = xnOSGetFileSize(imagePath.c_str(), &size);
        if (load != XN_STATUS_OK)
            return load;
        buffer = xnOSMallocAligned(size, kImageAlignment);
        QuAdviseHugePages(buffer, size);
        return xnOSLoadFile(imagePath.c_str(), buffer, size);
    });
    uint32_t crc = 0;
    if (status == XN_STATUS_OK)
        ledger.Time(kCrcStep, [&] {
            crc = ImageCrc32(buffer, size);
            return XN_STATUS_OK;
        });
    benchmark::DoNotOptimize(crc);
    ledger.Time(kLoadStep, [&] {
        xnOSFreeAligned(buffer);
        return XN_STATUS_OK;
    });
    return status;
}

// The steps beside a case over the entries of a tree: the engine's pass, the
// mandated floor, the limit's read and CRC, and the library's own steps.
std::vector<Part> StepsBeside(const bench::UpgradeTree& tree, std::vector<uint8_t>& warm, size_t logLines)
{
    const size_t count = tree.entries.size();
    return {
        StepPart(kEngineStep,
                 [&tree, count] {
                     XnStatus status = XN_STATUS_OK;
                     for (size_t i = 0; status == XN_STATUS_OK && i < count; ++i)
                         status = EngineFlash(tree.entries[i], tree.imagePaths[i]);
                     return status;
                 }),
        StepPart(kMandatedStep,
                 [&tree, count] {
                     XnStatus status = XN_STATUS_OK;
                     for (size_t i = 0; status == XN_STATUS_OK && i < count; ++i)
                         status = MandatedFloor(tree.imagePaths[i].c_str());
                     return status;
                 }),
        {[&tree, &warm, count](Ledger& ledger) {
             XnStatus status = XN_STATUS_OK;
             for (size_t i = 0; status == XN_STATUS_OK && i < count; ++i)
                 status = LimitPass(ledger, tree.imagePaths[i], warm, tree.entries[i].crc);
             return status;
         },
         {}},
        {[&tree, logLines, count](Ledger& ledger) {
             XnStatus status = XN_STATUS_OK;
             for (size_t i = 0; status == XN_STATUS_OK && i < count; ++i)
                 status = EntrySteps(ledger, static_cast<int32_t>(i + 1), tree.imagePaths[i], logLines);
             return status;
         },
         {}},
    };
}

// --- UploadFile of one entry, and a whole upgrade ----------------------------

XnStatus RunUpgrade(size_t entries)
{
    XnStatus status = PreUploadFiles();
    if (status == XN_STATUS_OK)
        status = CheckNumFiles();
    for (size_t n = 1; status == XN_STATUS_OK && n <= entries; ++n)
        status = UploadFile(static_cast<int32_t>(n));
    if (status == XN_STATUS_OK)
        status = PostUploadFiles();
    return status;
}

// The case and the steps beside it over the tree of entries images of
// imageSize; upgrade: the whole upgrade, else UploadFile of the one entry.
void UploadCase(benchmark::State& state, size_t entries, size_t imageSize, bool upgrade)
{
    const bench::UpgradeTree& tree = Tree(entries, imageSize);
    if (!Enter(state, tree.dir))
        return;
    // a first upload finds the area as every timed one does, and tells how
    // many lines an entry writes
    const size_t logLines = LogLinesOfOneUpload();
    if (logLines == 0)
    {
        state.SkipWithError("UploadFile(1) failed");
        return;
    }
    if (upgrade && Failed(state, "upgrade", RunUpgrade(entries)))
        return;
    // touched once here, so that the limit's reads find it in place
    std::vector<uint8_t> warm(imageSize, 0);
    std::vector<Part> parts = {upgrade ? CasePart([entries] { return RunUpgrade(entries); })
                                       : CasePart([] { return UploadFile(1); })};
    for (Part& part : StepsBeside(tree, warm, logLines))
        parts.push_back(std::move(part));
    Ledger ledger;
    Measure(state, parts, ledger);
    SetColumns(state, ledger);
    state.counters["log_lines"] = static_cast<double>(logLines);
    SetBytes(state, entries * imageSize);
}

// --- Discovery -----------------------------------------------------------------

void Discovery(benchmark::State& state, unsigned applying)
{
    if (!Enter(state, DiscoveryDir(applying)))
        return;
    for (auto _ : state)
    {
        if (Failed(state, "FindSuitableUpdateConfig", FindSuitableUpdateConfig()))
            return;
        if (State.ConfigLocated != 1)
        {
            state.SkipWithError("the applying file was not found");
            return;
        }
    }
}

// --- ClearArea -----------------------------------------------------------------

sim::SimSensorState FullTable()
{
    sim::SimSensorState sensor = bench::BenchSensor();
    sensor.files.clear();
    for (unsigned i = 0; i < kTableEntries; ++i)
    {
        const bool inArea = i % 2 == 0;
        const uint32_t offset = inArea ? kClearFirst + i * 0x1000 : kClearEnd + i * 0x1000;
        const uint16_t attributes = inArea && i % 10 == 0 ? flash_file::kReadOnly : 0;
        sensor.files.push_back({static_cast<uint16_t>(i + 1), 10, 0x05030014, offset, 512, 0x1111, attributes});
    }
    return sensor;
}

// The sensor's table as it was before the clearing.
XnStatus RestoreTable(const sim::SimSensorState& sensor)
{
    sim::UseInMemorySensor(sensor);
    return SensorDevice.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE);
}

// The engine requests that clearing the table takes, without a log line.
XnStatus ClearRequests()
{
    FlashFileEntry entries[FLASH_FILE_LIST_CAPACITY];
    XnUInt16 count = 0;
    XnStatus status = ReadFlashFileTable(entries, count);
    for (XnUInt16 i = 0; status == XN_STATUS_OK && i < count; ++i)
    {
        const FlashFileEntry& entry = entries[i];
        if (entry.Offset < kClearFirst || entry.Offset >= kClearEnd)
            continue;
        if ((entry.Attributes & flash_file::kReadOnly) != 0)
        {
            FileAttributesRequest request = {entry.Id, 0};
            const XnGeneralBuffer buffer = XnGeneralBufferPack(&request, sizeof(request));
            status = SensorDevice.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FILE_ATTRIBUTES, buffer);
        }
        if (status == XN_STATUS_OK)
            status = SensorDevice.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_DELETE_FILE,
                                              static_cast<XnUInt64>(entry.Id));
    }
    return status;
}

// The case beside one floor step of its own, each after prepare.
void BesideFloor(benchmark::State& state, Operation subject, Operation floor, Operation prepare = {})
{
    Ledger ledger;
    Part casePart = CasePart(std::move(subject));
    casePart.prepare = prepare;
    Measure(state, {casePart, StepPart(kFloorColumn, std::move(floor), prepare)}, ledger);
    state.counters["x_floor"] =
        ledger.Seconds(kFloorColumn) > 0 ? ledger.Seconds(kCaseStep) / ledger.Seconds(kFloorColumn) : 0;
}

void ClearAreaCase(benchmark::State& state)
{
    const sim::SimSensorState sensor = FullTable();
    if (!Enter(state, PlainDir(), sensor))
        return;
    BesideFloor(
        state, [] { return ClearArea(kClearFirst, kClearEnd, 0); }, ClearRequests,
        [&] { return RestoreTable(sensor); });
}

// --- WriteLog ------------------------------------------------------------------

#define BENCH_LOG_FORMAT "Checking file size. Result %d. rc : %d %s."

// One line; its floor writes and flushes the same line, already formatted.
void WriteLogCase(benchmark::State& state)
{
    if (!Enter(state, PlainDir()))
        return;
    const char* okText = xnGetStatusString(XN_STATUS_OK);
    char line[LOG_MESSAGE_SIZE + 64];
    std::snprintf(line, sizeof(line), "msg\t01/01/24\t12:00:00\tupgrade_bench.cpp\t%d\t" BENCH_LOG_FORMAT "\n",
                  __LINE__, 1048576, 0, okText);
    BesideFloor(
        state,
        [okText] {
            WriteLog(LogFile, __FILE__, LOG_CATEGORY_MSG, __LINE__, BENCH_LOG_FORMAT, 1048576, 0, okText);
            return XN_STATUS_OK;
        },
        [&line] {
            std::fputs(line, LogFile);
            std::fflush(LogFile);
            return XN_STATUS_OK;
        });
}

// --- CRC-32 candidates ---------------------------------------------------------

struct CrcCandidate
{
    const char* step;
    const char* label;
    uint32_t (*crc)(const uint8_t*, size_t);
};

const CrcCandidate kCrcCandidates[] = {
    {"crc_openni", "OpenNI xnOSStrNCRC32",
     [](const uint8_t* data, size_t size) {
         XnUInt32 crc = 0;
         xnOSStrNCRC32(const_cast<XnUChar*>(data), static_cast<XnUInt32>(size), &crc);
         return static_cast<uint32_t>(crc);
     }},
    {"crc_zlib", "zlib crc32",
     [](const uint8_t* data, size_t size) { return static_cast<uint32_t>(crc32_z(0, data, size)); }},
    {"crc_libdeflate", "libdeflate libdeflate_crc32",
     [](const uint8_t* data, size_t size) { return libdeflate_crc32(0, data, size); }},
    {"crc_isal", "ISA-L crc32_gzip_refl",
     [](const uint8_t* data, size_t size) { return crc32_gzip_refl(0, data, size); }},
};

// Each candidate over the same buffer in cache, aligned as UploadFile's; all
// must agree.
void CrcCase(benchmark::State& state, size_t size)
{
    const std::vector<uint8_t> bytes = bench::ImageBytes(size, 7);
    std::unique_ptr<uint8_t, void (*)(const void*)> buffer(
        static_cast<uint8_t*>(xnOSMallocAligned(size, kImageAlignment)), xnOSFreeAligned);
    std::memcpy(buffer.get(), bytes.data(), size);
    const uint32_t expected = kit::Crc32(bytes);
    std::vector<Part> parts;
    for (const CrcCandidate& candidate : kCrcCandidates)
    {
        const uint8_t* data = buffer.get();
        Operation run = [&candidate, data, size, expected] {
            return candidate.crc(data, size) == expected ? XnStatus(XN_STATUS_OK) : kWrongResult;
        };
        // the library's choice is the case
        if (std::strcmp(candidate.step, "crc_libdeflate") == 0)
            parts.insert(parts.begin(), CasePart(run));
        parts.push_back(StepPart(candidate.step, run));
    }
    Ledger ledger;
    Measure(state, parts, ledger);
    SetBytes(state, size);
}

// --- Configuration reads ---------------------------------------------------------

// The five reads of the first entry of a file of many entries, beside those
// of its last entry and those of the first entry of a file of few.
void ConfigReadsCase(benchmark::State& state, size_t many, size_t few)
{
    const std::string manyPath = bench::ConfigFilePath(Tree(many, 64 * KiB).dir, 1);
    const std::string fewPath = bench::ConfigFilePath(Tree(few, 64 * KiB).dir, 1);
    const int32_t last = static_cast<int32_t>(many);
    Ledger ledger;
    Measure(state,
            {CasePart([&] { return FiveConfigReads(manyPath.c_str(), 1); }),
             StepPart("last_entry", [&] { return FiveConfigReads(manyPath.c_str(), last); }),
             StepPart("few_entries", [&] { return FiveConfigReads(fewPath.c_str(), 1); })},
            ledger);
}

// --- The image buffer ------------------------------------------------------------

// The image loaded as UploadFile loads it, into a fresh aligned buffer of its
// size with the huge-page advice, beside the same without the advice and one
// read into a buffer already touched.
void ImageBufferCase(benchmark::State& state, size_t size)
{
    const bench::UpgradeTree& tree = Tree(1, size);
    const std::string path = tree.dir + "/" + tree.imagePaths[0];
    auto load = [path, size](bool advise) {
        void* buffer = xnOSMallocAligned(size, kImageAlignment);
        if (advise)
            QuAdviseHugePages(buffer, size);
        const XnStatus status = xnOSLoadFile(path.c_str(), buffer, static_cast<XnUInt32>(size));
        xnOSFreeAligned(buffer);
        return status;
    };
    std::vector<uint8_t> warm(size, 0);
    Ledger ledger;
    Measure(state,
            {CasePart([&] { return load(true); }), StepPart("not_advised", [&] { return load(false); }),
             StepPart(kWarmReadStep,
                      [&] {
                          size_t read = 0;
                          return ReadInto(path.c_str(), warm, read);
                      })},
            ledger);
    SetBytes(state, size);
}

// --- The simulated sensor's own persistence ------------------------------------

// One FlashFile request of the engine with its sensor kept in its file (the
// image's bytes, then the table, each written to a new file, flushed to disk
// and renamed) beside the same request to the sensor in memory.
void PersistenceCase(benchmark::State& state, size_t imageSize)
{
    const bench::UpgradeTree& tree = Tree(1, imageSize);
    if (::chdir(tree.dir.c_str()) != 0)
    {
        state.SkipWithError("can't enter the tree");
        return;
    }
    const std::string& path = tree.imagePaths[0];
    const bench::ImageEntry& entry = tree.entries[0];
    EngineDevice device(0);
    auto open = [&](bool onFile) {
        if (onFile)
            sim::UseSensorFile();
        else
            sim::UseInMemorySensor(bench::BenchSensor());
        sim::SetKeepFlashBytes(false);
        sim::SetKeepJournal(false);
        XnStatus status = EngineDevice::EngineInit("", "./");
        if (status == XN_STATUS_OK)
            status = device.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE);
        return status;
    };
    if (!bench::WriteSensorFile(tree.dir + "/sim-sensor.json", bench::BenchSensor()))
    {
        state.SkipWithError("can't write the sensor file");
        return;
    }
    auto flash = [&] {
        FlashFileRequest request = {entry.offset, path.c_str(), 0};
        return device.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FLASH_FILE,
                                  XnGeneralBufferPack(&request, sizeof(request)));
    };
    Part onFile = CasePart(flash);
    onFile.prepare = [&] { return open(true); };
    Ledger ledger;
    Measure(state, {onFile, StepPart("in_memory", flash, [&] { return open(false); })}, ledger);
    device.Close();
    sim::UseInMemorySensor(bench::BenchSensor());
}

// --- Registration ------------------------------------------------------------

benchmark::internal::Benchmark* Register(const std::string& name, std::function<void(benchmark::State&)> body)
{
    return benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) { body(state); })
        ->Unit(benchmark::kMicrosecond);
}

// Timed beside its steps: the time reported is the case's own.
benchmark::internal::Benchmark* RegisterMeasured(const std::string& name, std::function<void(benchmark::State&)> body)
{
    return Register(name, std::move(body))->UseManualTime();
}

const std::vector<std::pair<size_t, size_t>> kGrowthCells = {
    {1, 64 * KiB},  {10, 64 * KiB},  {100, 64 * KiB}, {1000, 64 * KiB}, {1, 1 * MiB},  {10, 1 * MiB},
    {100, 1 * MiB}, {1000, 1 * MiB}, {1, 16 * MiB},   {10, 16 * MiB},   {1, 64 * MiB}, {10, 64 * MiB},
};

std::string UploadName(size_t size)
{
    return "UploadFile/" + SizeText(size);
}
std::string UpgradeName(size_t entries, size_t size)
{
    return "Upgrade/" + std::to_string(entries) + "x" + SizeText(size);
}
std::string DiscoveryName(unsigned k)
{
    return "FindSuitableUpdateConfig/applying:" + std::to_string(k);
}
std::string GrowthName(size_t entries, size_t size)
{
    return "Growth/" + std::to_string(entries) + "x" + SizeText(size);
}
std::string CrcName(size_t size)
{
    return "Crc32/" + SizeText(size);
}
std::string BufferName(size_t size)
{
    return "ImageBuffer/" + SizeText(size);
}
std::string ConfigReadsName()
{
    return "ConfigReads/1000entries";
}
std::string PersistenceName(size_t size)
{
    return "SensorFile/FlashFile:" + SizeText(size);
}
const std::string kClearName = "ClearArea/100entries:50inArea";
const std::string kWriteLogName = "WriteLog/line";

double MinTime(size_t bytes)
{
    return bytes >= 256 * MiB ? 2.0 : bytes >= 16 * MiB ? 1.0 : 0.3;
}

void RegisterAll()
{
    for (size_t size : kUploadSizes)
        RegisterMeasured(UploadName(size), [size](benchmark::State& s) {
            UploadCase(s, 1, size, false);
        })->MinTime(MinTime(size));
    for (const auto& [entries, size] : kUpgrades)
        RegisterMeasured(UpgradeName(entries, size), [=](benchmark::State& s) {
            UploadCase(s, entries, size, true);
        })->MinTime(MinTime(entries * size));
    for (unsigned k : kDiscoveryFiles)
        Register(DiscoveryName(k), [k](benchmark::State& s) { Discovery(s, k); })->UseRealTime()->MinTime(0.3);
    RegisterMeasured(kClearName, ClearAreaCase)->MinTime(0.3);
    RegisterMeasured(kWriteLogName, WriteLogCase)->MinTime(0.3);
    for (size_t size : kCrcSizes)
        RegisterMeasured(CrcName(size), [size](benchmark::State& s) { CrcCase(s, size); })->MinTime(0.3);
    for (size_t size : kBufferSizes)
        RegisterMeasured(BufferName(size), [size](benchmark::State& s) { ImageBufferCase(s, size); })->MinTime(0.3);
    RegisterMeasured(ConfigReadsName(), [](benchmark::State& s) { ConfigReadsCase(s, 1000, 10); })->MinTime(0.3);
    RegisterMeasured(PersistenceName(kPersistenceImageSize), [](benchmark::State& s) {
        PersistenceCase(s, kPersistenceImageSize);
    })->MinTime(0.3);

    for (const auto& [entries, size] : kGrowthCells)
        RegisterMeasured(GrowthName(entries, size), [=](benchmark::State& s) {
            UploadCase(s, entries, size, true);
        })->MinTime(MinTime(entries * size));
}

// --- Summary -------------------------------------------------------------------

// Passes every run to the console and keeps, for each case, the median over
// the repetitions of its time (seconds) and of each counter; a case run once
// keeps its one run.
class Collector : public benchmark::ConsoleReporter
{
public:
    // in colour on a terminal only
    Collector() : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

    struct Result
    {
        double seconds = 0;
        std::map<std::string, double> counters;
        // a step's or a column's time in seconds ("engine", "floor", ...)
        double Step(const std::string& step) const { return Counter(step + "_us") / 1e6; }
        double Counter(const std::string& name) const
        {
            auto found = counters.find(name);
            return found != counters.end() ? found->second : 0;
        }
    };

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            const std::string name = run.run_name.function_name;
            if (run.error_occurred)
            {
                failed_[name] = run.error_message;
                continue;
            }
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && medians_.count(name) == 0;
            if (!median && !single)
                continue;
            Result result;
            result.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [counter, value] : run.counters)
                result.counters[counter] = value.value;
            results_[name] = result;
            if (median)
                medians_.insert(name);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    const Result* Find(const std::string& name) const
    {
        auto found = results_.find(name);
        return found != results_.end() ? &found->second : nullptr;
    }
    const std::map<std::string, std::string>& Failures() const { return failed_; }

private:
    std::map<std::string, Result> results_;
    std::set<std::string> medians_;
    std::map<std::string, std::string> failed_;
};

std::string Micros(double seconds)
{
    char text[32];
    if (seconds >= 0.01)
        std::snprintf(text, sizeof(text), "%.2f ms", seconds * 1e3);
    else
        std::snprintf(text, sizeof(text), "%.1f us", seconds * 1e6);
    return text;
}

void Verdict(const std::string& target, bool measured, bool pass, const std::string& figure)
{
    std::printf("  %-64s %-12s %s\n", target.c_str(),
                !measured ? "NOT RUN"
                : pass    ? "PASS"
                          : "FALLS SHORT",
                figure.c_str());
}

void PrintColumns(const Collector& c, const std::string& name)
{
    if (const Collector::Result* r = c.Find(name))
        std::printf("  %-32s %12s %12s %12s %8.2f %8.2f\n", name.c_str(), Micros(r->seconds).c_str(),
                    Micros(r->Step(kFloorColumn)).c_str(), Micros(r->Step(kLimitColumn)).c_str(), r->Counter("x_floor"),
                    r->Counter("x_limit"));
}

void PrintEngine(const Collector& c, const std::string& name)
{
    if (const Collector::Result* r = c.Find(name))
        std::printf("  %-32s %12s %12s\n", name.c_str(), Micros(r->Step(kEngineStep)).c_str(),
                    Micros(r->Step(kWarmReadStep) + r->Step(kFastCrcStep)).c_str());
}

void PrintEntrySteps(const Collector& c, const std::string& name, size_t entries)
{
    const Collector::Result* r = c.Find(name);
    if (r == nullptr)
        return;
    const double n = static_cast<double>(entries);
    const double ini = r->Step(kIniReadsStep) / n;
    const double log = r->Step(kLogLinesStep) / n;
    const double load = r->Step(kLoadStep) / n;
    const double crc = r->Step(kCrcStep) / n;
    const double engine = r->Step(kEngineStep) / n;
    const double whole = r->seconds / n;
    std::printf("  %-24s %10s %10s %10s %10s %10s %10s %10s\n", name.c_str(), Micros(whole).c_str(),
                Micros(ini).c_str(), Micros(log).c_str(), Micros(load).c_str(), Micros(crc).c_str(),
                Micros(engine).c_str(), Micros(whole - ini - log - load - crc - engine).c_str());
}

void RatioTarget(const Collector& c, const std::string& name, const std::string& counter, const std::string& target,
                 double limit)
{
    const Collector::Result* r = c.Find(name);
    const double ratio = r != nullptr ? r->Counter(counter) : 0;
    char figure[96];
    std::snprintf(figure, sizeof(figure), "%.2f (target %.2f)", ratio, limit);
    Verdict(target, r != nullptr, r != nullptr && ratio <= limit, figure);
}

void PrintSummary(const Collector& c)
{
    std::printf("\nThe library beside its floor and its limit (medians over the repetitions)\n");
    std::printf("  %-32s %12s %12s %12s %8s %8s\n", "case", "library", "floor", "limit", "x floor", "x limit");
    for (size_t size : kUploadSizes)
        PrintColumns(c, UploadName(size));
    for (const auto& [entries, size] : kUpgrades)
        PrintColumns(c, UpgradeName(entries, size));
    for (const auto& [entries, size] : kGrowthCells)
        PrintColumns(c, GrowthName(entries, size));

    std::printf("\nThe simulated engine's own pass (in the floor and in the limit), and the limit's read and CRC\n");
    std::printf("  %-32s %12s %12s\n", "case", "engine", "read + CRC");
    for (size_t size : kUploadSizes)
        PrintEngine(c, UploadName(size));
    for (const auto& [entries, size] : kUpgrades)
        PrintEngine(c, UpgradeName(entries, size));

    std::printf("\nWhere the time of one entry goes (per entry)\n");
    std::printf("  %-24s %10s %10s %10s %10s %10s %10s %10s\n", "case", "all", "5 INI", "log lines", "load", "CRC",
                "engine", "rest");
    for (size_t size : kUploadSizes)
        PrintEntrySteps(c, UploadName(size), 1);
    for (const auto& [entries, size] : kUpgrades)
        PrintEntrySteps(c, UpgradeName(entries, size), entries);
    for (const auto& [entries, size] : kGrowthCells)
        PrintEntrySteps(c, GrowthName(entries, size), entries);
    if (const Collector::Result* r = c.Find(UploadName(64 * KiB)))
        std::printf("  fixed cost of an entry (five INI reads, %.0f flushed log lines): %s\n", r->Counter("log_lines"),
                    Micros(r->Step(kIniReadsStep) + r->Step(kLogLinesStep)).c_str());

    bool anyOther = false;
    for (const std::string& name : {kClearName, kWriteLogName})
        if (const Collector::Result* r = c.Find(name))
        {
            if (!anyOther)
                std::printf("\nOther cases beside their floor\n");
            anyOther = true;
            std::printf("  %-32s %12s %12s %8.2f\n", name.c_str(), Micros(r->seconds).c_str(),
                        Micros(r->Step(kFloorColumn)).c_str(), r->Counter("x_floor"));
        }

    for (size_t size : kCrcSizes)
        if (const Collector::Result* r = c.Find(CrcName(size)))
        {
            std::printf("\nCRC-32 candidates over %s in cache\n", SizeText(size).c_str());
            for (const CrcCandidate& candidate : kCrcCandidates)
            {
                const double seconds = r->Step(candidate.step);
                std::printf("  %-32s %12s %8.2f GB/s\n", candidate.label, Micros(seconds).c_str(),
                            seconds > 0 ? static_cast<double>(size) / seconds / 1e9 : 0.0);
            }
        }

    if (const Collector::Result* r = c.Find(ConfigReadsName()))
        std::printf("\nThe five configuration reads of an entry: in a file of 10 entries %s; in a file of 1000 "
                    "entries %s for the first, %s for the last\n",
                    Micros(r->Step("few_entries")).c_str(), Micros(r->seconds).c_str(),
                    Micros(r->Step("last_entry")).c_str());

    bool anyBuffer = false;
    for (size_t size : kBufferSizes)
        if (const Collector::Result* r = c.Find(BufferName(size)))
        {
            if (!anyBuffer)
                std::printf("\nLoading an image into a fresh buffer of its size\n  %-32s %12s %12s %12s\n", "case",
                            "advised", "not advised", "warm read");
            anyBuffer = true;
            std::printf("  %-32s %12s %12s %12s\n", BufferName(size).c_str(), Micros(r->seconds).c_str(),
                        Micros(r->Step("not_advised")).c_str(), Micros(r->Step(kWarmReadStep)).c_str());
        }

    if (const Collector::Result* r = c.Find(PersistenceName(kPersistenceImageSize)))
        std::printf("\nThe simulated sensor's own persistence: one FlashFile of %s with its file kept %s, in memory "
                    "%s\n",
                    SizeText(kPersistenceImageSize).c_str(), Micros(r->seconds).c_str(),
                    Micros(r->Step("in_memory")).c_str());

    bool anyDiscovery = false;
    for (unsigned k : kDiscoveryFiles)
        if (const Collector::Result* r = c.Find(DiscoveryName(k)))
        {
            if (!anyDiscovery)
                std::printf("\nDiscovery, time per examined file\n");
            anyDiscovery = true;
            std::printf("  %-44s %12s %14s\n", DiscoveryName(k).c_str(), Micros(r->seconds).c_str(),
                        (Micros(r->seconds / k) + "/file").c_str());
        }

    std::printf("\nTargets\n");
    for (size_t size : kUploadSizes)
        if (size >= 1 * MiB)
            RatioTarget(c, UploadName(size), "x_floor", "UploadFile of " + SizeText(size) + " within 1.10 of its floor",
                        kUploadFloorTarget);
    RatioTarget(c, UpgradeName(64, 1 * MiB), "x_floor", "whole upgrade (64 x 1MiB) within 1.15 of its floor",
                kUpgradeFloorTarget);
    RatioTarget(c, UploadName(16 * MiB), "x_limit", "UploadFile of 16MiB within 1.10x of its limit",
                kUpload16MiBLimitTarget);
    RatioTarget(c, UploadName(1 * MiB), "x_limit", "UploadFile of 1MiB within 1.40x of its limit",
                kUpload1MiBLimitTarget);
    RatioTarget(c, UploadName(64 * KiB), "x_limit", "UploadFile of 64KiB within 4.5x of its limit",
                kUpload64KiBLimitTarget);
    RatioTarget(c, UpgradeName(8, 16 * MiB), "x_limit", "whole upgrade (8 x 16MiB) within 1.15x of its limits",
                kLargeUpgradeLimitTarget);
    {
        const Collector::Result* at10 = c.Find(UpgradeName(10, 64 * KiB));
        const Collector::Result* at1000 = c.Find(UpgradeName(1000, 64 * KiB));
        const bool measured = at10 != nullptr && at1000 != nullptr;
        const double per10 = measured ? at10->seconds / 10 : 0;
        const double per1000 = measured ? at1000->seconds / 1000 : 0;
        const double ratio = per10 > 0 ? per1000 / per10 : 0;
        char figure[128];
        // OpenNI's own reads of each entry grow with the file, and are made
        // anew in every operation: a figure, with no target of its own
        std::snprintf(figure, sizeof(figure), "%s against %s: %.2f", Micros(per1000).c_str(), Micros(per10).c_str(),
                      ratio);
        std::printf("  %-64s %-12s %s\n", "cost per entry (64KiB) at 1000 entries against that at 10",
                    measured ? "" : "NOT RUN", figure);
        // the same without the five configuration reads of each entry, whose
        // cost grows with the file they read
        const double rest10 = measured ? (at10->seconds - at10->Step(kIniReadsStep)) / 10 : 0;
        const double rest1000 = measured ? (at1000->seconds - at1000->Step(kIniReadsStep)) / 1000 : 0;
        const double restRatio = rest10 > 0 ? rest1000 / rest10 : 0;
        std::snprintf(figure, sizeof(figure), "%s against %s: %.2f (target %.1f)", Micros(rest1000).c_str(),
                      Micros(rest10).c_str(), restRatio, kEntryGrowthTarget);
        Verdict("  the same less the five INI reads of each entry", measured, restRatio <= kEntryGrowthTarget, figure);
    }
    {
        const Collector::Result* at10 = c.Find(DiscoveryName(10));
        const Collector::Result* at1000 = c.Find(DiscoveryName(1000));
        const bool measured = at10 != nullptr && at1000 != nullptr;
        const double ratio = measured ? (at1000->seconds / 1000) / (at10->seconds / 10) : 0;
        char figure[96];
        std::snprintf(figure, sizeof(figure), "per-file time at 1000 / at 10 = %.3f (target %.1f)", ratio,
                      kDiscoveryTarget);
        Verdict("discovery linear in the files examined", measured, ratio <= kDiscoveryTarget, figure);
    }
    for (const auto& [name, message] : c.Failures())
        std::printf("  %s did not run: %s\n", name.c_str(), message.c_str());
}

// The defaults of this benchmark, ahead of the caller's arguments (later
// ones win): five repetitions in random order across the cases, so that a
// slow moment of the machine doesn't fall on one side of a ratio, and the
// growth cases left out.
std::vector<char*> WithDefaults(int argc, char** argv, std::vector<std::string>& storage)
{
    storage = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
               "--benchmark_report_aggregates_only=true", "--benchmark_filter=-Growth/"};
    std::vector<char*> args = {argv[0]};
    for (std::string& text : storage)
        args.push_back(text.data());
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    return args;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> storage;
    std::vector<char*> args = WithDefaults(argc, argv, storage);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 2;

    Root = std::make_unique<bench::ScratchDir>("quarvel-bench");
    RegisterAll();
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    PrintSummary(collector);
    benchmark::Shutdown();
    // leave the scratch directory before it goes
    if (::chdir("/") != 0)
        std::perror("chdir");
    Root.reset();
    return 0;
}
