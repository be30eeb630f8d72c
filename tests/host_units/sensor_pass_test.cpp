// The pass over a sensor, walked in process on a scripted library and a
// driver that records what it is asked: the stages in their order, each
// driver point where it belongs, and a walk that ends at the first stage
// that ends the run, named in the report, with nothing of the library
// called after it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "upgrade/sensor_pass.h"

namespace
{

// What the library and the driver were asked, in order, and how each answers.
struct Script
{
    // One list for library and driver together, so that their order relative to each other is
    // checked as well.
    std::vector<std::string> events;
    // Compared whole with the recorded name, so "upload 2" fails the second entry and leaves the
    // first alone.
    std::string failing;          // the library call that fails ("upload 2"), if any
    std::string departing;        // the driver point that departs from the plan, if any
    bool beforeWriteEnds = false; // the driver ends the run before the first write
    bool packageUnreachable = false;
    bool stopBeforeRemoval = false; // a stop request came before the marker's removal
};
// Global because the library's exports are plain functions with no argument that could carry a
// script to them. Each case replaces it whole, which also empties the events.
Script script;

constexpr uint32_t kFailed = 0x10001; // any status other than OK
// The expected events depend on it: "counted 2", two uploads and "2 uploaded" must change with
// this number.
constexpr int32_t kEntries = 2;

XnStatus Answer(const std::string& call)
{
    // Recorded before the answer is chosen, so a failing call is itself the last event of its
    // walk.
    script.events.push_back(call);
    return call == script.failing ? kFailed : XN_STATUS_OK;
}

QuStatus QU_CALL FakePreUploadFiles()
{
    return Answer("prepare");
}
QuStatus QU_CALL FakeCheckNumFiles()
{
    return Answer("count");
}
int32_t QU_CALL FakeGetNumFiles()
{
    // Answers without an event, as do the other plain queries; the expected lists name only the
    // calls that go through Answer and the driver's points.
    return kEntries;
}
QuStatus QU_CALL FakeUploadFile(int32_t n)
{
    return Answer("upload " + std::to_string(n));
}
int32_t QU_CALL FakeIsLastFileSkipped()
{
    // No entry counts as skipped, in keeping with the 2 uploaded that the whole pass expects.
    return 0;
}
QuStatus QU_CALL FakePostUploadFiles()
{
    return Answer("finish");
}
QuStatus QU_CALL FakeConnectToDevice()
{
    return Answer("connect");
}
int32_t QU_CALL FakeIsConnected()
{
    // Follows the scripted failure of "connect", so the status and this query never contradict
    // each other.
    return script.failing == "connect" ? 0 : 1;
}
QuStatus QU_CALL FakeCheckFirmwareVersion()
{
    return XN_STATUS_OK;
}
int32_t QU_CALL FakeIsFirmwareVersionFound()
{
    return 1;
}
const char* QU_CALL FakeGetCurrRDVersion()
{
    // Comes back in the event "judge 5.3.45, 2 uploaded", which shows that the version read
    // reaches the driver.
    return "5.3.45";
}
void QU_CALL FakeShutdown()
{
    // No expected list holds this event, so a shutdown during the walk fails the comparison.
    script.events.push_back("shutdown");
}
void QU_CALL FakeShutdownLogger()
{
}

host::UpgradeExports FakeLibrary()
{
    host::UpgradeExports lib;
    lib.PreUploadFiles = FakePreUploadFiles;
    lib.CheckNumFiles = FakeCheckNumFiles;
    lib.GetNumFiles = FakeGetNumFiles;
    lib.UploadFile = FakeUploadFile;
    lib.IsLastFileSkipped = FakeIsLastFileSkipped;
    lib.PostUploadFiles = FakePostUploadFiles;
    lib.ConnectToDevice = FakeConnectToDevice;
    lib.IsConnected = FakeIsConnected;
    lib.CheckFirmwareVersion = FakeCheckFirmwareVersion;
    lib.IsFirmwareVersionFound = FakeIsFirmwareVersionFound;
    lib.GetCurrRDVersion = FakeGetCurrRDVersion;
    lib.Shutdown = FakeShutdown;
    lib.ShutdownLogger = FakeShutdownLogger;
    return lib;
}

// Answers each driver point from the script and notes it in the same list as the library's calls.
// It keeps no state of its own.
class RecordingDriver : public host::PassDriver
{
public:
    bool ReadPackage(const std::function<XnStatus()>& call, XnStatus& status) override
    {
        // The last event tells which read this is: reads before the preparation go through, and
        // the one right after "prepared" is refused. The call isn't made, so no "count" is
        // recorded and status stays untouched. The check for an empty list must come first, as
        // back() needs an element.
        if (script.packageUnreachable && !script.events.empty() && script.events.back() == "prepared")
            return false; // the first read after the preparation can't be made
        // A library call that fails still returns true here, with the failure in status. That
        // keeps a failed count (step "count") apart from a package that can't be read (step
        // "departed").
        status = call();
        return true;
    }
    host::Ending BeforeFirstWrite() override
    {
        // Noted before the ending is decided, so the point appears in the events even when it ends
        // the run.
        Note("before first write");
        if (script.beforeWriteEnds)
            return host::Outcome::Failed(host::kExitPackageChanged, "changed");
        return std::nullopt;
    }
    std::optional<host::Departure> Prepared() override { return Point("prepared"); }
    std::optional<host::Departure> Counted(int32_t count) override { return Point("counted " + std::to_string(count)); }
    std::optional<host::Departure> Uploaded(int32_t entry, bool, const std::vector<host::LogLine>&) override
    {
        return Point("uploaded " + std::to_string(entry));
    }
    // Returning false is how a stop request shows itself to the walk. Only the removal of the
    // marker can be refused; any other phase is noted as "enter written" and allowed.
    bool Enter(host::StopGuard::Phase phase) override
    {
        const bool removal = phase == host::StopGuard::Phase::kRemovingMarker;
        Note(removal ? "enter removing marker" : "enter written");
        return !(removal && script.stopBeforeRemoval);
    }
    host::Outcome Judge(const host::ReadBack& back) override
    {
        // The values are put into the event's text, so that comparing the events also checks what
        // was read back.
        Note("judge " + back.version + ", " + std::to_string(back.uploaded) + " uploaded");
        return host::Outcome::Done();
    }

private:
    static void Note(const std::string& event) { script.events.push_back(event); }
    // No value means that the run goes as planned. The point is noted first, so a departing one
    // ends its own event list.
    static std::optional<host::Departure> Point(const std::string& event)
    {
        Note(event);
        if (event != script.departing)
            return std::nullopt;
        host::Departure departure;
        departure.what = "not as planned";
        return departure;
    }
};

class SensorPassTest : public TempDirTest
{
};

} // namespace

