// verify: does the sensor hold what the package installs at its version?
// The configuration that applies names the images; which ones, at which
// offset, and with which CRC-32, the library itself tells, when it reads
// and checks them on a blank simulated twin of the sensor. Each is then
// compared with the flash table that the library listed at the real
// connection, as the read-back after an upgrade compares its plan. Nothing
// is written to the sensor.
#include <XnStatus.h>

#include <memory>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "commands/command_entry.h"
#include "commands/inspect.h"
#include "host_text.h"
#include "library/session.h"
#include "library/upgrade_library.h"
#include "library/upgrade_log_reader.h"
#include "platform/host_platform.h"
#include "upgrade/rehearsal.h"
#include "upgrade/run_record.h"
#include "upgrade/signature_check.h"
#include "upgrade/twin_run.h"
#include "upgrade/upgrade_plan.h"

namespace host
{

namespace
{

struct VerifyOptions
{
    std::vector<std::string> trustedKeys; // absolute: key files trusted for this run beside the system's
};

// The images that the configuration that applies at the sensor's version
// names, as the library read and checked them on a blank twin at that
// version: the twin needs no upgrade area and no room on its flash, so
// every configuration that names images can be read so, the one that
// only says "up to date" included. False, with the outcome set, when the
// twin could not tell them.
// signature: the package's signature as its snapshot holds it, images
// included, once the snapshot was taken.
bool ImagesOfPackage(const CommandContext& context, const VerifyOptions& options, Session& session,
                     std::vector<UploadedImage>& images, SignatureCheck& signature, Outcome& failed)
{
    TwinRequest request;
    request.libraryPath = context.libraryPath;
    request.firmware = session.Firmware();
    request.hasSerial = context.hasSerial;
    request.serial = context.serial;
    request.command = kTwinImagesCommand;
    RunScratch scratch;
    TwinReport twin;
    std::string error;
    const auto refuse = [&](const std::string& why, Json status = nullptr) {
        failed = session.Fail(kExitRehearsalFailed,
                              "cannot tell what the package installs at " + session.Firmware() + ": " + why);
        failed.status = std::move(status);
        return false;
    };
    if (!scratch.MakeSnapshot(request.firmware, error))
        return refuse(error);
    signature = CheckSignature(scratch.Path(), options.trustedKeys, scratch.Digests());
    if (!RunOnTwin(request, scratch, twin, error))
        return refuse(error);
    if (twin.failure)
    {
        const TwinFailure& failure = *twin.failure;
        return refuse("on a simulated twin of the sensor the library failed " +
                          failure.Where(ShownPath(session.Config())) +
                          (failure.line.empty() ? std::string() : ": it logged \"" + failure.line + "\"") + ": " +
                          DescribeStatus(failure.status),
                      StatusJson(failure.status));
    }
    if (twin.exitCode != kExitDone)
        return refuse("the simulated twin of the sensor ended with exit code " + std::to_string(twin.exitCode) +
                      (twin.errorMessage.empty() ? std::string() : ": " + twin.errorMessage));
    // the package read twice: the twin must have found what this run found
    if (twin.config != session.Config() || twin.target != session.Target())
        return refuse("the twin found " + twin.config + " (target " + twin.target + ") where this run found " +
                      ShownPath(session.Config()) + " (target " + session.Target() +
                      "): the package changed meanwhile");
    images = twin.images;
    return true;
}

// What the sensor lacks of the plan of an upgrade that the tool's run
// record shows unfinished, each difference naming that run; empty when
// there is none or it lacks nothing. A record that can't be read may hold
// one: that is a difference too.
std::vector<std::string> EarlierPlanDifferences(const Session& session, const FileTable& table)
{
    std::vector<RecordedRun> runs;
    std::string unreadable;
    if (!ReadRunRecord(LogFolder(), runs, unreadable))
        return {"the tool's run record " + std::string(kRunRecordFile) + " can't be read (" + unreadable +
                "), so whether an earlier upgrade left its images in place can't be told"};
    const RecordedRun* run = UnfinishedRun(runs);
    if (run == nullptr)
        return {};
    std::vector<std::string> differences;
    for (const std::string& difference : VerifyRecordedPlan(*run, session.Firmware(), table))
        differences.push_back("of the upgrade to " + run->to + " that began writing at " + run->began +
                              " and did not end done and verified (" + kRunRecordFile + "): " + difference);
    return differences;
}

Json ImagesJson(const std::vector<PlannedImage>& images)
{
    Json list = Json::array();
    for (const PlannedImage& image : images)
        list.push_back({{"entry", image.entry},
                        {"path", image.path},
                        {"offset", image.offset},
                        {"size", image.size},
                        {"size_in_words", WordsOf(image.size)},
                        {"crc", image.crc}});
    return list;
}

Outcome RunVerify(const CommandContext& context, const VerifyOptions& options, CommandOutput& output)
{
    return InspectThen(context, output, [&](Session& session, const FileTable& table) {
        Json& report = output.Report();
        report["table"] = table.Complete() ? TableJson(table) : Json(nullptr);
        report["marker"] = table.found ? Json(table.HasMarker()) : Json(nullptr);
        session.PrintFacts();
        // of the configuration files until the snapshot holds the images too
        SignatureCheck signature = CheckSignatureHere(session.Firmware(), options.trustedKeys);
        report["signature"] = SignatureJson(signature);
        if (!session.Supported())
            return session.Fail(kExitNotSupported, "firmware " + session.Firmware() +
                                                       " is not supported: no configuration file of the package in "
                                                       "this directory applies to it, so it installs nothing to "
                                                       "compare with");
        if (session.LogPath().empty())
            return session.Fail(kExitLogUnwritable, "the upgrade log cannot be written in " +
                                                        platform::JoinPath(CurrentDirectory(), QU_LOG_DIRECTORY) +
                                                        ", and the flash table is read from it");
        if (!table.Complete())
            return session.Fail(kExitNoSensor,
                                "the sensor's flash file table could not be read in full" +
                                    (table.readFailed ? ": " + DescribeStatus(table.status) : std::string()));

        Outcome failed;
        std::vector<UploadedImage> images;
        const bool imaged = ImagesOfPackage(context, options, session, images, signature, failed);
        report["signature"] = SignatureJson(signature);
        PrintSignature(signature, output);
        if (!imaged)
            return failed;
        // what the package installs, as the read-back after an upgrade
        // holds its plan: the target, and each image at its offset
        const UpgradePlan plan = MakePlan(FileTable{}, FileTable{}, images, session.Target());
        std::vector<std::string> differences = VerifyAgainstPlan(plan, session.Firmware(), table);
        // an upgrade that did not end done and verified is judged by the
        // plan it recorded too: the configuration that applies now may name
        // fewer images than it wrote
        const std::vector<std::string> earlier = EarlierPlanDifferences(session, table);
        differences.insert(differences.end(), earlier.begin(), earlier.end());
        report["images"] = ImagesJson(plan.written);
        report["verification"] = differences;
        report["verified"] = differences.empty();

        output.Line("Images that " + ShownPath(session.Config()) + " installs (" + std::to_string(plan.written.size()) +
                    "):");
        for (const PlannedImage& image : plan.written)
            output.Line("  File" + std::to_string(image.entry) + "  " + image.path + "  at " + Hex(image.offset) +
                        ", " + std::to_string(image.size) + " bytes, CRC " + Hex(image.crc));
        if (plan.written.empty())
            output.Line("  none: only the version and the upload marker are compared");
        if (!differences.empty())
        {
            output.Line("Differences (" + std::to_string(differences.size()) + "):");
            for (const std::string& difference : differences)
                output.Line("  " + difference);
            return session.Fail(kExitNotVerified,
                                "the sensor does not hold what the package installs: " + Joined(differences, "; "));
        }
        output.Line("Verified: the sensor reports " + session.Firmware() + " and holds every image of " +
                    ShownPath(session.Config()) + " at its offset, with its size and CRC.");
        session.PrintLog();
        return Outcome::Done();
    });
}

// verify's side in the child on a blank twin: the images that the
// configuration that applies names, as the library reads and checks them.
Outcome RunTwinImages(const CommandContext& context, CommandOutput& output)
{
    std::string error;
    if (!IsTwinDirectory(error))
        return Outcome::Failed(kExitUsage, std::string(kTwinImagesCommand) +
                                               " is the tool's own step inside verify, on a simulated twin; run "
                                               "quarvel-upgrade verify");
    const std::string engine = FindSimulatedEngine(error);
    if (engine.empty() || !BindEngine(engine, error))
        return Outcome::Failed(kExitLibrary, error);
    UpgradeLibrary library;
    Outcome failed;
    if (!LoadUpgradeLibrary(library, context, output, failed))
        return failed;
    Session session(library.Exports(), context, output);
    if (!session.Inspect(failed))
        return failed;
    if (!session.Supported())
        return session.Fail(kExitNotSupported, "no configuration applies to " + session.Firmware());
    return ReadImagesOnTwin(session);
}

// verify's own options: the keys that it trusts beside the system's.
CommandLine DeclareVerify(CLI::App& command)
{
    const auto options = std::make_shared<VerifyOptions>();
    AddTrustedKeyOption(command, options->trustedKeys);
    return {[options](const CommandContext& context, CommandOutput& output) {
        return RunVerify(context, *options, output);
    }};
}

} // namespace

Command VerifyCommand()
{
    return {"verify",
            "compare the sensor's flash with what the package installs at its version: each image's offset, size and "
            "CRC, and the version; nothing is written",
            kSessionOptions,
            DeclareVerify,
            {QU_SESSION_KEYS, "table", "marker", "images", "verification", "verified", "signature", QU_CLOSING_KEYS},
            {QU_SESSION_CODES, kExitNotSupported, kExitRehearsalFailed, kExitNotVerified}};
}

Command TwinImagesCommand()
{
    return {kTwinImagesCommand,
            "",
            kUsesLibrary | kUsesSession | kUsesOutput,
            [](CLI::App&) { return CommandLine{RunTwinImages}; },
            {QU_SESSION_KEYS, "num_files", "images", "failure", QU_CLOSING_KEYS}};
}

} // namespace host
