/*
 * Builds a simulated sensor with a matching upgrade package, drives the library's exports against
 * them, and gives tests values to compare with the outcome. StandardPackage holds the offsets,
 * area and images that Write, ImpliedEngineCalls and FlashedImages work from. RunLikeTheHost runs
 * in process through Recorder, which reads sim::CallCount() before and after an export, so that
 * HostRun can map an engine call number back to the export that made it. StartHostUpgrade runs the
 * tool as a child process instead; WaitForHost collects it, and ReadSensorFile and EndedCalls read
 * what it left on disk.
 */
#include "upgrade_package.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/flash_file_types.h"
#include "host/exit_codes.h"

#include "temp_dir.h"
#include "test_platform.h"
#include "tool_exit_codes.h"
#include "upgrade_fixture.h"

namespace
{
constexpr uint16_t READ_ONLY = flash_file::kReadOnly;
constexpr uint8_t MAJOR = 5;
constexpr uint8_t MINOR = 3;
constexpr uint16_t FROM_BUILD = 20;
constexpr uint16_t TARGET_BUILD = 45;
// the marker's place for firmware below 5.3.25
constexpr uint32_t MARKER_OFFSET = 0x3C7C0;

// Size and checksum are derived from the id, so rows with different ids stay distinguishable: id 2
// gives size 0x102 and crc 0x1002.
sim::SimFile TableFile(uint16_t id, uint16_t type, uint32_t offset, uint16_t attributes, uint32_t version = 0)
{
    sim::SimFile file = FlashEntry(id, type, offset, attributes);
    file.version = version;
    file.size = 0x100 + id;
    file.crc = static_cast<uint16_t>(0x1000 + id);
    return file;
}

// The checksum is computed from the image's bytes, so the entry stays right when an image changes;
// the offset is written in decimal.
std::string UploadEntry(size_t number, const PackageImage& image)
{
    return kit::UploadEntry(number, image.name, kit::Crc32(image.bytes), std::to_string(image.offset));
}
} // namespace

void ExpectRerunDone(int exitCode, const std::string& output)
{
    EXPECT_EQ(exitCode, host::kExitDone) << output;
}

// Each image takes the offset of a file already in the area (files 2, 4 and 5). File 3 lies in the
// area but has no image, while files 1 and 6 lie outside it, so a test can tell kept, replaced and
// untouched files apart.
UpgradePackage StandardPackage()
{
    UpgradePackage package;
    package.targetBuild = TARGET_BUILD;
    package.markerOffset = MARKER_OFFSET;
    package.areaMin = 0x10000;
    package.areaMax = 0x38000;
    const uint32_t from = FileVersion(MAJOR, MINOR, FROM_BUILD);
    const uint32_t target = FileVersion(MAJOR, MINOR, TARGET_BUILD);
    package.sensor = SensorAt(MAJOR, MINOR, FROM_BUILD,
                              {
                                  TableFile(1, BOOT_SECTOR, 0, READ_ONLY),
                                  TableFile(2, APPLICATION, 0x10000, READ_ONLY, from), // in the area
                                  TableFile(3, ALGORITHM_PARAMS, 0x20000, 0),          // in the area, kept
                                  TableFile(4, DEPTH_CMOS, 0x28000, 0, from),          // in the area
                                  TableFile(5, FIXED_PARAMS, 0x30000, READ_ONLY),      // in the area
                                  TableFile(6, DESCRIPTORS, 0x40000, 0),
                              });
    package.images = {
        {"app.bin", 0x10000, HeaderedImage(APPLICATION, target, 600, 0xA5A50001)},
        {"depth.bin", 0x28000, HeaderedImage(DEPTH_CMOS, target, 200, 0xA5A50002)},
        {"fixed.bin", 0x30000, HeaderedImage(FIXED_PARAMS, target, 90, 0xA5A50003)},
    };
    package.marker = HeaderedImage(UPGRADE_IN_PROGRESS, 0, 40, 0xA5A50004);
    return package;
}

// Needs at least three images, because the entries name images[0] to images[2] directly; a fourth
// would be written to disk but listed in no entry.
void UpgradePackage::Write() const
{
    WriteBinaryFile("UploadInProgress.bin.fla", marker);
    // The range 30 to 40 leaves out the sensor's build 20, so the search has to go on to the
    // second file, whose range 10 to 25 covers it.
    WriteConfigFile("5.3", 1, VersionsSection(30, 40, targetBuild));
    // Entries 1, 4 and 6 upload images. Entries 2, 3 and 5 are skipped for three different
    // reasons: a function clause, a sensor-specific file and the name Dummy.
    const std::string config = VersionsSection(10, 25, targetBuild) +
                               kit::UpgradeAreaSection(kit::HexNumber(areaMin), kit::HexNumber(areaMax), 1) +
                               kit::FilesSection(6) + UploadEntry(1, images[0]) + "[File2]\nFunction=Reset\n" +
                               "[File3]\nSensorSpecific=1\nName=serial.bin\n" + UploadEntry(4, images[1]) +
                               "[File5]\nSensorSpecific=0\nName=Dummy\n" + UploadEntry(6, images[2]);
    WriteConfigFile("5.3", 2, config);
    for (const PackageImage& image : images)
        WriteBinaryFile("5.3/" + image.name, image.bytes);
}

