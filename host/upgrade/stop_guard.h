// A stop asked for (Ctrl-C, SIGTERM, SIGHUP; on Windows Ctrl-C and
// Ctrl-Break), by the phase of the run that it comes in:
//
// - before any write (the rehearsal, the checks): acknowledged at once and
//   acted on after the current step, with the sensor shut down untouched; a
//   second one ends the tool at once;
// - at the question: it ends the question, as no answer; a second one ends
//   the tool at once;
// - while the flash is written, from the upload marker and the clearing of
//   the upgrade area to the last image: a first one only says what
//   stopping would leave (a sensor without its firmware until the next run)
//   and the upgrade goes on, so that no single key can leave the sensor so;
//   a second one stops after the current step with the marker kept, which
//   tells the sensor and the next run that the upgrade did not finish; a
//   third one ends the tool at once;
// - while the marker is removed, the last write, after which no marker can
//   be kept: acknowledged, and the run goes on to its read-back; a second
//   one ends the tool at once;
// - once the flash is written, while it is read back: acknowledged, and the
//   run ends with the read-back; a second one ends the tool at once.
//
// Ending at once is what a power cut would do: the marker in flash tells the
// next run, and a rehearsal's child ends with the tool. A signal that the
// tool was started to ignore (nohup) stays ignored.
#pragma once

#include <string>

namespace host
{

class StopGuard
{
public:
    enum class Phase
    {
        kBeforeWrite,
        kWriting,
        kRemovingMarker, // the flash's last write: what follows is the read-back
        kWritten,
    };

    StopGuard();
    ~StopGuard();
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;

    bool Requested() const;
    // A request that ends the tool at once writes one line: that it ended
    // at once, what the flash holds, and the command to run next, tool -C
    // directory (each as the shell takes it).
    void TellEndAtOnce(const std::string& tool, const std::string& directory) const;
    // The run goes on to phase, with its rule for the stops that come from
    // now on; false, with the phase unchanged, when a stop was asked for
    // already (the run must stop before it).
    bool Enter(Phase phase) const;

    // Asks question on standard error and reads one line from standard
    // input, its answer. The question's rule for stops holds before the
    // question is shown, so that a Ctrl-C typed once it is on the terminal
    // is always the question's; a stop gives the read up (the read is not
    // restarted after the signal). False at the end of input or on a stop;
    // either way the question's line is ended first, so that what follows
    // starts a line of its own.
    bool Ask(const std::string& question, std::string& line) const;
};

} // namespace host
