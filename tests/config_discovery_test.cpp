// The search of the version directory for the configuration file that
// applies to the sensor's firmware, and what each outcome leaves for the host.
// OpenNI's existence probe is interposed by this program (it exports its own
// definition, which the loaded library binds to) so that a failing probe can
// be shown.
#include <XnOS.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "loaded_library.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "upgrade_fixture.h"
#include "upgrade_logs.h"

namespace
{
// The path whose existence probe fails, and with what; empty: none fails.
std::string failingProbePath;
// Differs from XN_STATUS_OS_INI_READ_FAILED, the other failure expected here, so a failed probe
// can't pass for a failed read of a key.
constexpr XnStatus PROBE_FAILURE = XN_STATUS_OS_FILE_OPEN_FAILED;
} // namespace

#if QU_TEST_INTERPOSITION
// Name, C linkage and signature must match OpenNI's, or the library would not bind to it. On the
// failing path it returns without writing *pbResult, as a probe that learned nothing.
extern "C" XnStatus xnOSDoesFileExist(const XnChar* cpFileName, XnBool* pbResult)
{
    // Looked up once, at the first call. The call has to go on through this pointer: calling
    // xnOSDoesFileExist by name here would enter this same function again.
    static const auto next =
        reinterpret_cast<XnStatus (*)(const XnChar*, XnBool*)>(NextDefinition("xnOSDoesFileExist"));
    // The null check comes before the comparison, since comparing a std::string with a null
    // pointer is undefined. The match is on the exact text, so a test must write the path as the
    // library builds it, with its "/./": "5.3/./Config.001", not "5.3/Config.001".
    if (!failingProbePath.empty() && cpFileName != nullptr && failingProbePath == cpFileName)
        return PROBE_FAILURE;
    return next(cpFileName, pbResult);
}
#endif

namespace
{
// Compared whole with the library's log lines, so the spelling here and in SUCCESS_LINE has to
// stay as the library writes it.
const std::string NOT_FOUND_LINE = "Config file was not located. Upgrade for this firmware version is not supported.";
const std::string SUCCESS_LINE = "Locating the upgrade configuration file succeded.";
const std::string READ_FAILED = StatusWithText(XN_STATUS_OS_INI_READ_FAILED);

// What a host can see after one search. The tables fill it by position, so the order of the fields
// is part of every row: {XN_STATUS_OK, "5.3/./Config.001", "5.3.45", 1, 1, 0} is a located,
// supported upgrade that is not up to date.
struct Outcome
{
    XnStatus status;
    std::string configPath;
    std::string target;
    int32_t located;
    int32_t supported;
    // Already 1 in a fresh load, before any search, so a 1 beside a failing status does not mean
    // that a file matched.
    int32_t upToDate;
};

// Searches once, then asks the five queries a host would ask. The texts are copied into strings,
// so an Outcome can be compared after later calls. The queries write log lines of their own, which
// SearchMessages takes off again.
Outcome Search(const LoadedLibrary& library)
{
    Outcome outcome;
    // Has to run before the queries below, which report what this search left behind.
    outcome.status = library->FindSuitableUpdateConfig();
    outcome.configPath = library->GetConfigPath();
    outcome.target = library->GetUpgradeTarget();
    outcome.located = library->IsSuitableConfigLocated();
    outcome.supported = library->IsSupported();
    outcome.upToDate = library->IsUpToDate();
    return outcome;
}

// Uses EXPECT throughout, so one run shows each field that differs and the caller's loop goes on
// to its next row.
void ExpectOutcome(const Outcome& actual, const Outcome& wanted)
{
    EXPECT_EQ(actual.status, wanted.status);
    // the tables name the path with '/'; the library writes the system's separator
    EXPECT_EQ(actual.configPath, Native(wanted.configPath));
    EXPECT_EQ(actual.target, wanted.target);
    EXPECT_EQ(actual.located, wanted.located);
    EXPECT_EQ(actual.supported, wanted.supported);
    EXPECT_EQ(actual.upToDate, wanted.upToDate);
}

// The messages of the search: from its first line up to the queries after it.
std::vector<std::string> SearchMessages()
{
    // Beginnings of the lines logged by the five queries that Search makes. A query added to
    // Search needs its line here too, or that line would be taken for the last message of the
    // search.
    static const char* const queries[] = {"Checking if config located result", "Checking if supported result",
                                          "Checking if up-to-date result", "Getting path to config file result",
                                          "Check target version result"};
    std::vector<std::string> messages = MessagesFrom(LogMessages(), "Locating the upgrade configuration file..");
    // rfind with position 0 can match only at the start, so this is a prefix test; the result that
    // follows the prefix may be anything.
    const auto isQuery = [](const std::string& message) {
        for (const char* query : queries)
            if (message.rfind(query, 0) == 0)
                return true;
        return false;
    };
    // Trims from the end only: a query line in the midst of the search stays in and makes a
    // comparison fail. The check for empty guards back().
    while (!messages.empty() && isQuery(messages.back()))
        messages.pop_back();
    return messages;
}
} // namespace

