// The rehearsal's child's report as the tool reads it: each way that the
// twin's run ends in a refusal, with the words and the exit code that the
// user sees; the marker as the child writes it and the tool reads it back;
// and a report whose members are missing or of the wrong kind.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "upgrade/rehearsal.h"

namespace
{

using host::Json;

// Lays small changes over a sound child's report and checks what the tool makes of the result.
// Each report is read by ReadTwinReport, then judged by RefuseRehearsal and, if that refuses
// nothing, by RefuseRehearsedPlan. Another test sends markers through RehearsedMarkerJson and
// back, and the last one reads members of the wrong kind. The facts declared here serve both as
// the report's own config and target and as what this run found, so the two agree until a case
// sets them apart. The expected sentences spell these values out, so a change here must be made
// there too.
const host::RunFacts kFacts{"5.3/Config.001", "5.3.45"};
// Must not be 0: the cases whose failure carries status 0 expect a refusal with a null status.
constexpr uint32_t kStatusError = 65537; // XN_STATUS_ERROR

// A child's report whose twin's upgrade ran to its end as planned, with the
// members of the given one put over it.
Json Report(const Json& over)
{
    // The baseline has to pass both judges by itself, or a case could be refused for a flaw that
    // isn't its own; the last expectation of the first test holds it to that. It lists one image
    // for two entries, so an entry that uploads nothing is no ground for refusal.
    Json report = {
        {"result", "rehearsed"},
        {"config", kFacts.config},
        {"target", kFacts.target},
        {"failure", nullptr},
        {"marker",
         {{"flashed", true},
          {"offset", 0x1F000},
          {"listed", true},
          {"stands", true},
          {"type_name", "UPGRADE_IN_PROGRESS"},
          {"deleted_by_clearing", false}}},
        {"images",
         Json::array({{{"entry", 1}, {"path", "5.3/App.bin"}, {"offset", 0x2000}, {"size", 64}, {"crc", 7}}})},
        {"firmware_after", kFacts.target},
        {"num_files", 2}};
    // The overlay works on whole top-level members and does not merge deeper. A "marker" given
    // with "stands" alone would lose its offset, type and the rest, which is why partial markers
    // are built with Marker. With nothing given, the baseline comes back unchanged.
    for (const auto& [key, value] : over.items())
        report[key] = value;
    return report;
}

// Changes single members of the baseline's marker and keeps the others: giving only "stands" as
// false leaves it flashed and listed at 0x1F000. The result is meant to go back into Report as the
// whole "marker" member.
Json Marker(const Json& over)
{
    // This must stay a copy: the report is a temporary that ends with this statement, and a
    // reference into it would dangle.
    Json marker = Report({})["marker"];
    for (const auto& [key, value] : over.items())
        marker[key] = value;
    return marker;
}

// All five members are present in each failure. What a step doesn't have is given as entry 0, an
// empty image or line, or status 0, and the expected sentences then leave that part out.
Json Failure(const char* step, int entry, const char* image, const char* line, uint32_t status)
{
    return {{"step", step}, {"entry", entry}, {"image", image}, {"line", line}, {"status", status}};
}

// The refusal that the tool makes of a report, in the order that it judges.
std::optional<host::Refusal> FirstRefusal(const Json& report)
{
    // Both judges get the same reading of the report, so a difference between them can't come from
    // the parsing.
    const host::TwinReport twin = host::ReadTwinReport(report);
    std::optional<host::Refusal> refused = host::RefuseRehearsal(twin, kFacts);
    // The first judge's refusal wins and the plan's judge isn't asked then. A report with several
    // faults therefore shows only the earliest, and a case must differ from the baseline just in
    // what it is about.
    return refused ? refused : host::RefuseRehearsedPlan(twin, kFacts);
}

} // namespace

