// A fault at every engine call of a whole upgrade. A clean run counts the
// calls; then, for each call in turn, that call fails (or the sensor
// vanishes there and every later call fails), and the run must report it
// where it happened, log it, issue nothing more to the flash within that
// operation, leave the marker exactly when the upgrade stopped between
// writing and removing it, and hold on to nothing. A clean run from what was
// left behind must then finish the upgrade. The same sweep through
// quarvel-upgrade, with the faults in its sensor file, checks that the tool
// reports success exactly when the upgrade finished.
#include <XnOS.h>
#include <gtest/gtest.h>
#include <sstream>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/upgrade_names.h"
#include "figures.h"
#include "host/exit_codes.h"
#include "loaded_library.h"
#include "temp_dir.h"
#include "upgrade_fixture.h"
#include "upgrade_logs.h"
#include "upgrade_package.h"

namespace
{

// Statuses no path of the library produces on its own, so a report of them
// can only come from the injected fault.
constexpr XnStatus FAULT = XN_STATUS_USB_TRANSFER_TIMEOUT;
constexpr XnStatus VANISHED = XN_STATUS_DEVICE_NOT_CONNECTED;

const char* const MARKER_IMAGE = QU_MARKER_IMAGE_NAME;
const std::string POST_DONE = "Post upload files actions succesfully completed.";
const std::string SHUTDOWN_DONE = "Shutdown Succesfull.";

bool Contains(const std::vector<std::string>& messages, const std::string& wanted)
{
    return std::find(messages.begin(), messages.end(), wanted) != messages.end();
}

std::string Describe(const sim::JournalEntry& call)
{
    return call.property.empty() ? call.call : call.call + " " + call.property;
}

bool ChangesFlash(const sim::JournalEntry& call)
{
    return call.call == "SetProperty" &&
           (call.property == "FlashFile" || call.property == "DeleteFile" || call.property == "FileAttributes");
}

std::string Hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "%#X", value);
    return text;
}

// The line in which the library reports that engine call failing during
// the export step.
std::string FailureLine(const std::string& step, const sim::JournalEntry& call, XnStatus status)
{
    const std::string number = std::to_string(static_cast<int>(status));
    const std::string text = xnGetStatusString(status);
    const std::string rc = "rc : " + StatusWithText(status) + ".";
    if (call.call == "EngineInit")
        return "engine init result : " + number + " : " + text;
    if (call.call == "CreateSensor")
        return "Creating sensor result : " + number + " : " + text;
    if (call.call == "Close")
        return "Closed sensor. " + rc;
    if (call.call == "EngineShutdown")
        return "Server shutdown. " + rc;
    if (call.property == "Version")
        return "Checking firmware version failed " + rc;
    if (call.property == "FileList" && step == "ConnectToDevice")
        return "Listing files result : " + number + " : " + text;
    if (call.property == "FileList" && step == "Shutdown")
        return "LogFileList " + rc;
    if (call.property == "FileList")
        return "Getting file list on the device " + rc;
    if (call.property == "FileAttributes")
        return "Cancelling read-only result " + rc;
    if (call.property == "DeleteFile")
        return "Deleting file result " + rc;
    if (call.property == "Reset")
        return "Setting reset. " + rc;
    if (call.property == "FlashFile")
    {
        const nlohmann::json value = nlohmann::json::parse(call.valueJson, nullptr, false);
        return "Uploading the file. offset: " + Hex(value.value("FlashOffset", 0u)) + " " + rc;
    }
    return "(no line known for " + Describe(call) + ")";
}

int FailureParts()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// The clean run that the sweeps are measured against.
struct Reference
{
    uint64_t calls = 0;
    uint64_t markerFlashed = 0; // the call that writes the marker
    uint64_t markerDeleted = 0; // the call that removes it
    std::vector<TableRow> table;
};
} // namespace

