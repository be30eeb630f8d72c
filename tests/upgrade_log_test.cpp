// The upgrade log: line format, banner, file naming and reopening.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "loaded_library.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "upgrade_logs.h"

namespace
{
// Checks the log that InitLogger opens and the exported calls write to, by loading the library,
// making calls and reading back the files under ULog. Log names and time stamps resolve to one
// second, so tests that depend on them read the clock around a call or wait for a new second
// first. The helpers build the expected names, stamps and banner without the library's help. The
// cases go from line format and serial text through reopening and failed opens to what may stand
// at the log path.
const char* const STARS = "**********************";

// The six messages one InitLogger call writes. The serial line is the fifth, so tests reach it at
// index 4, and the line of a following call comes seventh.
std::vector<std::string> Banner(const std::string& serialLine)
{
    return {STARS, STARS, "Logger initialized.", STARS, serialLine, STARS};
}

std::vector<std::string> Messages(const std::vector<LogLine>& lines)
{
    std::vector<std::string> messages;
    for (const LogLine& line : lines)
        messages.push_back(line.message);
    return messages;
}

// The log file name for a moment, as the library forms it.
std::string LogNameAt(time_t moment)
{
    // On 7 March 2025 at 14:05:09 this gives ULog/quarvel_log_Fri_Mar_07_25_14_05_09.log. Two
    // moments within one second give the same name, which the reopening tests rely on.
    const std::tm local = LocalTime(moment);
    char text[64];
    strftime(text, sizeof(text), "ULog/quarvel_log_%a_%b_%d_%y_%H_%M_%S.log", &local);
    return text;
}

// The date and time fields of a line written at a moment, as the Windows
// runtime's _strdate and _strtime give them.
std::string StampAt(time_t moment)
{
    // Date and time are joined with one blank, as in 03/07/25 14:05:09, so a caller must join the
    // two fields of a log line the same way before comparing.
    const std::tm local = LocalTime(moment);
    char text[32];
    strftime(text, sizeof(text), "%m/%d/%y %H:%M:%S", &local);
    return text;
}

// Plants something at the log paths of this second and the next few, so
// that an InitLogger made now meets it.
void PlantAtLogPaths(const std::function<void(const std::string&)>& plant)
{
    // Covers six names, this second and the next five, because the library reads the clock itself
    // a little later. The call under test must come before they run out, or it meets a free name.
    const time_t now = time(nullptr);
    for (time_t second = now; second <= now + 5; ++second)
        plant(LogNameAt(second));
}

// Waits until the wall clock has just entered a new second, so that the
// calls that follow fall within one second.
void WaitForFreshSecond()
{
    // Polls every 5 ms, so it can take about a second. A log opened before the wait also gets a
    // different name from one opened after it.
    const time_t start = time(nullptr);
    while (time(nullptr) == start)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
} // namespace

class UpgradeLog : public TempDirTest
{
};

TEST_F(UpgradeLog, LinesHaveSixFields)
{
    LoadedLibrary library;
    const time_t before = time(nullptr);
    library->InitLogger("SN-42");
    library->IsConnected();
    const time_t after = time(nullptr);
    const std::vector<LogLine> lines = ReadLogLines(UpgradeLogFiles().at(0));
    ASSERT_EQ(lines.size(), 7u);
    // the date and the time of one moment of the local clock while the lines
    // were written: month before day, a year of two digits, a 24-hour clock
    std::set<std::string> moments;
    // Both ends are included because the second may turn while the lines are being written; a
    // stamp then has to match one of the seconds in the span.
    for (time_t moment = before; moment <= after; ++moment)
        moments.insert(StampAt(moment));
    for (const LogLine& line : lines)
    {
        SCOPED_TRACE(line.message);
        EXPECT_EQ(line.category, "msg");
        const std::string stamp = line.date + " " + line.time;
        EXPECT_EQ(moments.count(stamp), 1u) << stamp << " is not mm/dd/yy hh:mm:ss of the local clock between "
                                            << StampAt(before) << " and " << StampAt(after);
        EXPECT_EQ(line.sourceFile.find('/'), std::string::npos) << "source file not reduced to its name";
        EXPECT_NE(line.sourceFile.find(".cpp"), std::string::npos);
        EXPECT_GT(std::stoi(line.sourceLine), 0);
    }
    EXPECT_EQ(lines.back().sourceFile, "state_queries.cpp");
    EXPECT_EQ(lines.back().message, "Checking if connected result : 0");
}

TEST_F(UpgradeLog, BannerShowsTheSerialOrUnknown)
{
    std::string controls;
    // Gathers the characters 1 to 31, and 127 is added below, which makes 32. Zero is left out
    // because it would end the C string.
    for (char c = 1; c < 0x20; ++c)
        controls += c;
    controls += '\x7F';
    const std::string allControls = "<" + controls + ">";
    const std::string allShown = "*Serial num: <" + std::string(controls.size(), '?') + ">*";
    // The row of control characters borrows its pointers from the strings above, which must
    // outlive the table. A null serial reads as unknown, while an empty one stays empty, and
    // blanks are not trimmed.
    const struct
    {
        const char* serial;
        const char* line;
    } cases[] = {
        {"A1B2C3", "*Serial num: A1B2C3*"},
        {nullptr, "*Serial num: unknown**"},
        {"", "*Serial num: *"},
        {" with  blanks ", "*Serial num:  with  blanks *"},
        // control characters stand as '?'; bytes of 128 and above are kept
        {allControls.c_str(), allShown.c_str()},
        {"caf\xC3\xA9\x80\xFF", "*Serial num: caf\xC3\xA9\x80\xFF*"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        LoadedLibrary library;
        library->InitLogger(c.serial);
        EXPECT_EQ(Messages(ReadLogLines(UpgradeLogFiles().at(0))), Banner(c.line));
        // Unloading closes the log before its directory is removed. Without the removal the next
        // case could read this file instead of its own, or append to it within the same second.
        library.Unload();
        std::filesystem::remove_all("ULog");
    }
}

TEST_F(UpgradeLog, SerialCannotForgeALineOrAField)
{
    LoadedLibrary library;
    library->InitLogger("SN\n\tmsg\t01/01/01\t00:00:00\tx.cpp\t1\tforged\r\nend\t");
    const std::string text = ReadTextFile(UpgradeLogFiles().at(0));
    const std::string lineEnd = kTextLineEnd;
    // Splits the raw text by hand so that stray separators show up as they are. After the loop,
    // start lies just behind the last line end and equals the file's size when no partial line
    // follows.
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = text.find(lineEnd, start)) != std::string::npos;
         start = end + lineEnd.size())
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the log ends in a partial line";
    ASSERT_EQ(lines.size(), 6u) << text;
    for (const std::string& line : lines)
    {
        SCOPED_TRACE(line);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 5) << "not six fields";
        EXPECT_EQ(line.find('\r'), std::string::npos);
    }
    EXPECT_EQ(ReadLogLines(UpgradeLogFiles().at(0)).at(4).message,
              "*Serial num: SN??msg?01/01/01?00:00:00?x.cpp?1?forged??end?*");
}

