// What every command is given and what it returns. A handler never prints
// its error or picks the process's exit: it returns an outcome, which main
// prints and maps in one place. Shared by every folder of the host, so that
// a layer that fails a run needs nothing of the command table.
#pragma once

#include <string>
#include <vector>

#include "command_output.h"
#include "exit_codes.h"

namespace host
{

// Options of the command line as the handlers see them.
struct CommandContext
{
    std::string libraryPath;   // absolute; empty for commands that load no library
    bool hasSerial = false;    // --serial given
    std::string serial;        // the text for the log's banner
    bool engineLog = false;    // switch OpenNI's own log on and off
    bool yes = false;          // upgrade: write without asking
    bool dryRun = false;       // upgrade: show the plan and stop
    bool allowUnsigned = false; // upgrade: write a package that has no signature
    std::vector<std::string> trustedKeys; // absolute: key files trusted for this run beside the system's
    std::string demoDirectory; // demo: the new directory, or empty for a temporary one
};

// How a command ended: the exit code, and for a failure the one line that
// says what failed (with its status, which the report also carries).
struct Outcome
{
    ExitCode code = kExitDone;
    std::string error;
    Json status = nullptr; // StatusJson of the status that ended the run

    static Outcome Done() { return Outcome{}; }
    static Outcome Failed(ExitCode code, std::string error, Json status = nullptr)
    {
        return Outcome{code, std::move(error), std::move(status)};
    }
    // A code that answers the command's question (check: an upgrade is
    // available), not a failure: no error line, no error in the report.
    static Outcome Answer(ExitCode code)
    {
        Outcome outcome{code, "", nullptr};
        outcome.answer = true;
        return outcome;
    }
    bool answer = false;
};

} // namespace host