class FaultSweep : public TempDirTest
{
protected:
    Reference CleanRun()
    {
        Reference reference;
        package_.Write();
        UseSensor(package_.sensor);
        HostRun run;
        {
            LoadedLibrary library;
            run = RunLikeTheHost(library);
        }
        EXPECT_TRUE(run.upgraded);
        EXPECT_EQ(run.FirstFailure(), -1);
        const std::vector<sim::JournalEntry> journal = sim::Journal();
        reference.calls = journal.size();
        EXPECT_EQ(reference.calls, sim::CallCount());
        for (uint64_t call = 1; call <= journal.size(); ++call)
        {
            const sim::JournalEntry& entry = journal[call - 1];
            const int step = run.ExportOfCall(call);
            EXPECT_GE(step, 0) << "engine call " << call << " outside every export";
            if (entry.property == "FlashFile" && entry.valueJson.find(MARKER_IMAGE) != std::string::npos)
                reference.markerFlashed = call;
            if (entry.property == "DeleteFile" && step >= 0 && run.exports[step].name == "PostUploadFiles")
                reference.markerDeleted = call;
        }
        EXPECT_NE(reference.markerFlashed, 0u);
        EXPECT_GT(reference.markerDeleted, reference.markerFlashed);
        reference.table = TableRows(sim::CurrentState().files);
        EXPECT_FALSE(HasMarker(sim::CurrentState().files, package_.markerOffset));
        EXPECT_EQ(sim::FlashContents(), package_.FlashedImages());
        EXPECT_EQ(sim::CurrentState().build, package_.targetBuild);
        std::filesystem::remove_all("ULog");
        return reference;
    }

    // One upgrade with engine call `call` failing (and, when vanish, every
    // call after it), then a clean run from the state left behind.
    void FaultAt(const Reference& reference, uint64_t call, bool vanish)
    {
        const XnStatus injected = vanish ? VANISHED : FAULT;
        const std::string dir = Dir() + "/call-" + std::to_string(call) + (vanish ? "-vanish" : "");
        MakeDirs(dir);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        package_.Write();
        UseSensor(package_.sensor);
        sim::SimFault fault;
        fault.call = "*";
        fault.nth = static_cast<uint32_t>(call);
        fault.status = injected;
        fault.sticky = vanish;
        sim::AddFault(fault);

        const size_t descriptors = OpenDescriptorCount();
        HostRun run;
        {
            LoadedLibrary library;
            run = RunLikeTheHost(library);
        }
        EXPECT_EQ(OpenDescriptorCount(), descriptors) << "a descriptor outlived the library";
        const std::vector<sim::JournalEntry> journal = sim::Journal();
        ASSERT_GE(journal.size(), call);
        const sim::JournalEntry& failed = journal[call - 1];
        SCOPED_TRACE("engine call " + std::to_string(call) + ": " + Describe(failed));
        EXPECT_EQ(failed.status, injected) << "the fault missed its call";

        const int at = run.ExportOfCall(call);
        ASSERT_GE(at, 0);
        const ExportCall& step = run.exports[static_cast<size_t>(at)];
        SCOPED_TRACE("during " + step.name);

        // where the failure is reported
        const bool listingAtConnect = step.name == "ConnectToDevice" && failed.property == "FileList";
        const bool inShutdown = step.name == "Shutdown";
        if (listingAtConnect)
        {
            EXPECT_EQ(step.status, XN_STATUS_OK) << "a connection stands when only its listing fails";
            EXPECT_EQ(run.connected, 1);
            if (vanish)
            {
                const int first = run.FirstFailure();
                ASSERT_GE(first, 0);
                EXPECT_EQ(run.exports[static_cast<size_t>(first)].name, "CheckFirmwareVersion");
                EXPECT_EQ(run.exports[static_cast<size_t>(first)].status, injected);
            }
        }
        else if (!inShutdown)
        {
            EXPECT_EQ(step.status, injected);
            EXPECT_EQ(run.FirstFailure(), at);
            for (size_t later = static_cast<size_t>(at) + 1; later < run.exports.size(); ++later)
                EXPECT_TRUE(run.exports[later].name == "Shutdown" || run.exports[later].name == "ShutdownLogger")
                    << run.exports[later].name << " ran after the failure";
            if (step.name == "ConnectToDevice")
            {
                EXPECT_EQ(run.connected, 0);
            }
            if (step.name == "CheckFirmwareVersion")
            {
                EXPECT_EQ(run.versionFound, 0);
            }
            if (failed.property == "FlashFile")
            {
                EXPECT_EQ(run.lastFileSkipped, 0) << "the flash request was issued";
            }
        }
        const bool upgradeFinishes = inShutdown || (listingAtConnect && !vanish);
        EXPECT_EQ(run.upgraded, upgradeFinishes);

        // what the log says
        const std::vector<std::string> messages = LogMessages();
        EXPECT_TRUE(Contains(messages, FailureLine(step.name, failed, injected)))
            << "no line for the failure: " << FailureLine(step.name, failed, injected);
        EXPECT_EQ(Contains(messages, POST_DONE), upgradeFinishes);
        const bool shutdownRan = std::any_of(run.exports.begin(), run.exports.end(),
                                             [](const ExportCall& e) { return e.name == "Shutdown"; });
        EXPECT_EQ(Contains(messages, SHUTDOWN_DONE), shutdownRan && !vanish && !inShutdown);

        // nothing more to the flash within the operation that failed
        for (uint64_t next = call + 1; next <= step.lastCall; ++next)
            EXPECT_FALSE(ChangesFlash(journal[next - 1]))
                << Describe(journal[next - 1]) << " at call " << next << " after the failure";

        // the marker stands exactly when the upgrade stopped between writing and removing it
        const bool markerStands = reference.markerFlashed < call && call <= reference.markerDeleted;
        EXPECT_EQ(HasMarker(sim::CurrentState().files, package_.markerOffset), markerStands);

        // a clean run from what was left
        std::filesystem::remove_all("ULog");
        sim::ClearFaults();
        sim::ResetCallCounters();
        sim::ClearJournal();
        HostRun again;
        {
            LoadedLibrary library;
            again = RunLikeTheHost(library);
        }
        EXPECT_EQ(again.FirstFailure(), -1);
        EXPECT_TRUE(again.upgraded || again.upToDate);
        EXPECT_FALSE(HasMarker(sim::CurrentState().files, package_.markerOffset));
        EXPECT_EQ(TableRows(sim::CurrentState().files), reference.table);
        EXPECT_EQ(sim::FlashContents(), package_.FlashedImages());
        EXPECT_EQ(sim::CurrentState().build, package_.targetBuild);

        ASSERT_EQ(chdir(Dir().c_str()), 0);
    }