class ConfigDiscovery : public TempDirTest
{
protected:
    // The path is a global that outlives the test, so it is cleared here even when a test ended
    // early; otherwise the next test's probes could fail too.
    void TearDown() override
    {
        failingProbePath.clear();
        TempDirTest::TearDown();
    }
};

// The rule behind the rows: a file applies when min <= build <= max, or when build equals the
// target, and the first that applies ends the search. Build 20 with 10 to 30 and target 20 is in
// range, so it counts as an upgrade; with 30 to 40 and target 20 only the target matches, so it is
// up to date. A key that can't be read ends the search with that status, and the path still names
// the file at fault.
TEST_F(ConfigDiscovery, OutcomesOverSmallTrees)
{
    // The range 10 to 30 covers build 20, so the missing target key alone can make this row fail.
    const std::string versionsWithoutTarget = "[Versions]\nFWBuildMin=10\nFWBuildMax=30\n";
    const std::string versionsWithoutMin = "[Versions]\nFWBuildMax=30\nFWBuildTarget=45\n";
    const struct
    {
        const char* name;
        uint8_t major;
        uint8_t minor;
        // Bounds are compared as 32-bit unsigned numbers: a max of -1 reads as 4294967295 and
        // covers even build 65535, while a min of -1 lies above every build.
        uint16_t build;
        std::vector<std::pair<unsigned, std::string>> files; // number and text, in the version directory
        Outcome outcome;
        std::string lastLine;
        std::string neverProbed; // a file name that the search must not reach
    } cases[] = {
        {"no configuration file", 5, 3, 20, {}, {XN_STATUS_OK, "", "", 0, 0, 0}, NOT_FOUND_LINE, "Config.002"},
        {"a gap ends the search",
         5,
         3,
         20,
         {{1, VersionsSection(30, 40, 45)}, {3, VersionsSection(10, 30, 45)}},
         {XN_STATUS_OK, "", "", 0, 0, 0},
         NOT_FOUND_LINE,
         "Config.003"},
        {"build at the lower bound",
         5,
         3,
         20,
         {{1, VersionsSection(20, 30, 45)}},
         {XN_STATUS_OK, "5.3/./Config.001", "5.3.45", 1, 1, 0},
         SUCCESS_LINE,
         "Config.002"},
        {"build at the upper bound",
         5,
         3,
         20,
         {{1, VersionsSection(10, 20, 45)}},
         {XN_STATUS_OK, "5.3/./Config.001", "5.3.45", 1, 1, 0},
         SUCCESS_LINE,
         "Config.002"},
        {"in range and at the target is an upgrade",
         5,
         3,
         20,
         {{1, VersionsSection(10, 30, 20)}},
         {XN_STATUS_OK, "5.3/./Config.001", "5.3.20", 1, 1, 0},
         SUCCESS_LINE,
         ""},
        {"out of range and at the target is up to date",
         5,
         3,
         20,
         {{1, VersionsSection(30, 40, 20)}},
         {XN_STATUS_OK, "5.3/./Config.001", "5.3.20", 1, 1, 1},
         SUCCESS_LINE,
         "Config.002"},
        {"min above max matches only the target",
         5,
         3,
         20,
         {{1, VersionsSection(30, 10, 45)}, {2, VersionsSection(30, 10, 20)}},
         {XN_STATUS_OK, "5.3/./Config.002", "5.3.20", 1, 1, 1},
         SUCCESS_LINE,
         "Config.003"},
        {"two matching files: the lower wins",
         5,
         3,
         20,
         {{1, VersionsSection(10, 30, 45)}, {2, VersionsSection(10, 30, 50)}},
         {XN_STATUS_OK, "5.3/./Config.001", "5.3.45", 1, 1, 0},
         SUCCESS_LINE,
         "Config.002"},
        {"missing FWBuildTarget fails although the range matches",
         5,
         3,
         20,
         {{1, versionsWithoutTarget}, {2, VersionsSection(10, 30, 45)}},
         {XN_STATUS_OS_INI_READ_FAILED, "5.3/./Config.001", "", 0, 0, 1},
         "Reading from config file FWBuildTarget result : " + std::to_string(XN_STATUS_OS_INI_READ_FAILED) + " : " +
             xnGetStatusString(XN_STATUS_OS_INI_READ_FAILED),
         "Config.002"},
        {"missing FWBuildMax fails",
         5,
         3,
         20,
         {{1, "[Versions]\nFWBuildMin=10\nFWBuildTarget=45\n"}, {2, VersionsSection(10, 30, 45)}},
         {XN_STATUS_OS_INI_READ_FAILED, "5.3/./Config.001", "", 0, 0, 1},
         "Reading from config file FWBuildMax result : " + std::to_string(XN_STATUS_OS_INI_READ_FAILED) + " : " +
             xnGetStatusString(XN_STATUS_OS_INI_READ_FAILED),
         "Config.002"},
        {"missing FWBuildMin fails",
         5,
         3,
         20,
         {{1, VersionsSection(30, 40, 45)}, {2, versionsWithoutMin}},
         {XN_STATUS_OS_INI_READ_FAILED, "5.3/./Config.002", "", 0, 0, 1},
         "Reading from config file FWBuildMin result : " + std::to_string(XN_STATUS_OS_INI_READ_FAILED) + " : " +
             xnGetStatusString(XN_STATUS_OS_INI_READ_FAILED),
         "Config.003"},
        {"directory of a two-digit major",
         10,
         0,
         20,
         {{1, VersionsSection(10, 30, 45)}},
         {XN_STATUS_OK, "10.0/./Config.001", "10.0.45", 1, 1, 0},
         SUCCESS_LINE,
         ""},
        {"bounds are unsigned: a max of -1 covers every build",
         5,
         3,
         20,
         {{1, "[Versions]\nFWBuildMin=0\nFWBuildMax=-1\nFWBuildTarget=45\n"}},
         {XN_STATUS_OK, "5.3/./Config.001", "5.3.45", 1, 1, 0},
         SUCCESS_LINE,
         ""},
        {"bounds are unsigned: a min of -1 is above every build",
         5,
         3,
         20,
         {{1, "[Versions]\nFWBuildMin=-1\nFWBuildMax=30\nFWBuildTarget=45\n"}},
         {XN_STATUS_OK, "", "", 0, 0, 0},
         NOT_FOUND_LINE,
         ""},
        {"build 65535 is unsigned",
         5,
         3,
         65535,
         {{1, VersionsSection(65535, 65535, 65535)}},
         {XN_STATUS_OK, "5.3/./Config.001", "5.3.65535", 1, 1, 0},
         SUCCESS_LINE,
         ""},
    };
    // Each row gets a new tree, a new log and a new load of the library, because the flags of one
    // search last into the next within a load.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Removing ULog keeps the messages of earlier rows out of SearchMessages. The error_code
        // overload reports a failure without throwing.
        for (const char* path : {"ULog", "5.3", "10.0"})
            std::filesystem::remove_all(path, ignored);
        const std::string dir = std::to_string(c.major) + "." + std::to_string(c.minor);
        // Made even for a row without files, so that the first row searches a directory that
        // exists but holds no configuration.
        MakeDirs(dir);
        for (const auto& [k, text] : c.files)
            WriteConfigFile(dir, k, text);

        LoadedLibrary library;
        StartSession(library, SensorAt(c.major, c.minor, c.build));
        ExpectOutcome(Search(library), c.outcome);

        const std::vector<std::string> messages = SearchMessages();
        // An ASSERT, since back() on an empty vector is undefined.
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), c.lastLine);
        for (const std::string& message : messages)
        {
            // Each probe logs the file's name, so a name absent from all messages was not probed.
            // In the gap row Config.003 would match build 20, but the missing Config.002 ends the
            // search first. An empty name skips the check; find("") would match every message.
            if (!c.neverProbed.empty())
            {
                EXPECT_EQ(message.find(c.neverProbed), std::string::npos) << message;
            }
        }
    }
}

