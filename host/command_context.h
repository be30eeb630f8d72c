// What every command is given and what it returns. A handler never prints
// its error or picks the process's exit: it returns an outcome, which main
// prints and maps in one place. Shared by every folder of the host, so that
// a layer that fails a run needs nothing of the command table.
#pragma once

#include <string>

#include "command_output.h"
#include "exit_codes.h"

namespace host
{

// The tool's options as the handlers see them; a command's own options are
// in the options struct of its file.
struct CommandContext
{
    std::string libraryPath; // absolute; empty for commands that load no library
    bool hasSerial = false;  // --serial given
    std::string serial;      // the text for the log's banner
    bool engineLog = false;  // switch OpenNI's own log on and off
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