TEST_F(UpgradeLog, LongMessageIsCutTo1023Characters)
{
    // the banner's serial line is "*Serial num: " (13), the serial and "*"
    const size_t frame = 14;
    // The lengths surround the limit: 1022 and 1023 stay whole, and 1024 loses one character. For
    // 1024 the serial has 1010 characters, since 13 + 1010 + 1 is 1024, and the cut takes the
    // closing star.
    for (const size_t length : {size_t{1022}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{2000}})
    {
        SCOPED_TRACE("a message of " + std::to_string(length) + " characters");
        const std::string serial(length - frame, 's');
        LoadedLibrary library;
        library->InitLogger(serial.c_str());
        const std::vector<LogLine> lines = ReadLogLines(UpgradeLogFiles().at(0));
        ASSERT_EQ(lines.size(), 6u);
        const std::string whole = "*Serial num: " + serial + "*";
        ASSERT_EQ(whole.size(), length);
        EXPECT_EQ(lines[4].message, whole.substr(0, 1023));
        EXPECT_EQ(lines[5].message, STARS) << "the line after the cut one is whole";
        library.Unload();
        std::filesystem::remove_all("ULog");
    }
}

TEST_F(UpgradeLog, FileIsNamedAfterTheLocalTimeAndDirectoryIsCreated)
{
    ASSERT_FALSE(PathExists("ULog"));
    LoadedLibrary library;
    const time_t before = time(nullptr);
    library->InitLogger(nullptr);
    const time_t after = time(nullptr);
    const std::vector<std::string> files = UpgradeLogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0] == LogNameAt(before) || files[0] == LogNameAt(after)) << files[0];
}