TEST_F(ConfigDiscovery, FailingExistenceProbeEndsTheSearch)
{
    // Without interposition failingProbePath has no effect: the search would go on to Config.002
    // and succeed.
    SKIP_WITHOUT_INTERPOSITION();
    const std::string failed =
        " exists 0 : status: " + std::to_string(PROBE_FAILURE) + " : " + xnGetStatusString(PROBE_FAILURE);
    const struct
    {
        const char* name;
        std::string failingPath;
    } cases[] = {
        {"the first file's probe", "5.3/./Config.001"},
        {"the probe after a file that does not apply", "5.3/./Config.002"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("ULog");
        // Build 20 is outside 30 to 40 but inside the second file's 10 to 25, so without the
        // failing probe the search would end at Config.002 with success. Nothing but the probe can
        // cause the failure expected below.
        WriteConfigFile("5.3", 1, VersionsSection(30, 40, 45));
        WriteConfigFile("5.3", 2, VersionsSection(10, 25, 45));
        LoadedLibrary library;
        StartSession(library, SensorAt(5, 3, 20));
        // Set only once the session has started and cleared straight after the search, so that
        // just the search meets the failure.
        failingProbePath = c.failingPath;
        // the host's flags stay as they were: a fresh load's
        ExpectOutcome(Search(library), {PROBE_FAILURE, c.failingPath, "", 0, 0, 1});
        failingProbePath.clear();
        const std::vector<std::string> messages = SearchMessages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "Checking if file " + c.failingPath + failed);
    }
}

