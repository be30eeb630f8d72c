// verify: does the sensor hold what the package installs at its version?
// The configuration that applies names the images; which ones, at which
// offset, and with which CRC-32, the library itself tells, when it reads
// and checks them on a blank simulated twin of the sensor. Each is then
// compared with the flash table that the library listed at the real
// connection, as the read-back after an upgrade compares its plan. Nothing
// is written to the sensor.
#include <XnStatus.h>

#include <cstdio>

#include "commands.h"
#include "library/session.h"
#include "library/upgrade_library.h"
#include "library/upgrade_log_reader.h"
#include "platform/host_platform.h"
#include "upgrade/rehearsal.h"
#include "upgrade/upgrade_plan.h"

namespace host
{

namespace
{

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", static_cast<unsigned>(value));
    return text;
}

std::string Joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : separator) + parts[i];
    return text;
}

// A text or number member of the child's report; one that is missing or
// null, or of another type, reads as empty.
std::string TextOf(const Json& object, const char* key)
{
    const auto member = object.find(key);
    return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

int64_t NumberOf(const Json& object, const char* key, int64_t otherwise)
{
    const auto member = object.find(key);
    return member != object.end() && member->is_number_integer() ? member->get<int64_t>() : otherwise;
}

// The images that the configuration that applies at the sensor's version
// names, as the library read and checked them on a blank twin at that
// version: the twin needs no upgrade area and no room on its flash, so
// every configuration that names images can be read so, the one that
// only says "up to date" included. False, with the outcome set, when the
// twin could not tell them.
bool ImagesOfPackage(const CommandContext& context, Session& session, std::vector<UploadedImage>& images,
                     Outcome& failed)
{
    RehearsalRequest request;
    request.libraryPath = context.libraryPath;
    request.firmware = session.Firmware();
    request.hasSerial = context.hasSerial;
    request.serial = context.serial;
    request.command = kTwinImagesCommand;
    RehearsalScratch scratch;
    Json twin;
    std::string error;
    const auto refuse = [&](const std::string& why, Json status = nullptr) {
        failed = session.Fail(kExitRehearsalFailed,
                              "cannot tell what the package installs at " + session.Firmware() + ": " + why);
        failed.status = std::move(status);
        return false;
    };
    if (!scratch.MakeSnapshot(request.firmware, error) || !Rehearse(request, scratch, twin, error))
        return refuse(error);
    const Json failure = twin.value("failure", Json(nullptr));
    if (failure.is_object())
    {
        const std::string image = TextOf(failure, "image");
        const std::string line = TextOf(failure, "line");
        const uint32_t status = static_cast<uint32_t>(NumberOf(failure, "status", 0));
        const int64_t entry = NumberOf(failure, "entry", 0);
        return refuse("on a simulated twin of the sensor the library failed " +
                          (entry > 0 ? "at File" + std::to_string(entry) : std::string("to count the entries")) +
                          " of " + session.Config() + (image.empty() ? std::string() : ", image \"" + image + "\"") +
                          (line.empty() ? std::string() : ": it logged \"" + line + "\"") + ": " +
                          DescribeStatus(status),
                      StatusJson(status));
    }
    const Json twinError = twin.value("error", Json(nullptr));
    const int64_t code = NumberOf(twin, "exit_code", -1);
    if (code != kExitDone)
        return refuse("the simulated twin of the sensor ended with exit code " + std::to_string(code) +
                      (twinError.is_object() ? ": " + TextOf(twinError, "message") : std::string()));
    // the package read twice: the twin must have found what this run found
    if (TextOf(twin, "config") != session.Config() || TextOf(twin, "target") != session.Target())
        return refuse("the twin found " + TextOf(twin, "config") + " (target " + TextOf(twin, "target") +
                      ") where this run found " + session.Config() + " (target " + session.Target() +
                      "): the package changed meanwhile");
    images = ImagesFromJson(twin.value("images", Json(nullptr)));
    return true;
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

} // namespace

Outcome RunVerify(const CommandContext& context, CommandOutput& output)
{
    return InspectThen(context, output, [&](Session& session, const FileTable& table) {
        Json& report = output.Report();
        report["table"] = table.Complete() ? TableJson(table) : Json(nullptr);
        report["marker"] = table.found ? Json(table.HasMarker()) : Json(nullptr);
        session.PrintFacts();
        if (!session.Supported())
            return session.Fail(kExitNotSupported, "firmware " + session.Firmware() +
                                                       " is not supported: no configuration file of the package in "
                                                       "this directory applies to it, so it installs nothing to "
                                                       "compare with");
        if (session.LogPath().empty())
            return session.Fail(kExitLogUnwritable, "the upgrade log cannot be written in " +
                                                        platform::JoinPath(CurrentDirectory(), kLogDirectory) +
                                                        ", and the flash table is read from it");
        if (!table.Complete())
            return session.Fail(kExitNoSensor,
                                "the sensor's flash file table could not be read in full" +
                                    (table.readFailed ? ": " + DescribeStatus(table.status) : std::string()));

        Outcome failed;
        std::vector<UploadedImage> images;
        if (!ImagesOfPackage(context, session, images, failed))
            return failed;
        // what the package installs, as the read-back after an upgrade
        // holds its plan: the target, and each image at its offset
        const UpgradePlan plan = MakePlan(FileTable{}, FileTable{}, images, session.Target());
        const std::vector<std::string> differences = VerifyAgainstPlan(plan, session.Firmware(), table);
        report["images"] = ImagesJson(plan.written);
        report["verification"] = differences;
        report["verified"] = differences.empty();

        output.Line("Images that " + session.Config() + " installs (" + std::to_string(plan.written.size()) + "):");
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
                    session.Config() + " at its offset, with its size and CRC.");
        session.PrintLog();
        return Outcome::Done();
    });
}

Outcome RunTwinImages(const CommandContext& context, CommandOutput& output)
{
    std::string error;
    if (!IsRehearsalDirectory(error))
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
    Json& report = output.Report();
    const UpgradeExports& lib = session.Lib();
    // the library works on the configuration that it located, whether the
    // twin is up to date or not
    const auto fail = [&](int32_t entry, XnStatus status) {
        std::vector<LogLine> lines;
        session.RunLines(lines);
        Json failure = {{"entry", entry},
                        {"image", LastImagePath(lines)},
                        {"line", lines.empty() ? std::string() : lines.back().message}};
        failure.update(StatusJson(status));
        report["failure"] = failure;
        return session.FailStatus(kExitRehearsalFailed, "the library failed on the twin", status);
    };
    const XnStatus counted = lib.CheckNumFiles();
    const int32_t count = lib.GetNumFiles();
    report["num_files"] = count;
    if (counted != XN_STATUS_OK)
        return fail(0, counted);
    for (int32_t number = 1; number <= count; ++number)
    {
        const XnStatus status = lib.UploadFile(number);
        if (status != XN_STATUS_OK)
            return fail(number, status);
    }
    std::vector<LogLine> lines;
    session.RunLines(lines);
    Json images = Json::array();
    for (const UploadedImage& image : UploadedImages(lines))
        images.push_back(ExactImageJson(image));
    report["images"] = images;
    session.Close();
    return Outcome::Done();
}

} // namespace host