TEST_F(SensorPassTest, WalksTheStagesInOrderAndEndsAtTheFirstThatEndsTheRun)
{
    // The one list from which the shorter ones are cut. The marker is removed only after both
    // uploads, and the read-back connects only once the removal is done.
    const std::vector<std::string> whole = {"before first write",
                                            "prepare",
                                            "prepared",
                                            "count",
                                            "counted 2",
                                            "upload 1",
                                            "uploaded 1",
                                            "upload 2",
                                            "uploaded 2",
                                            "enter removing marker",
                                            "finish",
                                            "enter written",
                                            "connect",
                                            "judge 5.3.45, 2 uploaded"};
    // the walk up to and including the event that ends it
    const auto upTo = [&](const std::string& last) {
        std::vector<std::string> events;
        for (const std::string& event : whole)
        {
            // Added before the comparison, so the ending event is included: upTo("count") gives
            // the first four. A name that isn't in the list would give the whole list.
            events.push_back(event);
            if (event == last)
                break;
        }
        return events;
    };
    struct Case
    {
        const char* name;
        Script script;
        std::vector<std::string> events;
        host::ExitCode code;
        const char* failedStep; // the report's failed_step; null: none
    };
    const auto fails = [](const char* call) {
        Script failing;
        failing.failing = call;
        return failing;
    };
    const auto departs = [](const char* point) {
        Script departing;
        departing.departing = point;
        return departing;
    };
    Script endsBeforeWriting, unreachable, stopped;
    endsBeforeWriting.beforeWriteEnds = true;
    unreachable.packageUnreachable = true;
    stopped.stopBeforeRemoval = true;
    // The code tells how far the run came: failures up to the marker's removal give
    // kExitUpgradeFailed, but a failed connect after it gives kExitNotVerified. The case ended
    // before the first write has the driver's own code and no failed step.
    const Case cases[] = {
        {"the whole pass", Script(), whole, host::kExitDone, nullptr},
        {"ended before the first write", endsBeforeWriting, upTo("before first write"), host::kExitPackageChanged,
         nullptr},
        {"the preparation fails", fails("prepare"), upTo("prepare"), host::kExitUpgradeFailed, "prepare"},
        {"departs after the preparation", departs("prepared"), upTo("prepared"), host::kExitUpgradeFailed, "departed"},
        {"the package can't be read for the count", unreachable, upTo("prepared"), host::kExitUpgradeFailed,
         "departed"},
        {"the count fails", fails("count"), upTo("count"), host::kExitUpgradeFailed, "count"},
        {"departs at the count", departs("counted 2"), upTo("counted 2"), host::kExitUpgradeFailed, "departed"},
        {"the second entry fails", fails("upload 2"), upTo("upload 2"), host::kExitUpgradeFailed, "upload"},
        {"departs at the first entry", departs("uploaded 1"), upTo("uploaded 1"), host::kExitUpgradeFailed, "departed"},
        {"a stop before the marker's removal", stopped, upTo("enter removing marker"), host::kExitUpgradeFailed,
         "stopped"},
        {"the marker's removal fails", fails("finish"), upTo("finish"), host::kExitUpgradeFailed, "finish"},
        {"the read-back can't connect", fails("connect"), upTo("connect"), host::kExitNotVerified, "verify"},
    };
    const host::UpgradeExports lib = FakeLibrary();
    // Shared by all cases and never triggered here; the stop case comes from the driver's Enter
    // instead.
    const host::StopGuard stop;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Must come before the walk, as it clears the previous case's events. It is a copy, so the
        // case keeps its own script.
        script = c.script;
        host::CommandContext context;
        host::CommandOutput output(host::OutputMode{true, false});
        host::Session session(lib, context, output);
        RecordingDriver driver;
        // Left as constructed: departures are scripted in the driver, not found by comparing with
        // this plan.
        const host::UpgradePlan plan;
        const host::Outcome outcome = host::SensorPass(session, stop, plan, driver).Walk();
        EXPECT_EQ(script.events, c.events);
        EXPECT_EQ(outcome.code, c.code);
        const host::Json& step = output.Report()["failed_step"];
        if (c.failedStep == nullptr)
            EXPECT_TRUE(step.is_null()) << step;
        else
            EXPECT_EQ(step, c.failedStep);
    }
}
