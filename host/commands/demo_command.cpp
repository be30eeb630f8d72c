// demo: a whole upgrade of a simulated sensor in one command. It writes a
// package and a sensor at an older firmware into a new directory, runs the
// upgrade there as a user would (--yes), then check.
#include <algorithm>
#include <cstdlib>
#include <memory>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "commands/check_command.h"
#include "commands/command_entry.h"
#include "commands/demo_package.h"
#include "commands/upgrade_command.h"
#include "library/package_directory.h"
#include "library/session.h"
#include "library/upgrade_library.h"
#include "package/package_signature.h"
#include "platform/host_platform.h"
#include "platform/package_trust.h"

namespace host
{

namespace
{

struct DemoOptions
{
    std::string directory; // the new directory, or empty for a temporary one
};

bool IsEmptyDirectory(const std::string& path)
{
    std::vector<std::string> names;
    std::string error;
    return platform::ListDirectory(path, names, error) && names.empty();
}

// A new directory for the demo: the one asked for (created, or used when it
// is empty), else a fresh one under the system's temporary directory. A
// directory asked for that is taken is a usage error; one that the system
// does not let the tool create is a demo that could not be written.
bool MakeDemoDirectory(const std::string& asked, std::string& directory, std::string& error, ExitCode& code)
{
    std::string reason;
    code = kExitDemoSetup;
    if (asked.empty())
    {
        const std::string prefix = platform::JoinPath(platform::TemporaryDirectory(), "quarvel-demo-");
        if (!platform::MakeUniqueDirectory(prefix, directory, reason))
        {
            error = "cannot create a demo directory " + prefix + "XXXXXX: " + reason;
            return false;
        }
        return true;
    }
    if (platform::Exists(asked))
    {
        if (!platform::IsDirectory(asked) || !IsEmptyDirectory(asked))
        {
            code = kExitUsage;
            error = "the demo directory " + asked + " already exists and is not an empty directory; name a new one";
            return false;
        }
    }
    else if (!platform::MakeDirectory(asked, reason))
    {
        error = "cannot create the demo directory " + asked + ": " + reason;
        return false;
    }
    directory = asked;
    return true;
}

// The command that checks the demo's sensor again, as it can be typed: the
// tool by its path (it need not be on the PATH), the library when it is not
// the one the tool finds by itself.
std::string CheckAgainCommand(const CommandContext& context, const std::string& directory, const std::string& keyFile)
{
    std::string command = platform::ShellWord(ToolPath());
    std::string error;
    const std::string found = FindDefaultLibrary(error);
    if (found.empty() || platform::RealPath(found) != platform::RealPath(context.libraryPath))
        command += " --library " + platform::ShellWord(context.libraryPath);
    command += " -C " + platform::ShellWord(directory) + " check";
    // the demo's throwaway key, which no system trusts
    if (!keyFile.empty())
        command += " --trusted-key " + platform::ShellWord(keyFile);
    return command;
}

// The demo's vendor signs the package's list with minisign's own CLI and a
// throwaway key of its own, as a vendor does; the tool itself only
// verifies. keyFile: the public key that the demo's upgrade trusts.
constexpr const char* kDemoKeyDirectory = "demo-key";

bool SignDemoPackage(const std::string& minisign, const std::string& directory, const CommandOutput& output,
                     std::string& keyFile, std::string& error)
{
    std::string reason;
    const std::string keys = platform::JoinPath(directory, kDemoKeyDirectory);
    if (!platform::MakeDirectory(keys, reason))
    {
        error = "cannot create " + keys + ": " + reason;
        return false;
    }
    const std::string publicKey = platform::JoinPath(kDemoKeyDirectory, "demo.pub");
    const std::string secretKey = platform::JoinPath(kDemoKeyDirectory, "demo.key");
    const std::vector<std::vector<std::string>> commands = {
        {"-G", "-W", "-p", publicKey, "-s", secretKey},
        {"-S", "-s", secretKey, "-m", package::kSumsFile},
    };
    for (const std::vector<std::string>& arguments : commands)
    {
        std::string shown = "$ minisign";
        platform::ChildRequest request;
        request.args = {minisign};
        for (const std::string& argument : arguments)
        {
            shown += " " + platform::ShellWord(argument);
            request.args.push_back(argument);
        }
        output.Line(shown);
        request.directory = directory;
        request.errorFile = platform::JoinPath(keys, "minisign.log");
        request.timeoutSeconds = 60;
        platform::ChildResult result;
        if (!platform::RunChild(request, result, reason) || result.timedOut || result.ending != "exit code 0")
        {
            error = "the demo's package could not be signed: minisign " + arguments[0] + " ended with " +
                    (result.ending.empty() ? reason : result.ending) + " (its messages are in " + request.errorFile +
                    ")";
            return false;
        }
    }
    keyFile = platform::JoinPath(directory, publicKey);
    return true;
}

Outcome RunDemo(const CommandContext& context, const DemoOptions& options, CommandOutput& output)
{
    Json& report = output.Report();
    std::string asked = options.directory;
    std::string directory;
    std::string error;
    ExitCode code = kExitDemoSetup;
    // as root, the place is judged before anything is made or written in it
    if (!asked.empty())
    {
        const std::string untrustedPlace = platform::UntrustedDemoDirectory(options.directory, asked);
        if (!untrustedPlace.empty())
            return Outcome::Failed(kExitUntrustedPackage, untrustedPlace);
    }
    if (!MakeDemoDirectory(asked, directory, error, code))
        return Outcome::Failed(code, error);
    if (!platform::ChangeDirectory(directory, error))
        return Outcome::Failed(kExitDemoSetup, "cannot work in the demo directory " + directory + ": " + error);
    directory = CurrentDirectory();
    report["directory"] = directory;

    DemoPackage package;
    if (!WriteDemoPackage(directory, package, error))
        return Outcome::Failed(kExitDemoSetup, error);
    // as root, the demo's package is judged as any other: made in a place
    // that another user may change, it is theirs to change
    const std::string untrusted = UntrustedPackage(directory);
    if (!untrusted.empty())
        return Outcome::Failed(kExitUntrustedPackage, untrusted);
    // the demo's sensor is a simulated one, whatever engine the system has
    const std::string engine = FindSimulatedEngine(error);
    if (engine.empty() || !BindEngine(engine, error))
        return Outcome::Failed(kExitLibrary, error);
    // the demo's own sensor, whatever a caller had pointed the engine at
    platform::UnsetEnvironment("XNEE_SENSOR_FILE");
    const char* journal = std::getenv("XNEE_JOURNAL");
    const std::string journalPath =
        journal != nullptr && journal[0] != '\0' ? journal : platform::JoinPath(directory, "engine-journal.jsonl");
    platform::SetEnvironment("XNEE_JOURNAL", journalPath);

    report["package"] = Json::array();
    output.Line("Demo package and simulated sensor in " + directory + ":");
    for (const DemoItem& item : package.items)
    {
        std::string line = "  " + item.path;
        line.resize(std::max<size_t>(line.size() + 1, 32), ' ');
        output.Line(line + item.what);
        report["package"].push_back({{"path", item.path}, {"what", item.what}});
    }

    output.Line("");
    UpgradeOptions upgradeOptions;
    upgradeOptions.yes = true;
    const std::string minisign = platform::FindProgram("minisign");
    // as root, a minisign that another user could have put there is not run
    const std::string untrustedMinisign = minisign.empty() ? std::string() : platform::UntrustedProgram(minisign);
    std::string keyFile;
    if (!untrustedMinisign.empty())
    {
        output.Line(untrustedMinisign + ", so the demo's package stays unsigned and is upgraded with "
                                        "--allow-unsigned (put a minisign of root's first on the PATH to see a "
                                        "signed upgrade)");
        output.Line("$ quarvel-upgrade upgrade --yes --allow-unsigned");
        upgradeOptions.allowUnsigned = true;
    }
    else if (minisign.empty())
    {
        output.Line("minisign is not on the PATH, so the demo's package stays unsigned and is upgraded with "
                    "--allow-unsigned (install minisign to see a signed upgrade)");
        output.Line("$ quarvel-upgrade upgrade --yes --allow-unsigned");
        upgradeOptions.allowUnsigned = true;
    }
    else if (!SignDemoPackage(minisign, directory, output, keyFile, error))
        return Outcome::Failed(kExitDemoSetup, error);
    else
    {
        output.Line("$ quarvel-upgrade upgrade --yes --trusted-key " +
                    platform::ShellWord(platform::JoinPath(kDemoKeyDirectory, "demo.pub")));
        upgradeOptions.trustedKeys.push_back(keyFile);
    }
    report["signed"] = !keyFile.empty();
    CommandOutput upgrade(output.Mode());
    const Outcome upgraded = RunCommand(
        *FindCommand("upgrade"),
        [&](const CommandContext& given, CommandOutput& out) { return RunUpgrade(given, upgradeOptions, out); },
        context, upgrade);
    report["upgrade"] = upgrade.Report();
    if (upgraded.code != kExitDone)
        return Outcome::Failed(upgraded.code,
                               "the demo's upgrade ended with exit code " + std::to_string(upgraded.code) + ": " +
                                   upgraded.error + "; everything is in " + directory,
                               upgraded.status);

    output.Line("");
    output.Line("$ quarvel-upgrade check");
    CommandOutput check(output.Mode());
    const CheckOptions checkOptions{upgradeOptions.trustedKeys};
    const Outcome checked = RunCommand(
        *FindCommand("check"),
        [&](const CommandContext& given, CommandOutput& out) { return RunCheck(given, checkOptions, out); }, context,
        check);
    report["check"] = check.Report();
    const Json& facts = check.Report();
    const bool upToDate = facts.value("up_to_date", Json(false)) == true;
    if (checked.code != kExitDone || !upToDate)
        // check's answers (an upgrade available, unfinished) mean the demo's upgrade did not take
        return Outcome::Failed(checked.code != kExitDone && !checked.answer ? checked.code : kExitUpgradeFailed,
                               "after the demo's upgrade the sensor is not up to date (check ended with exit code " +
                                   std::to_string(checked.code) + (checked.error.empty() ? "" : ": " + checked.error) +
                                   "); everything is in " + directory);

    const std::string firmware = facts["firmware"].is_string() ? facts["firmware"].get<std::string>() : "";
    report["from"] = package.fromVersion;
    report["to"] = firmware;
    report["sensor_file"] = platform::JoinPath(directory, package.sensorFile);
    report["flash_dir"] = platform::JoinPath(directory, package.flashDir);
    report["journal"] = journalPath;
    output.Line("");
    output.Line("Demo done: the sensor went from " + package.fromVersion + " to " + firmware + " and is up to date.");
    output.Line(Field("Package", directory));
    output.Line(Field("Sensor", platform::JoinPath(directory, package.sensorFile)));
    output.Line(Field("Flashed bytes", platform::JoinPath(directory, package.flashDir)));
    output.Line(Field("Engine journal", journalPath));
    output.Line(Field("Upgrade log", facts.value("log", Json(nullptr)).is_string() ? facts["log"].get<std::string>()
                                                                                   : "none written"));
    if (context.engineLog)
    {
        // OpenNI writes its own log to Log/ of the current directory
        report["engine_log_dir"] = platform::JoinPath(directory, "Log") + platform::kPathSeparator;
        output.Line(Field("OpenNI log", platform::JoinPath(directory, "Log") + platform::kPathSeparator));
    }
    const std::string checkAgain = CheckAgainCommand(context, directory, keyFile);
    // the command alone on the last line, so that the line pasted whole runs
    output.Line("Check it again with:");
    output.Line(checkAgain);
    return Outcome::Done();
}

// demo's own options; the package that it works in is the new directory.
CommandLine DeclareDemo(CLI::App& command)
{
    const auto options = std::make_shared<DemoOptions>();
    command
        .add_option("--dir", options->directory, "the new directory (default: a fresh one in the temporary directory)")
        ->type_name("DIR");
    return {
        [options](const CommandContext& context, CommandOutput& output) { return RunDemo(context, *options, output); },
        [options] { return AbsolutePath(options->directory); }};
}

} // namespace

Command DemoCommand()
{
    return {"demo",
            "write a demo package and a simulated sensor at 5.3.20 into a new directory, upgrade it, check it",
            kUsesLibrary | kUsesSession | kUsesOutput,
            DeclareDemo,
            {"command", "directory", "package", "signed", "upgrade", "check", "from", "to", "sensor_file", "flash_dir",
             "journal", "engine_log_dir", "error", "exit_code"},
            {kExitDone, kExitUpgradeFailed, kExitUsage, kExitLibrary, kExitDemoSetup, kExitUntrustedPackage}};
}

} // namespace host
