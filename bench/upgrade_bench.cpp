// The upgrade path against its floor: each case runs beside the work that
// its steps must do anyway, in the same process, and the run ends with the
// ratios and whether each target is met. The simulated sensor keeps neither
// flashed bytes nor a journal, so what is timed beside the floor is the
// library's own work (and the little the simulated engine adds).
//
// Cases named Growth/... are left out unless asked for by a filter; they
// give the figures of the growth table in docs/performance.md.
#include <XnOS.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_support.h"
#include "control/upgrade_state.h"
#include "flash/area_clearing.h"
#include "flash/flash_file_table.h"
#include "log/upgrade_log.h"
#include "quarvel_upgrade.h"

namespace
{

using bench::KiB;
using bench::MiB;

constexpr XnSizeT kImageAlignment = 16;

// Targets.
constexpr double kUploadTarget = 1.10;      // UploadFile of 1 MiB and more against its floor
constexpr double kUpgradeTarget = 1.15;     // a whole upgrade against its floor
constexpr double kDiscoveryTarget = 1.5;    // time per examined file at 1000 against that at 10
constexpr size_t kUpgradeEntries = 64;
constexpr size_t kUpgradeImageSize = 1 * MiB;
const std::vector<size_t> kUploadSizes = {64 * KiB, 1 * MiB, 16 * MiB};
const std::vector<unsigned> kDiscoveryFiles = {1, 10, 100, 1000};

// ClearArea: a full table, half of it in the area, a fifth of those read-only.
constexpr unsigned kTableEntries = 100;
constexpr uint32_t kClearFirst = 0x100000;
constexpr uint32_t kClearEnd = 0x200000;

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

// What UploadFile must do for an entry whatever else it does: the size
// query, the load into one aligned buffer, and the CRC-32 over it.
XnStatus UploadFloor(const char* imagePath)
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

// The case and its floor, one after the other in every iteration, their
// order swapped each time, each timed on its own: both see the machine in
// the same state, so a slow moment falls on both sides of the ratio. prepare
// runs untimed before each of them. The reported time is the case's; the
// counters give the floor's and the ratio.
void Paired(benchmark::State& state, const Operation& subject, const Operation& floor, const Operation& prepare = {})
{
    using Clock = std::chrono::steady_clock;
    double subjectTotal = 0;
    double floorTotal = 0;
    bool floorFirst = true;
    for (auto _ : state)
    {
        for (int part = 0; part < 2; ++part)
        {
            const bool isFloor = (part == 0) == floorFirst;
            if (prepare && Failed(state, "preparation", prepare()))
                return;
            const Clock::time_point start = Clock::now();
            const XnStatus status = isFloor ? floor() : subject();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (Failed(state, isFloor ? "floor" : "case", status))
                return;
            if (isFloor)
                floorTotal += seconds;
            else
            {
                subjectTotal += seconds;
                state.SetIterationTime(seconds);
            }
        }
        floorFirst = !floorFirst;
    }
    state.counters["floor_us"] = benchmark::Counter(floorTotal * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = benchmark::Counter(floorTotal > 0 ? subjectTotal / floorTotal : 0);
}

void PerEntry(benchmark::State& state, size_t entries)
{
    state.counters["per_entry"] = benchmark::Counter(
        static_cast<double>(entries), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// --- UploadFile of one entry -------------------------------------------------

void UploadOne(benchmark::State& state, size_t imageSize)
{
    const bench::UpgradeTree& tree = Tree(1, imageSize);
    if (!Enter(state, tree.dir))
        return;
    const std::string path = tree.imagePaths[0];
    Paired(
        state, [] { return UploadFile(1); }, [&] { return UploadFloor(path.c_str()); });
    SetBytes(state, imageSize);
}

// --- A whole upgrade ---------------------------------------------------------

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

XnStatus UpgradeFloor(const bench::UpgradeTree& tree)
{
    for (const std::string& path : tree.imagePaths)
        if (const XnStatus status = UploadFloor(path.c_str()))
            return status;
    return XN_STATUS_OK;
}

void Upgrade(benchmark::State& state, size_t entries, size_t imageSize)
{
    const bench::UpgradeTree& tree = Tree(entries, imageSize);
    if (!Enter(state, tree.dir))
        return;
    // the first upgrade finds an empty area; every timed one finds the
    // files of the one before it there, as a repeated upgrade does
    if (Failed(state, "upgrade", RunUpgrade(entries)))
        return;
    Paired(
        state, [entries] { return RunUpgrade(entries); }, [&] { return UpgradeFloor(tree); });
    SetBytes(state, entries * imageSize);
    PerEntry(state, entries);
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
    state.counters["per_file"] = benchmark::Counter(
        applying, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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
        const uint16_t attributes = inArea && i % 10 == 0 ? FLASH_FILE_READ_ONLY : 0;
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
        if ((entry.Attributes & FLASH_FILE_READ_ONLY) != 0)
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

void ClearAreaCase(benchmark::State& state)
{
    const sim::SimSensorState sensor = FullTable();
    if (!Enter(state, PlainDir(), sensor))
        return;
    Paired(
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
    Paired(
        state,
        [okText] {
            WriteLog(State.LogFile, __FILE__, LOG_CATEGORY_MSG, __LINE__, BENCH_LOG_FORMAT, 1048576, 0, okText);
            return XN_STATUS_OK;
        },
        [&line] {
            std::fputs(line, State.LogFile);
            std::fflush(State.LogFile);
            return XN_STATUS_OK;
        });
}

// --- Registration ------------------------------------------------------------

benchmark::internal::Benchmark* Register(const std::string& name, std::function<void(benchmark::State&)> body)
{
    return benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) { body(state); })
        ->Unit(benchmark::kMicrosecond);
}

// Timed beside its floor: the time reported is the case's own.
benchmark::internal::Benchmark* RegisterPaired(const std::string& name, std::function<void(benchmark::State&)> body)
{
    return Register(name, std::move(body))->UseManualTime();
}

const std::vector<std::pair<size_t, size_t>> kGrowthCells = {
    {1, 64 * KiB},  {10, 64 * KiB},  {100, 64 * KiB}, {1000, 64 * KiB}, {1, 1 * MiB},   {10, 1 * MiB},
    {100, 1 * MiB}, {1000, 1 * MiB}, {1, 16 * MiB},   {10, 16 * MiB},   {1, 64 * MiB}, {10, 64 * MiB},
};

std::string UploadName(size_t size) { return "UploadFile/" + SizeText(size); }
std::string UpgradeName() { return "Upgrade/" + std::to_string(kUpgradeEntries) + "x" + SizeText(kUpgradeImageSize); }
std::string DiscoveryName(unsigned k) { return "FindSuitableUpdateConfig/applying:" + std::to_string(k); }
std::string GrowthName(size_t entries, size_t size)
{
    return "Growth/" + std::to_string(entries) + "x" + SizeText(size);
}
const std::string kClearName = "ClearArea/100entries:50inArea";
const std::string kWriteLogName = "WriteLog/line";

void RegisterAll()
{
    for (size_t size : kUploadSizes)
        RegisterPaired(UploadName(size), [size](benchmark::State& s) { UploadOne(s, size); })
            ->MinTime(size >= 16 * MiB ? 1.0 : 0.3);
    RegisterPaired(UpgradeName(), [](benchmark::State& s) { Upgrade(s, kUpgradeEntries, kUpgradeImageSize); })
        ->MinTime(1.0);
    for (unsigned k : kDiscoveryFiles)
        Register(DiscoveryName(k), [k](benchmark::State& s) { Discovery(s, k); })->UseRealTime()->MinTime(0.3);
    RegisterPaired(kClearName, ClearAreaCase)->MinTime(0.3);
    RegisterPaired(kWriteLogName, WriteLogCase)->MinTime(0.3);

    for (const auto& [entries, size] : kGrowthCells)
        RegisterPaired(GrowthName(entries, size), [=](benchmark::State& s) { Upgrade(s, entries, size); })
            ->MinTime(entries * size >= 256 * MiB ? 2.0 : 0.5);
}

// --- Summary -------------------------------------------------------------------

// Passes every run to the console and keeps, for each case, the median over
// the repetitions of its time (seconds) and counters; a case run once keeps
// its one run.
class Collector : public benchmark::ConsoleReporter
{
public:
    // in colour on a terminal only
    Collector() : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

    struct Result
    {
        double seconds = 0;
        double floorSeconds = 0;
        double ratio = 0;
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
            if (auto floor = run.counters.find("floor_us"); floor != run.counters.end())
                result.floorSeconds = floor->second.value / 1e6;
            if (auto ratio = run.counters.find("ratio"); ratio != run.counters.end())
                result.ratio = ratio->second.value;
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
    std::snprintf(text, sizeof(text), "%.1f us", seconds * 1e6);
    return text;
}

void Verdict(const std::string& target, bool measured, bool pass, const std::string& figure)
{
    std::printf("  %-62s %-12s %s\n", target.c_str(), !measured ? "NOT RUN" : pass ? "PASS" : "FALLS SHORT",
                figure.c_str());
}

void PrintRatio(const Collector& c, const std::string& name)
{
    if (const Collector::Result* r = c.Find(name))
        std::printf("  %-44s %14s %14s %8.3f\n", name.c_str(), Micros(r->seconds).c_str(),
                    Micros(r->floorSeconds).c_str(), r->ratio);
}

void RatioTarget(const Collector& c, const std::string& name, const std::string& target, double limit)
{
    const Collector::Result* r = c.Find(name);
    char figure[96];
    std::snprintf(figure, sizeof(figure), "ratio %.3f (target %.2f)", r != nullptr ? r->ratio : 0.0, limit);
    Verdict(target, r != nullptr, r != nullptr && r->ratio <= limit, figure);
}

void PrintSummary(const Collector& c)
{
    std::printf("\nAgainst the floor (medians over the repetitions)\n");
    std::printf("  %-44s %14s %14s %8s\n", "case", "time", "floor", "ratio");
    for (size_t size : kUploadSizes)
        PrintRatio(c, UploadName(size));
    PrintRatio(c, UpgradeName());
    PrintRatio(c, kClearName);
    PrintRatio(c, kWriteLogName);
    for (const auto& [entries, size] : kGrowthCells)
        PrintRatio(c, GrowthName(entries, size));

    bool anyDiscovery = false;
    for (unsigned k : kDiscoveryFiles)
        if (const Collector::Result* r = c.Find(DiscoveryName(k)))
        {
            if (!anyDiscovery)
                std::printf("\nDiscovery, time per examined file\n");
            anyDiscovery = true;
            std::printf("  %-44s %14s %14s\n", DiscoveryName(k).c_str(), Micros(r->seconds).c_str(),
                        (Micros(r->seconds / k) + "/file").c_str());
        }

    std::printf("\nTargets\n");
    for (size_t size : kUploadSizes)
        if (size >= 1 * MiB)
            RatioTarget(c, UploadName(size), "UploadFile of " + SizeText(size) + " within 1.10 of its floor",
                        kUploadTarget);
    RatioTarget(c, UpgradeName(), "whole upgrade (64 x 1MiB) within 1.15 of its floor", kUpgradeTarget);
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