// The log is created as fopen's "a+" creates a file: 0666, less what the
// umask takes away.
TEST_F(UpgradeLog, FileIsCreatedWithWhatTheUmaskLeavesOf0666)
{
    if (!kHasFileModes)
        GTEST_SKIP() << "no file modes here";
    for (const unsigned mask : {002u, 022u, 077u})
    {
        SCOPED_TRACE("umask 0" + std::to_string(mask / 8) + std::to_string(mask % 8));
        std::filesystem::remove_all("ULog");
        // Made before the mask is set, so that the mask under test acts on the log file and not on
        // its directory.
        MakeDirs("ULog");
        const unsigned before = SetUmask(mask);
        {
            LoadedLibrary library;
            library->InitLogger(nullptr);
        }
        // The umask belongs to the whole process, so it is put back before the checks, which may
        // leave the test early.
        SetUmask(before);
        const std::vector<std::string> files = UpgradeLogFiles();
        ASSERT_EQ(files.size(), 1u);
        // Mask 022 leaves 0644, for example, and 077 leaves 0600.
        EXPECT_EQ(FilePermissions(files[0]), 0666u & ~mask);
    }
}

TEST_F(UpgradeLog, ExistingDirectoryAndFileAreKept)
{
    MakeDirs("ULog");
    WriteTextFile("ULog/other.txt", "kept\n");
    LoadedLibrary library;
    library->InitLogger(nullptr);
    EXPECT_EQ(ReadTextFile("ULog/other.txt"), "kept\n");
}

TEST_F(UpgradeLog, SecondInitLoggerInTheSameSecondAppendsToTheSameFile)
{
    LoadedLibrary library;
    // Starting on a fresh second leaves nearly all of it for the two calls. If the clock still
    // turns, the banners may lie in two files, so that attempt is thrown away and repeated, with
    // three attempts in all.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        WaitForFreshSecond();
        const time_t second = time(nullptr);
        library->InitLogger("first");
        library->InitLogger("second");
        if (time(nullptr) != second)
        {
            std::filesystem::remove_all("ULog");
            continue; // the second turned between the calls: try again
        }
        ASSERT_EQ(UpgradeLogFiles().size(), 1u);
        std::vector<std::string> wanted = Banner("*Serial num: first*");
        const std::vector<std::string> again = Banner("*Serial num: second*");
        wanted.insert(wanted.end(), again.begin(), again.end());
        EXPECT_EQ(Messages(ReadLogLines(UpgradeLogFiles()[0])), wanted);
        return;
    }
    FAIL() << "could not make two calls within one second";
}