// Pins the whole log of a search, in order. All three keys of the first file are read before it is
// passed over, although its min of 30 already excludes build 20.
TEST_F(ConfigDiscovery, SearchLogOfASecondFileThatApplies)
{
    WriteConfigFile("5.3", 1, VersionsSection(30, 40, 45));
    WriteConfigFile("5.3", 2, VersionsSection(10, 25, 45));
    LoadedLibrary library;
    StartSession(library, SensorAt(5, 3, 20));
    ExpectOutcome(Search(library), {XN_STATUS_OK, "5.3/./Config.002", "5.3.45", 1, 1, 0});

    const std::string ok = xnGetStatusString(XN_STATUS_OK);
    const std::string read = " : 0 : " + ok;
    // Compares the full vector, so a line added, lost or moved fails the test.
    EXPECT_EQ(SearchMessages(), (std::vector<std::string>{
                                    "Locating the upgrade configuration file..",
                                    "Checking if file " + Native("5.3/./Config.001") + " exists 1 : status: 0 : " + ok,
                                    "Reading from config file FWBuildMin result" + read,
                                    "Reading from config file FWBuildMax result" + read,
                                    "Reading from config file FWBuildTarget result" + read,
                                    "This file does not configure upgrade to this firmware version. Go to next file ..",
                                    "Checking if file " + Native("5.3/./Config.002") + " exists 1 : status: 0 : " + ok,
                                    "Reading from config file FWBuildMin result" + read,
                                    "Reading from config file FWBuildMax result" + read,
                                    "Reading from config file FWBuildTarget result" + read,
                                    "This file configures upgrade to this firmware version.",
                                    "Target version is 5.3.45",
                                    SUCCESS_LINE,
                                }));
}

TEST_F(ConfigDiscovery, UpToDateAndNotFoundLogs)
{
    // Build 20 is below the range 30 to 40 but equals the target, which is the up-to-date case.
    WriteConfigFile("5.3", 1, VersionsSection(30, 40, 20));
    LoadedLibrary library;
    StartSession(library, SensorAt(5, 3, 20));
    ASSERT_EQ(library->FindSuitableUpdateConfig(), XN_STATUS_OK);
    const std::vector<std::string> upToDate = SearchMessages();
    // Guards end() - 3 below, which would be undefined on a shorter vector.
    ASSERT_GE(upToDate.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(upToDate.end() - 3, upToDate.end()),
              (std::vector<std::string>{"This file configures upgrade to this firmware version, but firmware version "
                                        "is already up-to-date.",
                                        "Target and current version is 5.3.20", SUCCESS_LINE}));

    // The same load searches again with its only file gone, so any flag or path left over from the
    // first search would show.
    std::filesystem::remove("5.3/Config.001");
    ASSERT_EQ(library->FindSuitableUpdateConfig(), XN_STATUS_OK);
    // The log now holds two searches, so the whole of it is read and only its last three lines,
    // the complete second search, are compared.
    const std::vector<std::string> all = LogMessages();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"Locating the upgrade configuration file..",
                                        "Checking if file " + Native("5.3/./Config.001") +
                                            " exists 0 : status: 0 : " + std::string(xnGetStatusString(XN_STATUS_OK)),
                                        NOT_FOUND_LINE}));
    EXPECT_EQ(library->IsUpToDate(), 0) << "not found clears the up-to-date flag";
    EXPECT_STREQ(library->GetConfigPath(), "");
}

// All searches share one load, since the point is what a later search keeps from an earlier one.
TEST_F(ConfigDiscovery, FailureKeepsEarlierFlagsAndRepeatsTheSame)
{
    WriteConfigFile("5.3", 1, VersionsSection(30, 40, 20));
    LoadedLibrary library;
    StartSession(library, SensorAt(5, 3, 20));
    const Outcome upToDate = {XN_STATUS_OK, "5.3/./Config.001", "5.3.20", 1, 1, 1};
    ExpectOutcome(Search(library), upToDate);
    // The second, equal outcome shows that a search does not depend on what the one before it
    // left.
    ExpectOutcome(Search(library), upToDate);

    // Min and max can still be read, so the failure comes at the missing target, the last key.
    // Supported stays 1 from the earlier success, where the same failure in a fresh load leaves 0.
    WriteConfigFile("5.3", 1, "[Versions]\nFWBuildMin=30\nFWBuildMax=40\n");
    // a failing read clears the target and the located flag only
    ExpectOutcome(Search(library), {XN_STATUS_OS_INI_READ_FAILED, "5.3/./Config.001", "", 0, 1, 1});
}