TEST(RehearsalResult, EachEndOfTheTwinsRunIsRefusedInItsWords)
{
    const std::string failed = "the rehearsal on a simulated twin of the sensor failed ";
    // The marker cases go on from here either with " after the clearing", when no flash was logged
    // and there is no offset to name, or with " 0x1F000 after the clearing".
    const std::string noMarker = "the rehearsal on a simulated twin of the sensor shows no upload-in-progress file at "
                                 "the marker's offset";
    const std::string looksFinished = "; an upgrade that stopped midway would look finished";
    struct Case
    {
        const char* name;
        Json over;
        host::ExitCode code;
        std::string reason;
        // True expects the JSON form of kStatusError in the refusal, false expects null.
        bool withStatus;
    };
    // In the first case, step "upload" with entry 3 gives "at File3 of 5.3/Config.001", then the
    // image, the logged line and the status in words. The second has no image and no line, so the
    // status follows the configuration directly. A step without words of its own, such as
    // "calibrate", is shown by its bare name.
    const Case cases[] = {
        {"upload, with its image, line and status",
         {{"failure", Failure("upload", 3, "App.bin", "Upload file number 3 failed", kStatusError)}},
         host::kExitRehearsalFailed,
         failed +
             "at File3 of 5.3/Config.001, image \"App.bin\": the library logged \"Upload file number 3 failed\": " +
             host::DescribeStatus(kStatusError),
         true},
        {"upload, no image named",
         {{"failure", Failure("upload", 2, "", "", kStatusError)}},
         host::kExitRehearsalFailed,
         failed + "at File2 of 5.3/Config.001: " + host::DescribeStatus(kStatusError),
         true},
        {"count",
         {{"failure", Failure("count", 0, "", "", kStatusError)}},
         host::kExitRehearsalFailed,
         failed + "reading the number of entries (NumFiles) of 5.3/Config.001: " + host::DescribeStatus(kStatusError),
         true},
        {"prepare, without a status",
         {{"failure", Failure("prepare", 0, "", "Pre upload files ..", 0)}},
         host::kExitRehearsalFailed,
         failed + "while preparing the flash (upload marker, clearing the upgrade area): the library logged \"Pre "
                  "upload files ..\"",
         false},
        {"finish",
         {{"failure", Failure("finish", 0, "", "", kStatusError)}},
         host::kExitRehearsalFailed,
         failed + "while removing the upload marker: " + host::DescribeStatus(kStatusError),
         true},
        {"verify",
         {{"failure", Failure("verify", 0, "", "", kStatusError)}},
         host::kExitRehearsalFailed,
         failed + "while reading the twin back: " + host::DescribeStatus(kStatusError),
         true},
        {"stopped between entries, which names no stage",
         {{"failure", Failure("stopped", 2, "", "", 0)}},
         host::kExitRehearsalFailed,
         failed + "stopped",
         false},
        {"a step of no name known",
         {{"failure", Failure("calibrate", 0, "", "", 0)}},
         host::kExitRehearsalFailed,
         failed + "calibrate",
         false},
        {"ended before its upgrade, saying why",
         {{"result", "up to date"}, {"error", {{"message", "the twin is at 5.3.45"}}}},
         host::kExitRehearsalFailed,
         "the rehearsal on a simulated twin of the sensor ended before its upgrade (up to date: the twin is at 5.3.45)",
         false},
        {"ended before its report's result",
         {{"result", nullptr}, {"exit_code", 8}},
         host::kExitRehearsalFailed,
         "the rehearsal on a simulated twin of the sensor ended before its upgrade (exit code 8)",
         false},
        {"another configuration",
         {{"config", "5.3/Config.002"}},
         host::kExitPackageChanged,
         "the rehearsal found 5.3/Config.002 (target 5.3.45) where this run found 5.3/Config.001 (target 5.3.45): "
         "the package changed meanwhile",
         false},
        {"another target",
         {{"target", "5.3.46"}},
         host::kExitPackageChanged,
         "the rehearsal found 5.3/Config.001 (target 5.3.46) where this run found 5.3/Config.001 (target 5.3.45): "
         "the package changed meanwhile",
         false},
        {"no marker reported",
         {{"marker", nullptr}},
         host::kExitRehearsalFailed,
         noMarker + " after the clearing: the library logged no flash of the marker image UploadInProgress.bin.fla" +
             looksFinished,
         false},
        {"marker not flashed",
         {{"marker", Marker({{"flashed", false}, {"offset", nullptr}, {"stands", false}})}},
         host::kExitRehearsalFailed,
         noMarker + " after the clearing: the library logged no flash of the marker image UploadInProgress.bin.fla" +
             looksFinished,
         false},
        {"marker deleted by the clearing",
         {{"marker", Marker({{"stands", false}, {"type_name", nullptr}, {"deleted_by_clearing", true}})}},
         host::kExitRehearsalFailed,
         noMarker +
             " 0x1F000 after the clearing: the upgrade area of 5.3/Config.001 covers it, and the clearing "
             "deleted the marker" +
             looksFinished,
         false},
        {"twin not listed",
         {{"marker", Marker({{"stands", false}, {"listed", false}, {"type_name", nullptr}})}},
         host::kExitRehearsalFailed,
         noMarker + " 0x1F000 after the clearing: the twin's table could not be listed" + looksFinished,
         false},
        {"marker of another type",
         {{"marker", Marker({{"stands", false}, {"type_name", "APPLICATION"}})}},
         host::kExitRehearsalFailed,
         noMarker +
             " 0x1F000 after the clearing: the marker image UploadInProgress.bin.fla flashed a file of type "
             "APPLICATION, not an upload-in-progress file" +
             looksFinished,
         false},
        {"no file at the marker's offset",
         {{"marker", Marker({{"stands", false}, {"type_name", nullptr}})}},
         host::kExitRehearsalFailed,
         noMarker + " 0x1F000 after the clearing: no file stands there" + looksFinished,
         false},
        {"no image written",
         {{"images", Json::array()}},
         host::kExitNothingToWrite,
         "the configuration 5.3/Config.001 writes no image (2 entries, none uploaded on the twin), yet the upgrade "
         "would clear the upgrade area",
         false},
        {"another version after it",
         {{"firmware_after", "5.3.44"}},
         host::kExitWrongTarget,
         "after the rehearsal the twin reports 5.3.44, not the target 5.3.45 of 5.3/Config.001: the package's "
         "application image carries another version",
         false},
    };
    for (const Case& c : cases)
    {
        // Names the case in a failure's output, since all cases share the same expectations.
        SCOPED_TRACE(c.name);
        const std::optional<host::Refusal> refused = FirstRefusal(Report(c.over));
        // Has to be an ASSERT, as the lines below dereference the optional. It leaves the test, so
        // the cases after a missing refusal don't run.
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->code, c.code);
        EXPECT_EQ(refused->reason, c.reason);
        EXPECT_EQ(refused->status, c.withStatus ? host::StatusJson(kStatusError) : Json(nullptr));
    }
    // The counterpart of the table: the unchanged baseline is refused by neither judge.
    EXPECT_FALSE(FirstRefusal(Report({})).has_value());
}