std::string UpgradePackage::SensorJson() const
{
    return kit::SensorFileText(sensor);
}

uint64_t UpgradePackage::ImpliedEngineCalls() const
{
    // The area's upper bound is exclusive, and a read-only file costs two calls. In the standard
    // package files 2 and 5 cost two each and file 4 one, so clearing is 5 and the total is 3 + 1
    // + 7 + 3 + 2 + 4 = 20.
    uint64_t clearing = 0;
    for (const sim::SimFile& file : sensor.files)
        if (file.offset >= areaMin && file.offset < areaMax && file.type != ALGORITHM_PARAMS)
            clearing += (file.attributes & READ_ONLY) != 0 ? 2 : 1;
    const uint64_t connect = 3;
    const uint64_t version = 1;
    const uint64_t pre = 2 + clearing;
    const uint64_t post = 2;
    const uint64_t shutdown = 4;
    return connect + version + pre + images.size() + post + shutdown;
}

std::map<uint32_t, std::vector<uint8_t>> UpgradePackage::FlashedImages() const
{
    std::map<uint32_t, std::vector<uint8_t>> flashed;
    for (const PackageImage& image : images)
        flashed[image.offset] = image.bytes;
    return flashed;
}

bool TableRow::operator==(const TableRow& other) const
{
    return offset == other.offset && type == other.type && version == other.version && size == other.size &&
           crc == other.crc && attributes == other.attributes;
}

std::vector<TableRow> TableRows(const std::vector<sim::SimFile>& files)
{
    std::vector<TableRow> rows;
    for (const sim::SimFile& file : files)
        rows.push_back({file.offset, file.type, file.version, file.size, file.crc, file.attributes});
    // Sorted by offset so that two tables compare equal whatever order the sensor lists its files
    // in.
    std::sort(rows.begin(), rows.end(), [](const TableRow& a, const TableRow& b) { return a.offset < b.offset; });
    return rows;
}

// Offset and type must both match, so another kind of file at the marker's place does not count.
bool HasMarker(const std::vector<sim::SimFile>& files, uint32_t markerOffset)
{
    return std::any_of(files.begin(), files.end(), [markerOffset](const sim::SimFile& file) {
        return file.offset == markerOffset && file.type == UPGRADE_IN_PROGRESS;
    });
}

int HostRun::FirstFailure() const
{
    // Void exports are passed over, as they have no status to judge.
    for (size_t i = 0; i < exports.size(); ++i)
        if (exports[i].returnsStatus && exports[i].status != XN_STATUS_OK)
            return static_cast<int>(i);
    return -1;
}

int HostRun::ExportOfCall(uint64_t call) const
{
    // firstCall is the count before the export began, so the range excludes it: with firstCall 3
    // and lastCall 5 the export owns calls 4 and 5. An export that made no call has equal bounds
    // and owns none.
    for (size_t i = 0; i < exports.size(); ++i)
        if (exports[i].firstCall < call && call <= exports[i].lastCall)
            return static_cast<int>(i);
    return -1;
}

namespace
{
// Calls one export and records the engine calls it made.
class Recorder
{
public:
    explicit Recorder(HostRun& run) : run_(run) {}

    template <typename Call>
    XnStatus Status(const std::string& name, Call call)
    {
        // The reference points into run_.exports, so call() must not record another export:
        // growing the vector could leave it dangling.
        ExportCall& record = Begin(name);
        record.returnsStatus = true;
        record.status = call();
        End(record);
        return record.status;
    }
    template <typename Call>
    void Void(const std::string& name, Call call)
    {
        ExportCall& record = Begin(name);
        call();
        End(record);
    }

private:
    ExportCall& Begin(const std::string& name)
    {
        // lastCall stays 0 until End fills it in.
        run_.exports.push_back({name, sim::CallCount(), 0, false, XN_STATUS_OK});
        return run_.exports.back();
    }
    void End(ExportCall& record) { record.lastCall = sim::CallCount(); }

    HostRun& run_;
};
} // namespace

