// quarvel-upgrade: upgrades the firmware of one quarvel depth sensor with a
// package in the current directory, through the upgrade library loaded at
// run time. main declares the tool's own options, builds the command line
// from the table of commands (each command's file declares its own options),
// runs the command, and prints and maps its outcome: the one place that does.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "commands/command_entry.h"
#include "common/upgrade_names.h"
#include "host_text.h"
#include "library/package_directory.h"
#include "library/upgrade_library.h"
#include "platform/host_platform.h"
#include "platform/package_trust.h"

#ifndef QU_VERSION
#error "QU_VERSION is the tool's version, given by the build"
#endif

namespace
{

const char* kDescription =
    "quarvel-upgrade: upgrades the firmware in the flash of one quarvel depth sensor.\n"
    // one paragraph, which the help wraps at the terminal's width
    "It works in a package directory (the current one, or -C DIR) that holds a version directory per "
    "firmware (5.3/ with Config.001, Config.002, ... and the images) and the upload marker image " QU_MARKER_IMAGE_NAME
    "; the upgrade library writes its log to " QU_LOG_DIRECTORY "/ there.";

// The help topic that is no command: the table of exit codes.
constexpr const char* kExitCodesTopic = "exit-codes";
// The hidden command that the bash completion asks for its words.
constexpr const char* kCompletionCommand = "completion-words";

std::string Footer()
{
    return std::string(
               "Examples:\n"
               "  quarvel-upgrade demo                       a whole upgrade of a simulated sensor, in a new temporary "
               "directory\n"
               "  quarvel-upgrade -C /opt/pkg check          firmware version, target and configuration of the "
               "attached sensor\n"
               "  quarvel-upgrade -C /opt/pkg info           the sensor's flash: its files and a map\n"
               "  quarvel-upgrade -C /opt/pkg upgrade --dry-run  rehearse on a simulated twin and show the plan, write "
               "nothing\n"
               "  quarvel-upgrade -C /opt/pkg upgrade        upgrade it, after asking on the terminal\n"
               "  quarvel-upgrade -C /opt/pkg upgrade --yes --json   unattended, one JSON object on standard output\n"
               "  quarvel-upgrade -C /opt/pkg verify         does the sensor hold what the package installs? writes "
               "nothing\n"
               "  quarvel-upgrade -C /opt/pkg history        the runs recorded in the package's ULog\n"
               "  quarvel-upgrade help upgrade               the options of upgrade and the exit codes it can give\n"
               "  quarvel-upgrade --json help exit-codes     the table of exit codes below, with their names, for "
               "scripts\n"
               "  XNEE_DELAY_MS=200 quarvel-upgrade demo     the simulated flash at the pace of a real one\n"
               "\n") +
           host::ExitCodeTable();
}

// Help as the terminal shows it: at its width, 80 columns off a terminal.
void PrintHelp(const std::string& text)
{
    constexpr size_t kColumnsOffATerminal = 80;
    const int columns = host::platform::OutputColumns();
    std::cout << host::WrapHelp(text, columns > 0 ? static_cast<size_t>(columns) : kColumnsOffATerminal) << std::flush;
}

// A usage error, as a line on standard error and, when --json was asked
// for, as a report of its own: no command ran.
// command names the command whose options were wrong, whose help it points to.
int UsageError(const std::string& message, int argc, char** argv, const std::string& command = "")
{
    std::cerr << "quarvel-upgrade: " << message << " (see quarvel-upgrade " << (command.empty() ? "" : command + " ")
              << "--help)\n";
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0)
        {
            host::Json report = {
                {"schema", host::kReportSchema},
                {"command", command.empty() ? host::Json(nullptr) : host::Json(command)},
                {"error",
                 {{"message", message}, {"status", nullptr}, {"status_name", nullptr}, {"status_text", nullptr}}},
                {"exit_code", static_cast<int>(host::kExitUsage)}};
            std::cout << report.dump(2, ' ', false, host::Json::error_handler_t::replace) << '\n';
            break;
        }
    return host::kExitUsage;
}