    void Sweep(bool vanish, const char* figure)
    {
        const Reference reference = CleanRun();
        ASSERT_GE(reference.calls, package_.ImpliedEngineCalls()) << "the upgrade makes fewer calls than it must";
        uint64_t survived = 0;
        for (uint64_t call = 1; call <= reference.calls; ++call)
        {
            const int before = FailureParts();
            FaultAt(reference, call, vanish);
            if (FailureParts() == before)
                ++survived;
        }
        EXPECT_EQ(survived, reference.calls);
        ReportFigure(std::string(figure) + " calls swept", reference.calls);
        ReportFigure(std::string(figure) + " faults survived", survived);
    }

    const UpgradePackage package_ = StandardPackage();
};

TEST_F(FaultSweep, EachEngineCallFailingOnce)
{
    Sweep(false, "fault sweep:");
}

TEST_F(FaultSweep, SensorVanishingAtEachEngineCall)
{
    Sweep(true, "vanish sweep:");
}

// The host's word after each fault: exit code 0 exactly when the flash holds
// the finished upgrade, the injected status named when it fails, and a later
// run that finishes. The faults are in the sensor file, which EngineInit
// reads: so its own call, the first, is not swept here.
TEST_F(FaultSweep, HostReportsSuccessExactlyWhenTheUpgradeFinished)
{
    const auto prepare = [&](const std::string& dir, const nlohmann::json& faults) {
        MakeDirs(dir);
        EXPECT_EQ(chdir(dir.c_str()), 0);
        package_.Write();
        nlohmann::json sensor = nlohmann::json::parse(package_.SensorJson());
        if (!faults.empty())
            sensor["faults"] = faults;
        WriteTextFile("sim-sensor.json", sensor.dump(2));
        EXPECT_EQ(chdir(Dir().c_str()), 0);
    };
    const auto finished = [&](const std::string& dir) {
        std::vector<sim::SimFile> files;
        int build = 0;
        if (!ReadSensorFile(dir + "/sim-sensor.json", files, build) || HasMarker(files, package_.markerOffset))
            return false;
        for (const PackageImage& image : package_.images)
        {
            char name[32];
            snprintf(name, sizeof(name), "/sim-sensor.flash/%08x.bin", image.offset);
            if (ReadBinaryFile(dir + name) != image.bytes)
                return false;
        }
        return TableRows(files) == TableRows(sim::CurrentState().files);
    };

    // the clean run gives the number of calls and, in memory, the finished table
    const std::string reference = Dir() + "/host-reference";
    prepare(reference, nlohmann::json::array());
    ASSERT_EQ(WaitForHost(StartHostUpgrade(QU_TOOL, reference, 0)).code, 0) << ReadTextFile(reference + "/host.out");
    // the calls that ended (not the intents that the file has before them)
    std::vector<nlohmann::json> ended;
    {
        std::istringstream lines(ReadTextFile(reference + "/journal.jsonl"));
        for (std::string line; std::getline(lines, line);)
        {
            nlohmann::json entry = nlohmann::json::parse(line);
            if (!entry.value("intent", false))
                ended.push_back(std::move(entry));
        }
    }
    const uint64_t calls = ended.size();
    ASSERT_GE(calls, package_.ImpliedEngineCalls());
    uint64_t lastFlashWrite = 0;
    {
        for (uint64_t call = 1; call <= calls; ++call)
        {
            const nlohmann::json& entry = ended[call - 1];
            const std::string property = entry.value("property", "");
            if (entry.value("call", "") == "SetProperty" &&
                (property == "FlashFile" || property == "DeleteFile" || property == "FileAttributes"))
                lastFlashWrite = call;
        }
    }
    package_.Write();
    UseSensor(package_.sensor);
    {
        LoadedLibrary library;
        ASSERT_TRUE(RunLikeTheHost(library).upgraded);
    }
    ASSERT_TRUE(finished(reference));

    uint64_t survived = 0;
    for (const bool vanish : {false, true})
        for (uint64_t call = 2; call <= calls; ++call)
        {
            const XnStatus injected = vanish ? VANISHED : FAULT;
            const std::string dir = Dir() + "/host-" + std::to_string(call) + (vanish ? "-vanish" : "");
            SCOPED_TRACE(dir);
            const int before = FailureParts();
            prepare(dir,
                    nlohmann::json::array({{{"call", "*"}, {"nth", call}, {"status", injected}, {"sticky", vanish}}}));
            const HostExit run = WaitForHost(StartHostUpgrade(QU_TOOL, dir, 0));
            const std::string output = ReadTextFile(dir + "/host.out");
            // "done" only for a finished upgrade; a finished one whose read-back could not confirm it
            // (the fault fell after the last flash write: the reset, the read-back) has its own code
            const bool done = finished(dir);
            if (run.code == 0 || !done)
                EXPECT_EQ(run.code == 0, done) << "exit code " << run.code << "\n" << output;
            else
            {
                EXPECT_EQ(run.code, host::kExitNotVerified) << output;
                EXPECT_GT(call, lastFlashWrite) << "a fault before the last flash write left a finished upgrade\n"
                                                << output;
            }
            if (run.code != 0)
            {
                EXPECT_NE(output.find("\"status\": " + std::to_string(injected)), std::string::npos)
                    << "the injected status is not named\n"
                    << output;
            }

            // without the fault, a later run finishes
            nlohmann::json sensor = nlohmann::json::parse(ReadTextFile(dir + "/sim-sensor.json"), nullptr, false);
            ASSERT_TRUE(sensor.is_object());
            sensor.erase("faults");
            WriteTextFile(dir + "/sim-sensor.json", sensor.dump(2));
            const HostExit again = WaitForHost(StartHostUpgrade(QU_TOOL, dir, 0));
            ExpectRerunDone(again.code, ReadTextFile(dir + "/host.out"));
            EXPECT_TRUE(finished(dir));
            if (FailureParts() == before)
                ++survived;
        }
    EXPECT_EQ(survived, 2 * (calls - 1));
    ReportFigure("host sweep: calls swept", 2 * (calls - 1));
    ReportFigure("host sweep: faults survived", survived);
}
