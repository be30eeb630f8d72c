// The exit codes of quarvel-upgrade: one for each way a run can end, so that
// scripts can tell a refusal from a failure without reading the text.
#pragma once

namespace host
{

enum ExitCode : int
{
    kExitDone = 0,            // done, or the sensor already is up to date
    kExitUpgradeFailed = 1,   // an upgrade step failed, or a stop came, once flash writing began
    kExitUsage = 2,           // wrong options, a missing directory, a demo directory in use
    kExitNotSupported = 3,    // no configuration file of the package applies to the firmware
    kExitServerBusy = 4,      // the sensor server is running and holds the sensor
    kExitNoSensor = 5,        // connecting to the sensor or reading its firmware version failed
    kExitConfigUnreadable = 6,// the configuration tree could not be read
    kExitNotConfirmed = 7,    // the flash write was not confirmed; nothing was written
    kExitLibrary = 8,         // the upgrade library or one of its exports is missing
    kExitDemoSetup = 9,       // the demo package could not be written
};

// The table shown by --help; the README carries the same one.
inline const char* ExitCodeTable()
{
    return "Exit codes:\n"
           "  0  done, or the sensor already is up to date\n"
           "  1  the upgrade failed, or was stopped, once it had begun writing to the flash\n"
           "  2  usage error: wrong options, a directory that does not exist\n"
           "  3  the sensor's firmware is not supported by the package\n"
           "  4  the sensor server is running\n"
           "  5  connecting to the sensor or reading its firmware version failed\n"
           "  6  the upgrade configuration could not be read\n"
           "  7  the flash write was not confirmed (no terminal and no --yes)\n"
           "  8  the upgrade library or one of its exports is missing\n"
           "  9  the demo package could not be written\n";
}

} // namespace host
