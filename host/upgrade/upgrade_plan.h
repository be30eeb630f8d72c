// The plan of an upgrade, made from the rehearsal on the twin: the files the
// upgrade deletes, the images it writes, the files that stay, and the
// version the sensor reports after its reset. Shown before the question,
// carried by --json, and checked against the sensor after the upgrade.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command_output.h"
#include "library/flash_map.h"
#include "library/upgrade_log_reader.h"
#include "upgrade/rehearsal.h"

namespace host
{

struct PlannedImage
{
    int32_t entry = 0;
    std::string path; // as the library formed it, e.g. 5.3/App.bin
    uint16_t type = kTypeUnknown;
    std::string typeName;
    uint32_t version = 0; // as the twin's table lists the file after its flash
    uint32_t offset = 0;
    uint32_t size = 0; // bytes
    uint32_t crc = 0;  // CRC-32 of the bytes that the library checked

    std::string FileName() const;
};

struct KeptFile
{
    FlashFileRow file;
    std::string why; // "read-only", "algorithm parameters", "outside the upgrade area"
};

struct UpgradePlan
{
    std::vector<FlashFileRow> deleted;
    std::vector<PlannedImage> written;
    std::vector<KeptFile> kept;
    std::string versionAfter;
    // The tables that the plan was made of, and the area that the rehearsal
    // cleared, for the maps of the flash before and after.
    FileTable before;
    FileTable after;
    std::optional<FlashArea> area;
    // Where the upload marker stands while the images are written, as the
    // rehearsal proved it.
    std::optional<uint32_t> markerOffset;
    // The configuration's number of entries, as the rehearsal counted them.
    int32_t entries = 0;

    uint64_t WrittenBytes() const;
    // The image that entry number writes, or null.
    const PlannedImage* ImageOf(int32_t entry) const;
};

// before: the real sensor's table; after: the twin's table after the
// rehearsal; images: what the rehearsal's library reported flashed.
UpgradePlan MakePlan(const FileTable& before, const FileTable& after, const std::vector<UploadedImage>& images,
                     const std::string& versionAfter);

// The plan of the twin's upgrade, which RefuseRehearsal let through: made
// as MakePlan makes it, with the marker's offset, the count of entries and
// the area that the twin cleared.
UpgradePlan PlanOfRehearsal(const FileTable& before, const TwinReport& twin);

void PrintPlan(const UpgradePlan& plan, const CommandOutput& output);
// The map of a table and its legend, indented for the text output.
void PrintFlashMap(const FlashMap& map, const CommandOutput& output);
Json PlanJson(const UpgradePlan& plan);

// What a file table and its rows look like in the reports.
Json RowJson(const FlashFileRow& row);
Json TableJson(const FileTable& table);
FileTable TableFromJson(const Json& rows);
Json ImageJson(const UploadedImage& image);
// Between the tool and its rehearsal's child a path travels as its exact
// bytes too (hex under kExactPathKey): JSON text is UTF-8, and an image
// name in Latin-1 or a Windows code page is not.
constexpr const char* kExactPathKey = "path_bytes";
Json ExactImageJson(const UploadedImage& image);
std::vector<UploadedImage> ImagesFromJson(const Json& images);
std::string HexOfBytes(const std::string& bytes);
bool BytesOfHex(const std::string& hex, std::string& bytes);

// The size of an image in the table's words, as the flash lists it.
uint32_t WordsOf(uint32_t bytes);

// The checks that the real run still follows the plan, each made where the
// run has done what it checks: none when it does, else how it departed.
struct Departure
{
    std::string what;
    // the clearing deleted the upload marker: the flash no longer tells that
    // the upgrade did not finish, only the tool's run record does
    bool markerGone = false;
};

// After PreUploadFiles: the marker was flashed at the rehearsal's offset and
// the clearing left it standing.
std::optional<Departure> MarkerDeparture(const UpgradePlan& plan, const std::vector<LogLine>& lines);
// After PreUploadFiles: the library cleared the rehearsal's upgrade area.
std::optional<Departure> AreaDeparture(const UpgradePlan& plan, const std::vector<LogLine>& lines);
// After CheckNumFiles: the configuration has the rehearsal's entries.
std::optional<Departure> CountDeparture(const UpgradePlan& plan, int32_t count);
// After UploadFile of an entry: it skipped the entry where the rehearsal
// did, or flashed the rehearsed image (entry, path, offset, size, CRC).
std::optional<Departure> EntryDeparture(const UpgradePlan& plan, int32_t entry, bool skipped,
                                        const std::vector<LogLine>& lines);
bool SameImage(const UploadedImage& done, const PlannedImage& planned);

// The files of the plan that the package holds (the configuration, the
// marker image, each image written) for which unchanged is false: before the
// first write, those whose bytes differ from what the rehearsal read.
std::vector<std::string> ChangedFiles(const UpgradePlan& plan, const std::string& config,
                                      const std::function<bool(const std::string&)>& unchanged);

// The read-back after the upgrade as a whole: the sensor's reset (one that
// refused it still runs its old firmware), VerifyAgainstPlan, and the
// table's read. status: of the reset, else of the read, when either failed.
std::vector<std::string> ReadBackDifferences(const UpgradePlan& plan, uint32_t reset, const std::string& version,
                                             const FileTable& table, Json& status);

// What differs between the plan and the sensor as read back after the
// upgrade: the version, and each planned image at its offset with its size
// in words and the low 16 bits of its CRC-32. Empty when nothing does.
std::vector<std::string> VerifyAgainstPlan(const UpgradePlan& plan, const std::string& version, const FileTable& table);

} // namespace host
