// quarvel-upgrade: upgrades the firmware of one quarvel depth sensor with a
// package in the current directory, through the upgrade library loaded at
// run time.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include "command_output.h"
#include "exit_codes.h"
#include "upgrade_commands.h"
#include "upgrade_library.h"

namespace
{

const char* kDescription =
    "quarvel-upgrade: upgrades the firmware in the flash of one quarvel depth sensor.\n"
    "It works in a package directory (the current one, or -C DIR) that holds a version directory per\n"
    "firmware (5.3/ with Config.001, Config.002, ... and the images) and the upload marker image\n"
    "UploadInProgress.bin.fla; the upgrade library writes its log to ULog/ there.";

std::string Footer()
{
    return std::string("Examples:\n"
                       "  quarvel-upgrade demo                       a whole upgrade of a simulated sensor, in a new temporary directory\n"
                       "  quarvel-upgrade -C /opt/pkg check          firmware version, target and configuration of the attached sensor\n"
                       "  quarvel-upgrade -C /opt/pkg upgrade --dry-run  rehearse on a simulated twin and show the plan, write nothing\n"
                       "  quarvel-upgrade -C /opt/pkg upgrade        upgrade it, after asking on the terminal\n"
                       "  quarvel-upgrade -C /opt/pkg upgrade --yes --json   unattended, one JSON object on standard output\n"
                       "  XNEE_DELAY_MS=200 quarvel-upgrade demo     the simulated flash at the pace of a real one\n"
                       "\n") +
           host::ExitCodeTable();
}

std::string Absolute(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof(cwd)) != nullptr ? std::string(cwd) + "/" + path : path;
}

} // namespace

int main(int argc, char** argv)
{
    // a closed pipe or a full device on the output never stops an upgrade
    // midway: writes fail, the run goes on to its end and its exit code
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App app(kDescription, "quarvel-upgrade");
    app.footer(Footer());
    app.require_subcommand(0, 1);
    // options of the tool are also taken after the command
    app.fallthrough();

    std::string library;
    std::string directory;
    std::string serial;
    bool engineLog = false;
    bool json = false;
    bool quiet = false;
    app.add_option("--library", library, "the upgrade library to load (default: libquarvel_upgrade.so beside the tool)")
        ->type_name("PATH");
    CLI::Option* directoryOption =
        app.add_option("-C,--directory", directory, "work in the package directory DIR (default: the current one)")
            ->type_name("DIR");
    CLI::Option* serialOption =
        app.add_option("--serial", serial, "the sensor's serial number, shown in the log's banner")->type_name("TEXT");
    app.add_flag("--engine-log", engineLog, "switch OpenNI's own log on for the run");
    app.add_flag("--json", json, "print one JSON object with every figure of the text output, for scripts");
    app.add_flag("-q,--quiet", quiet, "print nothing but errors");

    CLI::App* check = app.add_subcommand("check", "show the firmware version, whether an upgrade is supported or needed, the target and the configuration");
    CLI::App* upgrade = app.add_subcommand("upgrade", "upgrade the sensor with the configuration that applies to its firmware");
    bool yes = false;
    upgrade->add_flag("-y,--yes", yes, "write to the flash without asking");
    bool dryRun = false;
    upgrade->add_flag("-n,--dry-run", dryRun, "rehearse the upgrade on a simulated twin of the sensor, show the plan, "
                                              "and stop without writing to the sensor");
    // the child that an upgrade starts to rehearse on the twin; not for users
    CLI::App* rehearse = app.add_subcommand("rehearse", "");
    rehearse->group("");
    std::string engine;
    rehearse->add_option("--engine", engine, "the simulated engine to bind the library to")->required();
    CLI::App* demo = app.add_subcommand("demo", "write a demo package and a simulated sensor at 5.3.20 into a new directory, upgrade it, check it");
    std::string demoDirectory;
    demo->add_option("--dir", demoDirectory, "the new directory (default: a fresh one in the temporary directory)")->type_name("DIR");

    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::CallForHelp& e)
    {
        return app.exit(e);
    }
    catch (const CLI::CallForAllHelp& e)
    {
        return app.exit(e);
    }
    catch (const CLI::ParseError& e)
    {
        std::cerr << "quarvel-upgrade: " << e.what() << " (see quarvel-upgrade --help)\n";
        return host::kExitUsage;
    }
    if (directoryOption->count() > 0 && directory.empty())
    {
        std::cerr << "quarvel-upgrade: -C needs a directory, not an empty text (see quarvel-upgrade --help)\n";
        return host::kExitUsage;
    }
    if (app.get_subcommands().empty())
    {
        std::cerr << "quarvel-upgrade: no command given: check, upgrade or demo (see quarvel-upgrade --help)\n";
        return host::kExitUsage;
    }

    host::CommandOutput output(host::OutputMode{json, quiet});
    int code = host::kExitDone;
    [&] {
        if (!directory.empty())
        {
            struct stat info;
            if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            {
                output.Error("the package directory " + directory + " does not exist or is not a directory");
                code = host::kExitUsage;
                return;
            }
            if (chdir(directory.c_str()) != 0)
            {
                output.Error("cannot work in " + directory + ": " + std::strerror(errno));
                code = host::kExitUsage;
                return;
            }
        }

        host::CommandContext context;
        if (library.empty())
        {
            std::string error;
            context.libraryPath = host::FindDefaultLibrary(error);
            if (context.libraryPath.empty())
            {
                output.Error(error);
                code = host::kExitLibrary;
                return;
            }
        }
        else
            context.libraryPath = Absolute(library);
        context.hasSerial = serialOption->count() > 0;
        context.serial = serial;
        context.engineLog = engineLog;

        if (check->parsed())
            code = host::RunCheck(context, output);
        else if (upgrade->parsed())
        {
            host::UpgradeOptions options;
            options.yes = yes;
            options.dryRun = dryRun;
            code = host::RunUpgrade(context, options, output);
        }
        else if (rehearse->parsed())
            code = host::RunRehearsal(context, engine, output);
        else if (demo->parsed())
            code = host::RunDemo(context, demoDirectory, output);
    }();

    if (json)
    {
        output.Report()["exit_code"] = code;
        // texts from the sensor, the log and the file system need not be UTF-8
        std::cout << output.Report().dump(2, ' ', false, host::Json::error_handler_t::replace) << '\n' << std::flush;
    }
    return code;
}