TEST_F(UpgradeLog, InitLoggerInALaterSecondStartsANewFile)
{
    LoadedLibrary library;
    library->InitLogger("first");
    const std::string first = UpgradeLogFiles().at(0);
    // Without a new second the same name would come up again, and the second banner would go into
    // the first file.
    WaitForFreshSecond();
    library->InitLogger("second");
    library->IsConnected();
    const std::vector<std::string> files = UpgradeLogFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(Messages(ReadLogLines(first)), Banner("*Serial num: first*"));
    const std::string second = files[0] == first ? files[1] : files[0];
    EXPECT_EQ(Messages(ReadLogLines(second)).back(), "Checking if connected result : 0");
}

TEST_F(UpgradeLog, ASecondInitLoggerClosesTheFileItReplaces)
{
    LoadedLibrary library;
    library->InitLogger("first");
    const std::string first = UpgradeLogFiles().at(0);
    WaitForFreshSecond();
    library->InitLogger("second");
    const std::vector<std::string> files = UpgradeLogFiles();
    ASSERT_EQ(files.size(), 2u);
    for (const std::string& file : files)
        EXPECT_EQ(FileHeldOpen(file), file != first)
            << (file == first ? "the replaced log stayed open" : "no log is open");
}

TEST_F(UpgradeLog, AFailedOpenLeavesNoLogAlsoWhenOneWasOpen)
{
    LoadedLibrary library;
    library->InitLogger("first");
    const std::string first = UpgradeLogFiles().at(0);
    // The wait also keeps the first log's name out of those planted next, which start at the
    // current second.
    WaitForFreshSecond();
    // ULog stands; the file of this second can't be opened
    PlantAtLogPaths([](const std::string& path) { MakeDirs(path); });
    library->InitLogger("second");
    // Neither the second banner nor this call's line may reach the first log. Once the new open
    // has failed, calls go unlogged but still return their result.
    EXPECT_EQ(library->IsConnected(), 0);
    EXPECT_EQ(Messages(ReadLogLines(first)), Banner("*Serial num: first*")) << "the replaced log got more lines";
    for (const std::string& path : UpgradeLogFiles())
        EXPECT_EQ(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)), path == first) << path;
}

TEST_F(UpgradeLog, FailedDirectoryCreationKeepsTheOpenLog)
{
    LoadedLibrary library;
    library->InitLogger("first");
    const std::string name = UpgradeLogFiles().at(0).substr(std::string("ULog/").size());
    // the open log's directory moves away, and a file takes its name
    ASSERT_EQ(rename("ULog", "ULog.old"), 0);
    WriteTextFile("ULog", "a file where the directory should be");
    // Here the directory can't be created and the open log stays in use, unlike the test above,
    // where opening the file fails and leaves no log. The stream still refers to the moved file,
    // so the second banner and the next line land in ULog.old.
    library->InitLogger("second");
    library->IsConnected();
    std::vector<std::string> wanted = Banner("*Serial num: first*");
    const std::vector<std::string> again = Banner("*Serial num: second*");
    wanted.insert(wanted.end(), again.begin(), again.end());
    wanted.push_back("Checking if connected result : 0");
    EXPECT_EQ(Messages(ReadLogLines("ULog.old/" + name)), wanted);
    EXPECT_EQ(ReadTextFile("ULog"), "a file where the directory should be");
}

TEST_F(UpgradeLog, LinesAfterShutdownLoggerStillReachTheLog)
{
    LoadedLibrary library;
    library->InitLogger(nullptr);
    library->ShutdownLogger();
    library->IsSupported();
    const std::vector<std::string> messages = LogMessages();
    // Guards the index arithmetic below, which would wrap around on a list of fewer than three
    // messages.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[messages.size() - 3], "Closing XN log..");
    EXPECT_EQ(messages[messages.size() - 2].rfind("XN Log close result: ", 0), 0u);
    EXPECT_EQ(messages.back(), "Checking if supported result : 0");
}

TEST_F(UpgradeLog, UnwritableLogDirectoryLeavesNoLogAndTheCallsWork)
{
    WriteTextFile("ULog", "a file where the directory should be");
    LoadedLibrary library;
    library->InitLogger(nullptr);
    EXPECT_EQ(library->IsUpToDate(), 1);
    EXPECT_EQ(ReadTextFile("ULog"), "a file where the directory should be");
}