HostRun RunLikeTheHost(const LoadedLibrary& library)
{
    HostRun run;
    Recorder record(run);
    const auto& lib = library;
    record.Void("InitLogger", [&] { lib->InitLogger("QV-RELIABILITY"); });
    record.Void("IsServerBusy", [&] { lib->IsServerBusy(); });
    const XnStatus connected = record.Status("ConnectToDevice", [&] { return lib->ConnectToDevice(); });
    // Read before the status is judged, so a failed connection reports it too. That path returns
    // without either shutdown call.
    run.connected = lib->IsConnected();
    if (connected != XN_STATUS_OK)
        return run;

    // everything after the connection ends with the host's shutdown
    [&] {
        // A return in here leaves only the lambda, so Shutdown and ShutdownLogger below still run
        // after any failure.
        if (record.Status("CheckFirmwareVersion", [&] { return lib->CheckFirmwareVersion(); }) != XN_STATUS_OK)
            return;
        run.versionFound = lib->IsFirmwareVersionFound();
        // Called only to keep the host's order; the result is dropped, and as with the other plain
        // getters no export is recorded.
        lib->GetCurrRDVersion();
        if (record.Status("FindSuitableUpdateConfig", [&] { return lib->FindSuitableUpdateConfig(); }) != XN_STATUS_OK)
            return;
        lib->IsSuitableConfigLocated();
        // An unsupported sensor ends the run without a failing status: FirstFailure gives -1 and
        // upgraded stays false.
        const bool supported = lib->IsSupported() == 1;
        run.upToDate = lib->IsUpToDate() == 1;
        lib->GetConfigPath();
        lib->GetUpgradeTarget();
        if (!supported || run.upToDate)
            return;

        const XnStatus prepared = record.Status("PreUploadFiles", [&] { return lib->PreUploadFiles(); });
        // Taken before the status check, so the flag is also current when the step failed; the
        // same holds after each upload.
        run.lastFileSkipped = lib->IsLastFileSkipped();
        if (prepared != XN_STATUS_OK)
            return;
        if (record.Status("CheckNumFiles", [&] { return lib->CheckNumFiles(); }) != XN_STATUS_OK)
            return;
        const int32_t count = lib->GetNumFiles();
        // Entries are numbered from 1, so count itself is included; a count of 0 goes straight to
        // PostUploadFiles.
        for (int32_t n = 1; n <= count; ++n)
        {
            const XnStatus uploaded =
                record.Status("UploadFile(" + std::to_string(n) + ")", [&] { return lib->UploadFile(n); });
            run.lastFileSkipped = lib->IsLastFileSkipped();
            if (uploaded != XN_STATUS_OK)
                return;
        }
        // Reached only when every upload returned XN_STATUS_OK, so a failed entry never leads to
        // PostUploadFiles.
        run.upgraded = record.Status("PostUploadFiles", [&] { return lib->PostUploadFiles(); }) == XN_STATUS_OK;
    }();
    record.Void("Shutdown", [&] { lib->Shutdown(); });
    record.Void("ShutdownLogger", [&] { lib->ShutdownLogger(); });
    return run;
}

size_t OpenDescriptorCount()
{
    return OpenHandleCount();
}

ChildProcess StartHostUpgrade(const std::string& tool, const std::string& dir, int delayMs)
{
    // The delay's last field is true for 0 and for negative values alike; a delayMs of 50 is
    // passed as "50".
    const std::vector<EnvChange> changes = {
        {"XNEE_SENSOR_FILE", "", true},
        {"XNEE_JOURNAL", dir + "/journal.jsonl"},
        // the rehearsal's scratch directory inside the package, gone with the
        // test (TMPDIR on POSIX, TMP on Windows)
        {"TMPDIR", dir},
        {"TMP", dir},
        {"XNEE_DELAY_MS", std::to_string(delayMs), delayMs <= 0},
    };
    // Write makes no signature, hence --allow-unsigned, and the child has no one to answer its
    // question, hence --yes. The call returns while the child runs, so the caller still has to
    // pass it to WaitForHost.
    return StartProgram(
        {tool, "--library", LoadedLibrary::Path(), "-C", dir, "upgrade", "--allow-unsigned", "--yes", "--json"},
        dir + "/host.out", changes);
}

HostExit WaitForHost(ChildProcess host)
{
    const HostExit exit = WaitForChild(host);
    // A killed child did not choose its exit code, so only a run that ended by itself is recorded.
    if (!exit.killed)
        RecordToolExit(exit.code);
    return exit;
}

bool ReadSensorFile(const std::string& path, std::vector<sim::SimFile>& files, int& build)
{
    // Parsing with exceptions off turns a half-written file into a discarded value, so the caller
    // gets false instead of a throw. build and files are left alone until these checks have
    // passed.
    const nlohmann::json document = nlohmann::json::parse(ReadTextFile(path), nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("firmware") ||
        !document.contains("files") || !document["files"].is_array())
        return false;
    // A missing build gives -1 and the function still returns true.
    build = document["firmware"].value("build", -1);
    files.clear();
    for (const nlohmann::json& item : document["files"])
    {
        sim::SimFile file;
        file.id = item.value("id", 0);
        file.type = item.value("type", 0);
        // The default's type decides how the number is read: 0u keeps 32-bit values that would not
        // fit an int. A missing field becomes 0.
        file.version = item.value("version", 0u);
        file.offset = item.value("offset", 0u);
        file.size = item.value("size", 0u);
        file.crc = item.value("crc", 0);
        file.attributes = item.value("attributes", 0);
        files.push_back(file);
    }
    return true;
}

size_t EndedCalls(const std::string& path)
{
    std::istringstream in(ReadTextFile(path));
    size_t ended = 0;
    // Lines are searched as text, not parsed, so a last line cut short by a kill raises no error;
    // it counts if its status key was already written.
    for (std::string line; std::getline(in, line);)
        ended += line.find("\"status\":") != std::string::npos ? 1 : 0;
    return ended;
}
