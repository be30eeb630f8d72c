#include "upgrade/stop_guard.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "exit_codes.h"
#include "platform/host_platform.h"

namespace host
{

namespace
{

constexpr const char kStopping[] = "\nquarvel-upgrade: stopping after this step ... (again to end at once)\n";
constexpr const char kGoingOn[] = "\nquarvel-upgrade: the upgrade goes on: stopping now would leave the sensor\n"
                                  "  without its firmware until the next run. Ctrl-C again stops it after this\n"
                                  "  step, with the upload marker kept, so that the next run finishes it.\n";
constexpr const char kStoppingWithMarker[] =
    "\nquarvel-upgrade: stopping after this step, with the upload marker kept; run\n"
    "  the upgrade again to finish it (Ctrl-C again ends the tool at once)\n";
constexpr const char kMarkerBeingRemoved[] =
    "\nquarvel-upgrade: the upload marker is being removed, the flash's last write;\n"
    "  the run ends once the sensor is read back (again to end at once)\n";
constexpr const char kReadingBack[] = "\nquarvel-upgrade: the flash is written; the run ends once it is read back\n"
                                      "  (again to end at once)\n";

// The phases of StopGuard::Phase, and the question, which Ask enters.
enum PhaseNumber : uint32_t
{
    kBeforeWrite,
    kQuestion,
    kWriting,
    kRemovingMarker,
    kWritten,
    kPhases,
};

// What the flash holds when the tool ends at once in each phase, and what to
// run next; the line is made before any request can come, as a signal
// handler can only write it.
constexpr const char* kHoldsAtOnce[kPhases] = {
    "nothing was written: the flash holds the firmware it had; next: ",
    "nothing was written: the flash holds the firmware it had; next: ",
    ("the flash holds an unfinished upgrade and the upload marker, and the sensor lacks its firmware until it is "
     "finished; next: "),
    "the flash holds every image, and the upload marker may still be there; next: ",
    "the flash holds the whole upgrade, not yet read back; next: ",
};
constexpr const char* kNextAtOnce[kPhases] = {"check", "check", "upgrade", "upgrade", "upgrade"};
constexpr size_t kAtOnceRoom = 4096;
char atOnceLines[kPhases][kAtOnceRoom] = {};
// set once its line is written, so that a request meanwhile writes none
std::atomic<size_t> atOnceLengths[kPhases] = {};
static_assert(std::atomic<size_t>::is_always_lock_free, "a signal handler reads the lines' lengths");

// What a stop request does, by its phase and how many came in it.
struct Reaction
{
    const char* text; // written to standard error at once; null: nothing
    size_t length;    // its length, which a signal handler can't count
    bool stops;       // the run stops after the current step
    bool endsAtOnce;
};

template <size_t N>
constexpr Reaction Saying(const char (&text)[N], bool stops)
{
    return {text, N - 1, stops, false};
}
constexpr Reaction kStopsSilently{nullptr, 0, true, false};
constexpr Reaction kEndsAtOnce{nullptr, 0, true, true};

Reaction ReactionTo(uint32_t phase, uint32_t count)
{
    switch (phase)
    {
    case kQuestion:
        // Ask ends the question's line and the command says the rest
        return count == 1 ? kStopsSilently : kEndsAtOnce;
    case kWriting:
        if (count == 1)
            return Saying(kGoingOn, false);
        return count == 2 ? Saying(kStoppingWithMarker, true) : kEndsAtOnce;
    case kRemovingMarker:
        // stopping after it could keep no marker: the run goes on to its read-back
        return count == 1 ? Saying(kMarkerBeingRemoved, false) : kEndsAtOnce;
    case kWritten:
        return count == 1 ? Saying(kReadingBack, true) : kEndsAtOnce;
    default:
        return count == 1 ? Saying(kStopping, true) : kEndsAtOnce;
    }
}

// The whole state in one word, so that a signal handler (or the system's
// handler thread) and the run change it together without a lock: the
// requests counted in the current phase, the phase, and whether a stop was
// asked for (never undone).
constexpr uint32_t kCountMask = 0xFF;
constexpr uint32_t kPhaseShift = 8;
constexpr uint32_t kPhaseMask = 0xFF << kPhaseShift;
constexpr uint32_t kStopBit = 1u << 31;
std::atomic<uint32_t> state{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "a signal handler changes the stop state");

// only what a signal handler may do: the state, a write, a kill, _exit
void RequestStop()
{
    uint32_t old = state.load();
    uint32_t next = 0;
    Reaction reaction{};
    do
    {
        const uint32_t count = (old & kCountMask) + ((old & kCountMask) < kCountMask ? 1 : 0);
        reaction = ReactionTo((old & kPhaseMask) >> kPhaseShift, count);
        next = (old & ~kCountMask) | count | (reaction.stops ? kStopBit : 0);
    } while (!state.compare_exchange_weak(old, next));
    if (reaction.endsAtOnce)
    {
        const uint32_t phase = (old & kPhaseMask) >> kPhaseShift;
        const size_t length = phase < kPhases ? atOnceLengths[phase].load() : 0;
        if (length > 0)
            platform::WriteError(atOnceLines[phase], length);
        platform::EndAtOnce(host::kExitInterrupted);
    }
    if (reaction.text != nullptr)
        platform::WriteError(reaction.text, reaction.length);
    if (reaction.stops)
        platform::InterruptRead();
}

// Goes on to phase with no request counted in it, unless a stop was asked for.
bool EnterPhase(uint32_t phase)
{
    uint32_t old = state.load();
    do
    {
        if ((old & kStopBit) != 0)
            return false;
    } while (!state.compare_exchange_weak(old, phase << kPhaseShift));
    return true;
}

} // namespace

StopGuard::StopGuard()
{
    state = 0;
    platform::CatchStopRequests(RequestStop);
}

void StopGuard::TellEndAtOnce(const std::string& tool, const std::string& directory) const
{
    for (uint32_t phase = 0; phase < kPhases; ++phase)
    {
        const std::string line = std::string("\nquarvel-upgrade: ended at once; ") + kHoldsAtOnce[phase] + tool +
                                 " -C " + directory + " " + kNextAtOnce[phase] + "\n";
        // a line that does not fit is not cut: the phase's own texts still tell
        atOnceLengths[phase] = 0;
        if (line.size() < kAtOnceRoom)
        {
            std::memcpy(atOnceLines[phase], line.data(), line.size());
            atOnceLengths[phase] = line.size();
        }
    }
}

StopGuard::~StopGuard()
{
    for (std::atomic<size_t>& length : atOnceLengths)
        length = 0;
    platform::ReleaseStopRequests();
}

bool StopGuard::Requested() const
{
    return (state.load() & kStopBit) != 0;
}

bool StopGuard::Enter(Phase phase) const
{
    switch (phase)
    {
    case Phase::kWriting:
        return EnterPhase(kWriting);
    case Phase::kRemovingMarker:
        return EnterPhase(kRemovingMarker);
    case Phase::kWritten:
        return EnterPhase(kWritten);
    default:
        return EnterPhase(kBeforeWrite);
    }
}

bool StopGuard::Ask(const std::string& question, std::string& line) const
{
    line.clear();
    bool ended = false;
    if (EnterPhase(kQuestion))
    {
        // written whole: a signal meanwhile restarts the write
        platform::WriteError(question.data(), question.size());
        platform::SetReadsInterruptible(true);
        char c = 0;
        while (!Requested())
        {
            const platform::InputRead got = platform::ReadInputByte(c);
            if (got == platform::InputRead::kInterrupted)
                continue;
            if (got == platform::InputRead::kEnd)
            {
                ended = true;
                break;
            }
            if (c == '\n')
                break;
            line += c;
        }
        platform::SetReadsInterruptible(false);
        EnterPhase(kBeforeWrite);
    }
    const bool answered = !ended && !Requested();
    // the terminal echoed no line end for Ctrl-D or Ctrl-C
    if (!answered)
        platform::WriteError("\n", 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return answered;
}

} // namespace host