TEST_F(UpgradeLog, OnlyARegularFileAtTheLogPathIsWritten)
{
    const std::string outside = Dir() + "/outside.txt";
    const std::string nowhere = Dir() + "/nowhere.txt";
    std::vector<int> readers;
    // One kind of obstacle. The plant function puts it at a given log path, and check looks
    // afterwards for damage particular to it; the loop itself checks what holds for all kinds,
    // that no regular file appears.
    struct Row
    {
        std::string name;
        std::function<void(const std::string&)> plant;
        std::function<void()> check;
        bool plants = true; // a FIFO or a link
    };
    const std::vector<Row> rows = PlantableRows<Row>({
        {"a link to a file outside", [&](const std::string& path) { ASSERT_TRUE(MakeSymlink(outside, path)); },
         [&] { EXPECT_EQ(ReadTextFile(outside), "kept\n") << "the link's target was written"; }},
        {"a link that leads nowhere", [&](const std::string& path) { ASSERT_TRUE(MakeSymlink(nowhere, path)); },
         [&] { EXPECT_FALSE(PathExists(nowhere)) << "the link's target was created"; }},
        // with a reader a FIFO takes lines at once; without one, opening it to write waits
        {"a FIFO with a reader",
         [&](const std::string& path) {
             ASSERT_TRUE(MakeFifo(path));
             readers.push_back(OpenFifoReader(path));
             ASSERT_GE(readers.back(), 0);
         },
         [&] {
             for (const int reader : readers)
                 EXPECT_TRUE(FifoGotNothing(reader)) << "lines went into the FIFO";
         }},
        {"a FIFO without a reader", [](const std::string& path) { ASSERT_TRUE(MakeFifo(path)); }, [] {}},
        {"a directory", [](const std::string& path) { MakeDirs(path); }, [] {}, false},
    });
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Each row starts from the same state: the outside file rewritten, ULog empty and the
        // readers of an earlier row forgotten. ULog has to exist before planting, since the
        // obstacles go inside it.
        WriteTextFile(outside, "kept\n");
        std::filesystem::remove_all("ULog");
        MakeDirs("ULog");
        readers.clear();
        PlantAtLogPaths(row.plant);
        ArmHangGuard(30); // a wait on the FIFO ends the test program instead of hanging it
        {
            // The library is unloaded at the end of this block, still under the guard, so the
            // checks see the state left after its log handling has ended.
            LoadedLibrary library;
            library->InitLogger("SN-42");
            EXPECT_EQ(library->IsConnected(), 0);
        }
        ArmHangGuard(0);
        // symlink_status judges the link itself. Following it would report the outside file as a
        // regular one and fail the test wrongly.
        for (const std::string& path : UpgradeLogFiles())
            EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)))
                << "a log was written at " << path;
        row.check();
    }
}

TEST_F(UpgradeLog, ULogMayBeALinkToADirectory)
{
    if (!kCanPlantFifosAndLinks)
        GTEST_SKIP() << "no symbolic link can be planted here";
    MakeDirs("elsewhere/logs");
    // A link is accepted for the directory, though not for the log file in it. The log is read
    // back through the real directory, which shows that the lines went through the link.
    ASSERT_TRUE(MakeSymlink("elsewhere/logs", "ULog"));
    LoadedLibrary library;
    library->InitLogger("SN-42");
    library->IsConnected();
    const std::vector<std::string> files = ListDir("elsewhere/logs");
    ASSERT_EQ(files.size(), 1u);
    std::vector<std::string> wanted = Banner("*Serial num: SN-42*");
    wanted.push_back("Checking if connected result : 0");
    EXPECT_EQ(Messages(ReadLogLines("elsewhere/logs/" + files[0])), wanted);
}