// The tool's own options, which every command that takes them shares.
struct Options
{
    std::string library;
    std::string directory;
    std::string serial;
    bool engineLog = false;
    bool json = false;
    bool quiet = false;
    bool version = false;
    // the options given more than once a command line (before and after the
    // command) count as given when either was
    std::vector<CLI::Option*> directoryOptions;
    std::vector<CLI::Option*> serialOptions;

    static bool Given(const std::vector<CLI::Option*>& options)
    {
        for (const CLI::Option* option : options)
            if (option->count() > 0)
                return true;
        return false;
    }
};

// The tool's options of the groups in set, on app (the tool itself or a
// command that takes them too).
void AddToolOptions(CLI::App& app, unsigned set, Options& options)
{
    if (set & host::kUsesLibrary)
        app.add_option("--library", options.library,
                       std::string("the upgrade library to load (default: ") + host::kLibraryFileName + " " +
                           QU_LIBRARY_PLACES + ")")
            ->type_name("PATH");
    if (set & host::kUsesPackage)
        options.directoryOptions.push_back(
            app.add_option("-C,--directory", options.directory,
                           "work in the package directory DIR (default: the current one)")
                ->type_name("DIR"));
    if (set & host::kUsesSession)
    {
        options.serialOptions.push_back(
            app.add_option("--serial", options.serial,
                           "the sensor's serial number, written into the log's banner only: it does not select a "
                           "sensor (the library opens the one that is attached)")
                ->type_name("TEXT"));
        app.add_flag("--engine-log", options.engineLog, "switch OpenNI's own log on for the run");
    }
    if (set & host::kUsesOutput)
    {
        app.add_flag("--json", options.json, "print one JSON object with every figure of the text output, for scripts");
        app.add_flag("-q,--quiet", options.quiet, "print nothing but errors");
    }
}

// A command of the table as the command line holds it: its part of the line,
// and what its file declared there.
struct CommandOnLine
{
    const host::Command* command;
    CLI::App* app;
    host::CommandLine line;
};

// The names of the options on app that its help shows, short ones first,
// each that takes a value with "=" and its kind (DIR, PATH, FILE, TEXT);
// of the help flag only --help.
std::vector<std::string> CompletedOptions(const CLI::App& app)
{
    std::vector<std::string> words;
    for (const CLI::Option* option : app.get_options())
    {
        if (!option->nonpositional() || option->get_group().empty())
            continue;
        const std::string value = option->get_expected_max() > 0 ? "=" + option->get_type_name() : "";
        if (option != app.get_help_ptr())
            for (const std::string& name : option->get_snames())
                words.push_back("-" + name + value);
        for (const std::string& name : option->get_lnames())
            words.push_back("--" + name + value);
    }
    return words;
}

// What the bash completion offers, which it asks the tool for, so that it
// offers every command and option that the help shows: a line for the tool
// (named quarvel-upgrade: its commands and options) and one for each command
// (its name and options, for help its topics), the words apart by blanks.
void PrintCompletionWords(const CLI::App& app, const std::vector<CommandOnLine>& commands)
{
    std::vector<std::string> shown;
    for (const CommandOnLine& entry : commands)
        if (entry.command->summary[0] != '\0')
            shown.push_back(entry.command->name);
    const auto line = [](const std::string& name, const std::vector<std::string>& words) {
        std::cout << name;
        for (const std::string& word : words)
            std::cout << ' ' << word;
        std::cout << '\n';
    };
    std::vector<std::string> words = shown;
    words.push_back(host::kHelpCommand);
    for (const std::string& option : CompletedOptions(app))
        words.push_back(option);
    line(app.get_name(), words);
    for (const CommandOnLine& entry : commands)
        if (entry.command->summary[0] != '\0')
            line(entry.command->name, CompletedOptions(*entry.app));
    // the help's topics, and the tool's --json, which gives the table of exit
    // codes with their names
    words = shown;
    words.insert(words.end(), {host::kHelpCommand, kExitCodesTopic, "--json"});
    line(host::kHelpCommand, words);
    std::cout << std::flush;
}

