// A whole upgrade package for the reliability tests: a sensor at 5.3.20
// whose upgrade area holds read-only files and an ALGORITHM_PARAMS file, two
// configuration files (the first does not apply), uploaded and skipped
// entries, and the marker image. Plus a run of the exports in the host's
// order that records which engine calls each export made.
#pragma once

#include <XnStatus.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "loaded_library.h"
#include "sim_control.h"
#include "test_platform.h"

struct PackageImage
{
    std::string name; // inside the version directory
    uint32_t offset;
    std::vector<uint8_t> bytes;
};

struct UpgradePackage
{
    sim::SimSensorState sensor;       // before the upgrade
    std::vector<PackageImage> images; // the uploaded entries, in entry order
    std::vector<uint8_t> marker;
    uint32_t markerOffset = 0;
    uint32_t areaMin = 0;
    uint32_t areaMax = 0;
    uint16_t targetBuild = 0;

    // Writes the version directory, its two configuration files, the images
    // and the marker image into the current directory.
    void Write() const;
    // The sensor as its sensor file.
    std::string SensorJson() const;
    // The engine calls that a whole upgrade must make at the least: connect
    // (3), version (1), marker, table and one or two calls for each file of
    // the area that is not kept, each upload, table and marker deletion, and
    // shutdown's listing, reset, close and engine end.
    uint64_t ImpliedEngineCalls() const;
    // The flashed bytes once the upgrade is done: each image at its offset.
    std::map<uint32_t, std::vector<uint8_t>> FlashedImages() const;
};

UpgradePackage StandardPackage();

// A file of the table as a comparison sees it: everything but the id, which
// the sensor hands out by what is free at the time.
struct TableRow
{
    uint32_t offset;
    uint16_t type;
    uint32_t version;
    uint32_t size;
    uint16_t crc;
    uint16_t attributes;
    bool operator==(const TableRow& other) const;
};
std::vector<TableRow> TableRows(const std::vector<sim::SimFile>& files);
bool HasMarker(const std::vector<sim::SimFile>& files, uint32_t markerOffset);

// One export called by the run, with the engine calls it made: numbers
// firstCall+1 to lastCall, counted from 1 as the faults count them.
struct ExportCall
{
    std::string name;
    uint64_t firstCall = 0;
    uint64_t lastCall = 0;
    bool returnsStatus = false;
    XnStatus status = XN_STATUS_OK;
};

struct HostRun
{
    std::vector<ExportCall> exports;
    bool upgraded = false; // PostUploadFiles returned XN_STATUS_OK
    bool upToDate = false; // nothing to upgrade
    int32_t connected = 0;
    int32_t versionFound = 0;
    int32_t lastFileSkipped = -1; // after the last PreUploadFiles or UploadFile
    // The first export whose status was not XN_STATUS_OK, or -1.
    int FirstFailure() const;
    // The export during which engine call number call was made, or -1.
    int ExportOfCall(uint64_t call) const;
};

// The exports in the host's order, as quarvel-upgrade calls them: the run
// stops at the first status that is not XN_STATUS_OK and then shuts down
// when the sensor was opened. Engine calls are counted from the last
// sim::ResetCallCounters().
HostRun RunLikeTheHost(const LoadedLibrary& library);

// Open file descriptors (handles on Windows) of this process.
size_t OpenDescriptorCount();

// quarvel-upgrade (at tool) run as a user runs it: "upgrade --yes --json" in
// the package directory dir, with standard input from /dev/null, its output
// in dir/host.out, the engine's journal in dir/journal.jsonl, the sensor file
// of dir, and, when delayMs is not 0, each flash write and deletion taking
// that long.
ChildProcess StartHostUpgrade(const std::string& tool, const std::string& dir, int delayMs);
using HostExit = ChildExit;
HostExit WaitForHost(ChildProcess host);

// The clean run after a faulty one ends done: it finishes the upgrade, or,
// where the faulty run's fault fell after every image was in the flash (on
// the reset, on the read-back) and the sensor reports the target, it reads
// the flash back against the faulty run's recorded plan and ends that
// upgrade verified, writing nothing. output is the run's.
void ExpectRerunDone(int exitCode, const std::string& output);

// The engine calls that the journal at path shows ended: its lines with a
// status (the intent that the engine writes before each call has none).
size_t EndedCalls(const std::string& path);

// The table and firmware build of a sensor file; false when it is not a
// whole sensor.
bool ReadSensorFile(const std::string& path, std::vector<sim::SimFile>& files, int& build);