TEST(RehearsalResult, TheMarkerReadsBackAsTheChildWroteIt)
{
    host::FileTable table;
    // Stands for a table that could be listed; each case expects the marker to read back as
    // listed.
    table.found = true;
    host::FlashFileRow row;
    // The same offset as the flashed marker's below, so that the row is the one found at the
    // marker's place.
    row.offset = 0x1F000;
    struct Case
    {
        const char* name;
        uint16_t type;
        bool flashed;
        bool deleted;
    };
    // In the last case the row of the marker's type is still in the table, yet the marker must not
    // count as standing, because no flash was logged.
    const Case cases[] = {
        {"the marker stands", UPGRADE_IN_PROGRESS, true, false},
        {"a file of another type stands there", 6, true, false},
        {"the clearing deleted it", UPGRADE_IN_PROGRESS, true, true},
        {"not flashed", UPGRADE_IN_PROGRESS, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The row is shared by the cases, so type and name are set anew each time and must agree
        // with each other.
        row.type = c.type;
        row.typeName = c.type == UPGRADE_IN_PROGRESS ? "UPGRADE_IN_PROGRESS" : "APPLICATION";
        table.files = {row};
        host::LoggedPreparation prepared;
        prepared.markerFlashed = c.flashed;
        prepared.markerOffset = c.flashed ? 0x1F000 : 0;
        // Only the preparation's list of deleted offsets changes; the row stays in the table.
        if (c.deleted)
            prepared.deletedOffsets = {0x1F000};
        // The expectations compare with this value where the offset and the type's name are
        // concerned, so the round trip through JSON must lose neither.
        const host::RehearsedMarker written = host::MarkerOnTwin(prepared, true, table);
        const host::RehearsedMarker read =
            host::ReadTwinReport(Report({{"marker", host::RehearsedMarkerJson(written)}})).marker;
        EXPECT_TRUE(read.reported);
        EXPECT_EQ(read.flashed, c.flashed);
        EXPECT_EQ(read.offset, written.offset);
        EXPECT_TRUE(read.listed);
        // The deletion has no part in this: in the third case the marker reads as standing and as
        // deleted by the clearing at once, since each comes from its own source.
        EXPECT_EQ(read.stands, c.flashed && c.type == UPGRADE_IN_PROGRESS);
        EXPECT_EQ(read.typeName, written.typeName);
        EXPECT_EQ(read.deletedByClearing, c.deleted);
    }
}

// A child that ended early, or a report that is not the tool's: every
// member reads as empty and nothing throws; the tool's own report carries
// the child's words as they were.
TEST(RehearsalResult, MembersOfTheWrongKindReadAsEmpty)
{
    // The outer shapes are right where it matters: "failure", "marker" and "area" are objects,
    // "images" and "table_after" are arrays. Only the values inside have the wrong kind.
    const Json report = {{"result", 7},
                         {"failure", {{"step", 3}, {"entry", "two"}, {"status", nullptr}}},
                         {"marker", {{"stands", "yes"}, {"offset", "0x10"}, {"type_name", 25}}},
                         {"area", {{"first", "0"}, {"end", nullptr}}},
                         {"num_files", "4"},
                         {"images", Json::array({{{"entry", "1"}, {"path", 5}, {"size", -1.5}}, "App.bin"})},
                         {"table_after", Json::array({{{"id", "1"}, {"type", "APPLICATION"}, {"read_only", "no"}}})}};
    // Declared outside the assertion so that the value assigned within it can still be examined
    // afterwards.
    host::TwinReport twin;
    ASSERT_NO_THROW(twin = host::ReadTwinReport(report));
    EXPECT_EQ(twin.result, "");
    // A failure object counts as a failure even if none of its members can be read; only its stage
    // stays empty, as step 3 is no string.
    ASSERT_TRUE(twin.failure.has_value());
    EXPECT_FALSE(twin.failure->stage.has_value());
    EXPECT_EQ(twin.failure->entry, 0);
    EXPECT_EQ(twin.failure->status, 0u);
    EXPECT_FALSE(twin.marker.stands);
    // Text isn't parsed as a number: "0x10" reads as 0, not 16.
    EXPECT_EQ(twin.marker.offset, 0u);
    EXPECT_FALSE(twin.marker.typeName.has_value());
    // The area exists because its object does, with its unreadable bounds read as 0.
    ASSERT_TRUE(twin.area.has_value());
    EXPECT_EQ(twin.area->first, 0u);
    EXPECT_EQ(twin.entries, 0);
    // Of the two elements, the object is kept with empty members and the bare string "App.bin" is
    // dropped. The ASSERT guards the index below.
    ASSERT_EQ(twin.images.size(), 1u);
    EXPECT_EQ(twin.images[0].entry, 0);
    EXPECT_EQ(twin.images[0].path, "");
    // A size of -1.5 is neither wrapped nor rounded but reads as 0.
    EXPECT_EQ(twin.images[0].size, 0u);
    ASSERT_EQ(twin.tableAfter.files.size(), 1u);
    EXPECT_EQ(twin.tableAfter.files[0].id, 0);
    // An unreadable type gets the unknown type rather than 0, unlike the id.
    EXPECT_EQ(twin.tableAfter.files[0].type, host::kTypeUnknown);
    EXPECT_FALSE(twin.tableAfter.files[0].readOnly);
    // The summary carries the raw values, not the cleaned ones: result stays 7 and failure keeps
    // its "two". The missing firmware_after appears as null.
    EXPECT_EQ(
        twin.summary,
        Json({{"result", 7}, {"failure", report["failure"]}, {"firmware_after", nullptr}, {"area", report["area"]}}));

    // what is no report at all reads as a child that said nothing
    const host::TwinReport none = host::ReadTwinReport(Json::array({1, 2}));
    // An array has no members to look up, so the reading must fall back to an empty report here
    // too.
    EXPECT_FALSE(none.Rehearsed());
    EXPECT_FALSE(none.failure.has_value());
    EXPECT_FALSE(none.marker.reported);
}
