// info: what is on the sensor's flash, as the library lists it in this
// run's log: the table, a map of the flash, the upload marker, and the
// configuration that applies.
#include <cstdio>

#include <memory>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "commands/command_entry.h"
#include "commands/inspect.h"
#include "host_text.h"
#include "library/flash_map.h"
#include "library/session.h"
#include "platform/host_platform.h"
#include "upgrade/rehearsal.h"
#include "upgrade/signature_check.h"
#include "upgrade/upgrade_plan.h"

namespace host
{

namespace
{

// Filled while the command line is parsed and read only once the command runs, so it has to
// outlive DeclareInfo.
struct InfoOptions
{
    std::vector<std::string> trustedKeys; // absolute: key files trusted for this run beside the system's
};

// Pads text with spaces to width but never cuts it: text as long as the column or longer still
// gets one space after it, so 25 characters in a column of 23 come back as 26 and the next value
// stays apart.
std::string Column(const std::string& text, size_t width)
{
    std::string padded = text;
    padded.resize(std::max(width, text.size() + 1), ' ');
    return padded;
}

// The six padded columns take 66 characters, the indent 2 and the last heading 9, 77 in all. A
// wider column has to stay within the 3 that are left.
void PrintTable(const FileTable& table, const CommandOutput& output)
{
    // the widest type name (PROJECTOR_FAULT_PARAMS) fits, and the table a
    // terminal of 80 columns
    output.Line("  " + Column("Id", 6) + Column("Type", 23) + Column("Version", 9) + Column("Offset", 11) +
                Column("Bytes", 9) + Column("CRC", 8) + "Read-only");
    for (const FlashFileRow& row : table.files)
        output.Line("  " + Column(std::to_string(row.id), 6) + Column(row.typeName, 23) +
                    Column(VersionText(row.version), 9) + Column(Hex(row.offset), 11) +
                    Column(std::to_string(WordsToBytes(row.sizeInWords)), 9) + Column(Crc16Text(row.crc), 8) +
                    YesNo(row.readOnly));
}

// The upgrade area is logged only when the library clears it: a rehearsal on
// the twin shows it without touching the sensor.
std::optional<FlashArea> RehearsedArea(const CommandContext& context, const Session& session, const FileTable& table)
{
    // Without a configuration that applies, or with the target already reached, there is no
    // upgrade to rehearse; a table read only in part can't stand for the sensor's flash on the
    // twin.
    if (!session.Supported() || session.UpToDate() || !table.Complete())
        return std::nullopt;
    TwinRequest request;
    request.libraryPath = context.libraryPath;
    request.firmware = session.Firmware();
    request.table = table;
    RunScratch scratch;
    TwinReport twin;
    std::string error;
    // The twin runs only once the snapshot is made. A failure of either drops its error text and
    // costs info no more than the area: the rest is still shown.
    if (!scratch.MakeSnapshot(request.firmware, error) || !RunOnTwin(request, scratch, twin, error))
        return std::nullopt;
    return twin.area;
}

Outcome RunInfo(const CommandContext& context, const InfoOptions& options, CommandOutput& output)
{
    // InspectThen has closed the session by the time it calls this, so what follows works from
    // what the session kept and the table taken from the log.
    return InspectThen(context, output, [&](Session& session, const FileTable& table) {
        Json& report = output.Report();
        report["table"] = table.Complete() ? TableJson(table) : Json(nullptr);
        // Asks less than the table above: a table that was found but is not complete is reported
        // as null, yet still answers for the marker.
        report["marker"] = table.found ? Json(table.HasMarker()) : Json(nullptr);
        // Rehearsed ahead of the early returns below, so the report has its area key, null if need
        // be, when those end the run too.
        const std::optional<FlashArea> area = RehearsedArea(context, session, table);
        report["area"] = area ? Json{{"first", area->first}, {"end", area->end}} : Json(nullptr);

        output.Line(Field("Firmware version", session.Firmware()));
        output.Line(Field("Configuration", session.Supported() ? ShownPath(session.Config()) : "none applies"));
        output.Line(Field("Target version", session.Supported() ? session.Target() : "none"));
        output.Line(Field("Up to date", YesNo(session.UpToDate())));
        // The result is shown and reported but doesn't change the outcome.
        const SignatureCheck signature = CheckSignatureHere(session.Firmware(), options.trustedKeys);
        report["signature"] = SignatureJson(signature);
        PrintSignature(signature, output);
        // Comes before the test of the table: with no log there is no table either, and the sensor
        // would be blamed for it.
        if (session.LogPath().empty())
            return session.Fail(kExitLogUnwritable, LogCannotBeWritten() + ", and the flash table is read from it");
        if (!table.Complete())
            return session.Fail(kExitNoSensor,
                                "the sensor's flash file table could not be read in full" +
                                    (table.readFailed ? ": " + DescribeStatus(table.status) : std::string()));
        output.Line(
            Field("Upload marker", table.HasMarker() ? "yes: an earlier upgrade stopped before it ended;" : "no"));
        // Ends the sentence that the marker's line leaves at its semicolon, so both hang on the
        // same condition.
        if (table.HasMarker())
            output.Line(Field("", "run quarvel-upgrade upgrade again"));
        output.Line("Flash files (" + std::to_string(table.files.size()) + "):");
        PrintTable(table, output);
        const FlashMap map = DrawFlashMap(table, area);
        report["flash_map"] = map.line;
        output.Line(area ? "Flash map (the upgrade area in brackets):" : "Flash map:");
        PrintFlashMap(map, output);
        session.PrintLog();
        return Outcome::Done();
    });
}

// info's own options: the keys that it trusts beside the system's.
CommandLine DeclareInfo(CLI::App& command)
{
    // Shared with the returned function, which runs after this one has returned; a local would be
    // gone by then.
    const auto options = std::make_shared<InfoOptions>();
    AddTrustedKeyOption(command, options->trustedKeys);
    return {
        [options](const CommandContext& context, CommandOutput& output) { return RunInfo(context, *options, output); }};
}

} // namespace

Command InfoCommand()
{
    // The keys between the two macros are those that RunInfo sets itself; flash_map is set only
    // when the table was complete.
    return {"info",
            "show what is on the sensor's flash: its file table, a map of the flash, the upload marker, and the "
            "configuration that applies",
            kSessionOptions,
            DeclareInfo,
            {QU_SESSION_KEYS, "table", "marker", "area", "flash_map", "signature", QU_CLOSING_KEYS},
            {QU_SESSION_CODES}};
}

} // namespace host
