// The exit codes of quarvel-upgrade: one for each way a run can end, so that
// scripts can tell a refusal from a failure without reading the text. The
// table below is the one list: --help and `help exit-codes` (as text and as
// JSON) are made from it, the README's table is checked against it, and a
// run of the whole test suite checks that its tests of the tool end with
// each of its codes.
#pragma once

#include <string>
#include <vector>

namespace host
{

enum ExitCode : int
{
    kExitDone = 0,
    kExitUpgradeFailed = 1,
    kExitUsage = 2,
    kExitNotSupported = 3,
    kExitServerBusy = 4,
    kExitNoSensor = 5,
    kExitConfigUnreadable = 6,
    kExitNotConfirmed = 7,
    kExitLibrary = 8,
    kExitDemoSetup = 9,
    kExitRehearsalFailed = 10,
    kExitNothingToWrite = 11,
    kExitWrongTarget = 12,
    kExitNoMarkerRoom = 13,
    kExitLogUnwritable = 14,
    kExitNotVerified = 15,
    kExitPackageBusy = 16,
    kExitPackageChanged = 17,
    kExitUntrustedPackage = 18,
    kExitUnsigned = 19,
    kExitBadSignature = 20,
    kExitUpgradeAvailable = 21,
    kExitUnfinishedRun = 22,
    // Follows the shell convention of 128 plus the signal number: SIGINT is 2, hence 130. The
    // table gives the same code to SIGTERM and SIGHUP, so it does not tell which signal ended the
    // run.
    kExitInterrupted = 130,
};

struct ExitCodeMeaning
{
    ExitCode code;
    // the code's name for scripts (`help exit-codes --json`), in snake_case:
    // kept once given, as scripts match it rather than the number's meaning
    const char* name;
    // Points at a string literal, which lives as long as the program, so nothing owns or frees it.
    const char* meaning;
};

inline constexpr ExitCodeMeaning kExitCodes[] = {
    {kExitDone, "done",
     "done and verified, the sensor already is up to date, or a dry run's plan was shown; for check: up to date, with "
     "no unfinished upgrade; for verify: the sensor holds what the package installs"},
    {kExitUpgradeFailed, "upgrade_failed",
     "the upgrade failed once it had begun writing to the flash, or was stopped there on request (after the current "
     "step, the upload marker kept)"},
    {kExitUsage, "usage",
     "usage error: wrong options, a directory that does not exist or holds no package (no version directory with a "
     "Config.NNN; nothing was done)"},
    {kExitNotSupported, "not_supported", "the sensor's firmware is not supported by the package"},
    {kExitServerBusy, "server_busy", "the sensor server is running"},
    {kExitNoSensor, "no_sensor",
     "connecting to the sensor or reading its firmware version failed (also: another process holds the sensor)"},
    {kExitConfigUnreadable, "config_unreadable", "the upgrade configuration could not be read"},
    {kExitNotConfirmed, "not_confirmed",
     "the flash write was not confirmed: no terminal and no --yes, an answer other than yes, or end of input at the "
     "prompt"},
    {kExitLibrary, "library", "the upgrade library or one of its exports is missing"},
    {kExitDemoSetup, "demo_setup", "the demo package could not be written"},
    {kExitRehearsalFailed, "rehearsal_failed",
     "refused: the rehearsal on a simulated twin of the sensor failed, or would not leave every image of an unfinished "
     "upgrade's recorded plan in place; nothing was written"},
    {kExitNothingToWrite, "nothing_to_write", "refused: the upgrade would write no image; nothing was written"},
    {kExitWrongTarget, "wrong_target",
     "refused: after the rehearsal the twin reports a version other than the target, or the sensor reports the target "
     "and the tool's run record shows an unfinished upgrade to another; nothing was written"},
    {kExitNoMarkerRoom, "no_marker_room",
     "refused: the flash file table has no room for the upload marker or was not listed in full; nothing was written"},
    {kExitLogUnwritable, "log_unwritable",
     "the upgrade log cannot be written in the package directory: one that you may not write (or its ULog) is refused "
     "by check, info, verify and upgrade before the sensor is opened (nothing was done); otherwise an upgrade is "
     "refused (nothing was written), info has no flash table to show; run as root, also a log folder that another user "
     "could lead elsewhere (nothing was done)"},
    {kExitNotVerified, "not_verified",
     "the upgrade ran, but reading the sensor back showed a version or an image other than planned; for verify: the "
     "sensor does not hold what the package installs"},
    {kExitPackageBusy, "package_busy",
     "another run of quarvel-upgrade (an upgrade, check, info or verify) is using the package directory; nothing was "
     "done"},
    {kExitPackageChanged, "package_changed",
     "refused: the package changed between the rehearsal and the first write; nothing was written"},
    {kExitUntrustedPackage, "untrusted_package",
     "run as root: refused a package that root does not trust (owned by another user, writable by another user, a link "
     "out of the package), or a library that another user could change, before the library was loaded; nothing was "
     "done"},
    {kExitUnsigned, "unsigned",
     "refused: the package has no SHA256SUMS.minisig, and upgrade writes an unsigned package only with "
     "--allow-unsigned; nothing was written"},
    {kExitBadSignature, "bad_signature",
     "refused: the package's signature is bad, made with a key that is not trusted, or a file differs from its "
     "SHA256SUMS or is not listed there; nothing was written"},
    {kExitUpgradeAvailable, "upgrade_available",
     "check: an upgrade is available (the package supports the sensor's firmware and targets another version); nothing "
     "was done"},
    {kExitUnfinishedRun, "unfinished_run",
     "check: an earlier upgrade did not end done and verified (an upload marker in the flash, or the tool's run "
     "record); run upgrade again"},
    {kExitInterrupted, "interrupted",
     "stopped by Ctrl-C (or SIGTERM, SIGHUP) before any write, the sensor shut down; or ended at once by a further "
     "request (a second one, or while the flash is written the one after the request that stopped the run), as a power "
     "cut would: the sensor not shut down, a marker in flash or the run record tells the next run"},
};

inline std::string ExitCodeRow(const ExitCodeMeaning& row)
{
    std::string code = std::to_string(static_cast<int>(row.code));
    // Right-aligns the number in five columns: "0" gets four spaces and "130" gets two. The
    // subtraction is unsigned, so a code must not print wider than five characters; a sixth would
    // wrap the count to a huge value and make insert throw.
    code.insert(0, 5 - code.size(), ' ');
    return code + "  " + row.meaning + "\n";
}

// The table shown by --help.
inline std::string ExitCodeTable()
{
    std::string text = "Exit codes:\n";
    for (const ExitCodeMeaning& row : kExitCodes)
        text += ExitCodeRow(row);
    return text;
}

// The rows of the codes that one command can give, in the table's order,
// for that command's --help.
inline std::string ExitCodeTable(const std::vector<ExitCode>& codes)
{
    std::string text = "Exit codes:\n";
    // The table is the outer loop so that its order decides, whatever the order of the codes
    // passed in: {kExitNoSensor, kExitDone} still prints 0 before 5. A code passed twice prints
    // its row twice, and one without a row prints nothing.
    for (const ExitCodeMeaning& row : kExitCodes)
        for (ExitCode code : codes)
            if (code == row.code)
                text += ExitCodeRow(row);
    return text;
}

} // namespace host