// --version: the tool's version and the library that a command would load
// (--library is already absolute; -C names the package it must not be in).
int PrintVersion(const Options& options)
{
    std::string error;
    const std::string path = options.library.empty() ? host::FindDefaultLibrary(error) : options.library;
    const std::string package = options.directory.empty() ? host::platform::CurrentDirectory() : options.directory;
    if (!path.empty() && error.empty())
        error = host::LibraryPlaceRefusal(path, package);
    host::UpgradeLibrary library;
    bool simulated = false;
    const bool loaded = !path.empty() && error.empty() && host::LoadWithEngineFallback(library, path, simulated, error);
    if (options.json)
    {
        const host::Json report = {{"schema", host::kReportSchema},
                                   {"command", "version"},
                                   {"version", QU_VERSION},
                                   {"library", path.empty() ? host::Json(nullptr) : host::Json(path)},
                                   {"library_loaded", loaded},
                                   {"simulated_engine", loaded ? host::Json(simulated) : host::Json(nullptr)},
                                   {"error", loaded ? host::Json(nullptr) : host::Json(error)},
                                   {"exit_code", static_cast<int>(host::kExitDone)}};
        std::cout << report.dump(2, ' ', false, host::Json::error_handler_t::replace) << '\n';
        return host::kExitDone;
    }
    std::cout << "quarvel-upgrade " << QU_VERSION << '\n';
    if (loaded)
        std::cout << "upgrade library: " << path << " (its 22 exports resolved"
                  << (simulated ? "; on the simulated engine shipped with the tool, as the system has none" : "")
                  << ")\n";
    else
        std::cout << "upgrade library: not loaded: " << error << '\n';
    return host::kExitDone;
}

// The commands that the help lists, for the messages that name them.
std::string CommandList()
{
    std::string list;
    for (const host::Command& command : host::Commands())
        if (command.summary[0] != '\0')
            list += (list.empty() ? "" : ", ") + std::string(command.name);
    return list + " or " + host::kHelpCommand;
}

std::string UnknownCommand(const std::string& typed)
{
    const std::string nearest = host::NearestCommand(typed);
    return "unknown command '" + typed + "'; " +
           (nearest.empty() ? "the commands are " + CommandList() : "did you mean '" + nearest + "'?");
}

// An option that the command does not take: the nearest of its own options
// (and the tool's, which it also takes) when it is near enough to be meant.
std::string UnknownOption(const std::string& typed, const CLI::App& command)
{
    std::vector<std::string> names;
    for (const CLI::App* app : {&command, command.get_parent()})
        for (const CLI::Option* option : app->get_options())
        {
            for (const std::string& name : option->get_lnames())
                names.push_back("--" + name);
            for (const std::string& name : option->get_snames())
                names.push_back("-" + name);
        }
    // what was typed before an "=" is the option's name
    const std::string name = typed.substr(0, typed.find('='));
    const std::string nearest = host::NearestName(name, names);
    return "unknown option '" + name + "' for " + command.get_name() +
           (nearest.empty() ? std::string() : "; did you mean '" + nearest + "'?");
}

// The word of a command line that stands where a command would, when the
// parser found no command: the first that is no option.
std::string StrayWord(const std::vector<std::string>& extras)
{
    for (const std::string& word : extras)
        if (!word.empty() && word[0] != '-')
            return word;
    return "";
}

} // namespace

int main(int argc, char** argv)
{
    // before anything is opened: a standard stream that was closed must not
    // be taken by the upgrade log or the sensor's files
    host::platform::OpenClosedStandardStreams();
    // a closed pipe or a full device on the output never stops an upgrade
    // midway: writes fail, the run goes on to its end and its exit code
    host::platform::IgnoreBrokenPipe();

    CLI::App app(kDescription, "quarvel-upgrade");
    app.footer(Footer());
    app.require_subcommand(0, 1);
    // options of the tool are also taken after the command
    app.fallthrough();

    Options options;
    AddToolOptions(app, host::kUsesLibrary | host::kUsesPackage | host::kUsesSession | host::kUsesOutput, options);
    app.add_flag("-V,--version", options.version,
                 "print the tool's version and the upgrade library it loads, and exit");
    std::vector<CommandOnLine> commands;
    for (const host::Command& command : host::Commands())
    {
        CLI::App* sub = app.add_subcommand(command.name, command.summary);
        if (command.summary[0] == '\0')
            sub->group("");
        AddToolOptions(*sub, command.toolOptions, options);
        // the command's own options, after the tool's
        host::CommandLine line = command.declare(*sub);
        // a command's help shows its own options and its own ways to end,
        // not the tool's examples and every code
        sub->footer(host::ExitCodeTable(command.exitCodes));
        commands.push_back({&command, sub, std::move(line)});
    }
    std::string helpTopic;
    CLI::App* help = app.add_subcommand(host::kHelpCommand, "show this help, or the options of COMMAND and the exit "
                                                            "codes that it can give");
    help->add_option("COMMAND", helpTopic,
                     std::string("a command of the tool, or ") + kExitCodesTopic +
                         " for the table of exit codes (with --json: their names too)")
        ->type_name("");
    help->footer(host::ExitCodeTable({host::kExitDone, host::kExitUsage}));
    CLI::App* completion = app.add_subcommand(kCompletionCommand, "")->group("");

    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::CallForHelp&)
    {
        PrintHelp(app.help());
        return host::kExitDone;
    }
    catch (const CLI::CallForAllHelp&)
    {
        PrintHelp(app.help("", CLI::AppFormatMode::All));
        return host::kExitDone;
    }
    catch (const CLI::ExtrasError& e)
    {
        // a word where the command goes that names none: most often a typing error
        bool parsedCommand = false;
        for (const CommandOnLine& entry : commands)
            parsedCommand = parsedCommand || entry.app->parsed();
        for (const CommandOnLine& entry : commands)
            if (entry.app->parsed())
                for (const std::string& word : app.remaining(false))
                    if (word.size() > 1 && word[0] == '-')
                        return UsageError(UnknownOption(word, *entry.app), argc, argv, entry.command->name);
        const std::string stray = parsedCommand || help->parsed() ? "" : StrayWord(app.remaining(false));
        return UsageError(stray.empty() ? e.what() : UnknownCommand(stray), argc, argv);
    }
    catch (const CLI::ParseError& e)
    {
        return UsageError(e.what(), argc, argv);
    }
    if (completion->parsed())
    {
        PrintCompletionWords(app, commands);
        return host::kExitDone;
    }
    if (help->parsed())
    {
        if (helpTopic.empty())
        {
            // the tool's own help, not that of the help command that was parsed
            PrintHelp(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
            return host::kExitDone;
        }
        for (const CommandOnLine& entry : commands)
            if (helpTopic == entry.command->name && entry.command->summary[0] != '\0')
            {
                PrintHelp(entry.app->help(app.get_name()));
                return host::kExitDone;
            }
        if (helpTopic == kExitCodesTopic)
        {
            if (options.json)
                std::cout << host::ExitCodesReport().dump(2) << '\n';
            else
                std::cout << host::ExitCodeTable();
            return host::kExitDone;
        }
        if (helpTopic == host::kHelpCommand)
        {
            PrintHelp(help->help(app.get_name()));
            return host::kExitDone;
        }
        return UsageError(UnknownCommand(helpTopic), argc, argv);
    }
    // a relative --library names a file of the caller's working directory,
    // never one of the package that -C changes to
    options.library = host::AbsolutePath(options.library);
    if (options.version)
        return PrintVersion(options);
    const CommandOnLine* parsed = nullptr;
    for (const CommandOnLine& entry : commands)
        if (entry.app->parsed())
            parsed = &entry;
    if (parsed == nullptr)
        return UsageError("no command given: " + CommandList(), argc, argv);
    const host::Command* command = parsed->command;

    host::CommandContext context;
    context.hasSerial = Options::Given(options.serialOptions);
    context.serial = options.serial;
    context.engineLog = options.engineLog;

    // what can fail before the command runs: the package directory, the library
    host::Outcome early;
    bool failedEarly = false;
    if (Options::Given(options.directoryOptions) && options.directory.empty())
    {
        early = host::Outcome::Failed(host::kExitUsage,
                                      "-C needs a directory, not an empty text (see quarvel-upgrade --help)");
        failedEarly = true;
    }
    else if (!options.directory.empty())
    {
        std::string reason;
        if (!host::platform::IsDirectory(options.directory))
        {
            early = host::Outcome::Failed(host::kExitUsage, "the package directory " + options.directory +
                                                                " does not exist or is not a directory");
            failedEarly = true;
        }
        else if (!host::platform::ChangeDirectory(options.directory, reason))
        {
            early = host::Outcome::Failed(host::kExitUsage, "cannot work in " + options.directory + ": " + reason);
            failedEarly = true;
        }
    }
    if (!failedEarly && (command->toolOptions & host::kUsesPackage) && (command->toolOptions & host::kUsesLibrary))
    {
        // before the library is loaded, for the commands that open the
        // sensor: a directory that is no package, or that this user can't
        // write, is left as it was found
        const std::string shown = host::platform::CurrentDirectory();
        std::string why = host::NoPackageIn(shown);
        const host::ExitCode code = why.empty() ? host::kExitLogUnwritable : host::kExitUsage;
        if (why.empty())
            why = host::UnwritablePackage(shown);
        if (!why.empty())
        {
            early = host::Outcome::Failed(code, why + "; nothing was done");
            failedEarly = true;
        }
    }
    if (!failedEarly && (command->toolOptions & host::kUsesPackage))
    {
        // a run as root reads, writes and loads nothing of a package that
        // another user could have chosen
        const std::string shown = host::platform::CurrentDirectory();
        std::string why = host::UntrustedPackage(shown);
        if (why.empty() && options.engineLog)
            why = host::platform::UntrustedEngineLog(shown);
        if (!why.empty())
        {
            early = host::Outcome::Failed(host::kExitUntrustedPackage, why);
            failedEarly = true;
        }
    }
    if (!failedEarly && (command->toolOptions & host::kUsesLibrary))
    {
        std::string error;
        context.libraryPath = options.library.empty() ? host::FindDefaultLibrary(error) : options.library;
        // the package that the command works in: the demo's is the one it
        // makes (--dir), never the directory it was started from, which on
        // Windows is the tool's own folder with the library in it
        const std::string package = parsed->line.package ? parsed->line.package() : host::platform::CurrentDirectory();
        if (!context.libraryPath.empty() && !package.empty())
            error = host::LibraryPlaceRefusal(context.libraryPath, package);
        if (context.libraryPath.empty() || !error.empty())
        {
            early = host::Outcome::Failed(host::kExitLibrary, error);
            failedEarly = true;
        }
        // a run as root loads no library that another user could change
        const std::string untrusted =
            failedEarly ? std::string() : host::platform::UntrustedLibrary(context.libraryPath);
        if (!untrusted.empty())
        {
            early = host::Outcome::Failed(host::kExitUntrustedPackage, untrusted);
            failedEarly = true;
        }
        // nor lets the simulated engine write where another user could
        const char* sensor = std::getenv("XNEE_SENSOR_FILE");
        const std::string unsound =
            failedEarly || sensor == nullptr ? std::string() : host::platform::UntrustedSensorFolder(sensor);
        if (!unsound.empty())
        {
            early = host::Outcome::Failed(host::kExitUntrustedPackage, unsound);
            failedEarly = true;
        }
    }

    host::CommandOutput output(host::OutputMode{options.json, options.quiet});
    // what failed before the command ran is its outcome, with its report's keys
    const host::CommandRun failed = [early](const host::CommandContext&, host::CommandOutput&) { return early; };
    const host::Outcome outcome = host::RunCommand(*command, failedEarly ? failed : parsed->line.run, context, output);
    if (!outcome.error.empty())
        std::cerr << "quarvel-upgrade: " << outcome.error << '\n' << std::flush;
    if (options.json)
        // texts from the sensor, the log and the file system need not be UTF-8
        std::cout << output.Report().dump(2, ' ', false, host::Json::error_handler_t::replace) << '\n' << std::flush;
    return outcome.code;
}
