// The number syntax of configured offsets, the names of the configuration
// tree, the reads that would copy a text too long for OpenNI's INI reader,
// the file changed while an operation reads it, and the end of the
// numbering. OpenNI's file probe and integer reader are interposed here: the
// library's objects are linked into this program, so they call these
// definitions, which hand on to OpenNI unless a test makes every
// configuration file exist, or changes the file just before OpenNI reads it.
#include <XnOS.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#if QU_TEST_INTERPOSITION
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif
#if !defined(_WIN32)
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_files.h"
#include "control/upgrade_state.h"
#include "quarvel_upgrade.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace
{
constexpr XnUInt32 UNTOUCHED = 0xDEADBEEF;
// Beyond the last number a search that started over would go on for ever.
constexpr size_t PROBE_LIMIT = 70000;

struct ConfigHooks
{
    bool everyFileExists = false; // with version keys that never match
    std::vector<std::string> probed;
    // run once, as the next integer read is handed to OpenNI
    std::function<void()> beforeIntRead;
} hooks;

} // namespace

#if QU_TEST_INTERPOSITION
template <typename Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(NextDefinition(name));
}

extern "C" XnStatus xnOSDoesFileExist(const XnChar* cpFileName, XnBool* pbResult)
{
    static const auto next = Next<XnStatus (*)(const XnChar*, XnBool*)>("xnOSDoesFileExist");
    if (!hooks.everyFileExists)
        return next(cpFileName, pbResult);
    hooks.probed.push_back(cpFileName);
    *pbResult = hooks.probed.size() < PROBE_LIMIT ? TRUE : FALSE;
    return XN_STATUS_OK;
}

extern "C" XnStatus xnOSReadIntFromINI(const XnChar* cpINIFile, const XnChar* cpSection, const XnChar* cpKey,
                                       XnUInt32* nDest)
{
    static const auto next =
        Next<XnStatus (*)(const XnChar*, const XnChar*, const XnChar*, XnUInt32*)>("xnOSReadIntFromINI");
    if (hooks.beforeIntRead)
    {
        const auto change = std::move(hooks.beforeIntRead);
        hooks.beforeIntRead = nullptr;
        change();
    }
    if (!hooks.everyFileExists)
        return next(cpINIFile, cpSection, cpKey, nDest);
    // an empty range and another target: no file applies
    *nDest = strcmp(cpKey, "FWBuildMin") == 0 ? 30 : strcmp(cpKey, "FWBuildMax") == 0 ? 10 : 45;
    return XN_STATUS_OK;
}
#endif

TEST(ConfigNumber, AcceptsDecimalAndLowercaseHexOnly)
{
    const struct
    {
        std::string text;
        bool accepted;
        XnUInt32 value;
    } cases[] = {
        {"0", true, 0},
        {"255", true, 255},
        {"010", true, 10},
        {"0x1F", true, 31},
        {"0x1f", true, 31},
        {"0xAbCdEf", true, 0xABCDEF},
        {"", true, 0},
        {"0x", true, 0},
        {"4294967295", true, 0xFFFFFFFF},
        {"0xFFFFFFFF", true, 0xFFFFFFFF},
        {"0000000000000000000004294967295", true, 0xFFFFFFFF},
        {"0x00000000000000000000ffffffff", true, 0xFFFFFFFF},
        // beyond 32 bits
        {"4294967296", false, UNTOUCHED},
        {"0x123456789", false, UNTOUCHED},
        {"0x100000000", false, UNTOUCHED},
        {"99999999999999999999999", false, UNTOUCHED},
        {"0x10000000000000000", false, UNTOUCHED},
        // prefix
        {"0X1F", false, UNTOUCHED},
        {"0X", false, UNTOUCHED},
        {"0x0x1", false, UNTOUCHED},
        {"x1", false, UNTOUCHED},
        {"0b1", false, UNTOUCHED},
        // signs and spaces
        {"-1", false, UNTOUCHED},
        {"+1", false, UNTOUCHED},
        {"0x-1", false, UNTOUCHED},
        {" 12", false, UNTOUCHED},
        {"12 ", false, UNTOUCHED},
        {"1 2", false, UNTOUCHED},
        {"0x 1", false, UNTOUCHED},
        {"12\t", false, UNTOUCHED},
        // stray letters and other characters
        {"1F", false, UNTOUCHED},
        {"12a", false, UNTOUCHED},
        {"1e3", false, UNTOUCHED},
        {"1.5", false, UNTOUCHED},
        {"0xg", false, UNTOUCHED},
        {"0x1G", false, UNTOUCHED},
        {"0x1fz", false, UNTOUCHED},
        // bytes of 128 and above
        {"\x80", false, UNTOUCHED},
        {"1\xff", false, UNTOUCHED},
        {"0x\xc3\xa9", false, UNTOUCHED},
        {"\xd9\xa3", false, UNTOUCHED},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("text \"" + c.text + "\"");
        XnUInt32 value = UNTOUCHED;
        EXPECT_EQ(ParseConfigNumber(c.text.c_str(), value), c.accepted);
        EXPECT_EQ(value, c.value);
    }
}

TEST(ConfigNames, ConfigurationPaths)
{
    char text[256];
    FormatConfigPath(text, sizeof(text), "10.0", 1);
    EXPECT_EQ(text, Native("10.0/./Config.001"));
    FormatConfigPath(text, sizeof(text), "5.3", 1000);
    EXPECT_EQ(text, Native("5.3/./Config.1000")) << "four digits, none cut off";
    FormatConfigPath(text, sizeof(text), "255.255", 65535);
    EXPECT_EQ(text, Native("255.255/./Config.65535")) << "the longest configuration path";
}

class ConfigReads : public TempDirTest
{
};

// Each row reads FWBuildMin of [Versions]: refused exactly where OpenNI's
// Linux reader would copy a text of 256 characters or more on its way to
// that value. A read that is let through is then made with OpenNI's own
// readers, where a sanitizer sees any write past their buffers.
TEST_F(ConfigReads, RefusedWhereTheReaderCopiesALongText)
{
    const auto n = [](size_t count, char c) { return std::string(count, c); };
    const std::string versions = "[Versions]\n";
    const std::string key = "FWBuildMin=";
    const std::string shortLines = [] {
        std::string text;
        for (int i = 0; i < 2100; ++i)
            text += "x=1\n";
        return text;
    }();
    const struct
    {
        const char* name;
        std::string text;
        XnUInt32 line; // of the refused text; 0: the read may be made
    } cases[] = {
        {"empty file", "", 0},
        {"no such section", "[Other]\nFWBuildMin=1\n", 0},
        // the value read
        {"value of 255", versions + key + n(255, '7') + "\n", 0},
        {"value of 256", versions + key + n(256, '7') + "\n", 2},
        {"value of 256 without a line end", versions + key + n(256, '7'), 2},
        {"value of 100000", versions + key + n(100000, '7') + "\n", 2},
        {"a value keeps every '=' after the first", versions + key + n(256, '=') + "\n", 2},
        {"blanks after '=' are part of the value", versions + key + " " + n(255, '7') + "\n", 2},
        {"the first of a repeated key is read", versions + key + "1\n" + key + n(300, '7') + "\n", 0},
        // keys of the section read, up to the one read
        {"key of 255", versions + n(255, 'k') + "=1\n" + key + "1\n", 0},
        {"key of 256 before the key read", versions + n(256, 'k') + "=1\n" + key + "1\n", 2},
        {"key of 256 after the key read", versions + key + "1\n" + n(256, 'k') + "=1\n", 0},
        {"a line without '=' is a key", versions + n(256, 'k') + "\n" + key + "1\n", 2},
        {"leading blanks are not part of a key", versions + " \t " + n(255, 'k') + "=1\n" + key + "1\n", 0},
        {"the value of another key", versions + "Note=" + n(300, 'v') + "\n" + key + "1\n", 0},
        {"an empty key's value", versions + "=" + n(300, 'v') + "\n" + key + "1\n", 0},
        {"key of 256 when the key is missing", versions + "a=1\n" + n(256, 'k') + "=1\n", 3},
        // section headers
        {"section name of 255 before", "[" + n(255, 's') + "]\n" + versions + key + "1\n", 0},
        {"section name of 256 before", "[" + n(256, 's') + "]\n" + versions + key + "1\n", 1},
        {"section name of 256 without ']'", " [" + n(256, 's') + "\n" + versions + key + "1\n", 1},
        {"section name of 256 after the value read", versions + key + "1\n[" + n(256, 's') + "]\n", 0},
        {"the header that ends the section, key missing", versions + "a=1\n[" + n(256, 's') + "]\n", 3},
        {"a header without ']' does not end the section", versions + "[x\n" + key + n(256, '7') + "\n", 3},
        {"the read ends at the section's end", versions + "a=1\n[Other]\n" + versions + key + n(300, '7') + "\n", 0},
        {"a later section, key missing", versions + "a=1\n[Other]\n[" + n(300, 's') + "]\n", 0},
        // what is never copied
        {"comment of 100000 before", ";" + n(100000, 'c') + "\n" + versions + key + "1\n", 0},
        {"comment of 300 in the section", versions + "#" + n(300, 'c') + "\n" + key + "1\n", 0},
        {"blanks after ']'", "[Versions]" + n(260, ' ') + "\n" + key + "1\n", 0},
        {"comment after ']'", "[Versions] ;" + n(260, 'c') + "\n" + key + "1\n", 0},
        {"key and value of another section",
         "[Notes]\n" + n(300, 'k') + "=" + n(300, 'v') + "\n" + versions + key + "1\n", 0},
        // line ends and the end of what the reader sees
        {"a CR LF counts once", versions + "a=1\r\n" + n(256, 'k') + "\r\n", 3},
        {"a CR alone ends a line", versions + "a=1\r\r" + n(256, 'k') + "\n", 4},
        {"the reader sees nothing after a NUL",
         versions + key + n(200, '7') + std::string(1, '\0') + n(100, '7') + "\n", 0},
        {"a text across the reads of the file", versions + shortLines + n(300, 'k') + "\n", 2102},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteTextFile("Config.001", c.text);
        XnUInt32 line = 0;
        EXPECT_EQ(CheckConfigRead("Config.001", "Versions", "FWBuildMin", line),
                  c.line == 0 ? XN_STATUS_OK : STATUS_CONFIG_LINE_TOO_LONG);
        EXPECT_EQ(line, c.line);
        if (line == 0)
        {
            char text[CONFIG_TEXT_LIMIT] = {};
            XnUInt32 number = 0;
            XnDouble real = 0;
            xnOSReadStringFromINI("Config.001", "Versions", "FWBuildMin", text, sizeof(text));
            xnOSReadIntFromINI("Config.001", "Versions", "FWBuildMin", &number);
            xnOSReadDoubleFromINI("Config.001", "Versions", "FWBuildMin", &real);
        }
    }
    XnUInt32 line = 0;
    EXPECT_EQ(CheckConfigRead("Config.002", "Versions", "FWBuildMin", line), XN_STATUS_OK)
        << "a missing file is left to the reader";
}

// A file's measure serves later reads only while the file stays as it was:
// each way of changing it between two reads is seen by the second. Each row
// but the last starts from a file whose last change lies far enough back for
// its measure to be kept.
TEST_F(ConfigReads, AFileChangedBetweenReadsIsMeasuredAgain)
{
    namespace fs = std::filesystem;
    const std::string good = "[Versions]\nFWBuildMin=" + std::string(255, '7') + "\n";
    const std::string longer = "[Versions]\nFWBuildMin=" + std::string(256, '7') + "\n";
    // a key of 266 characters on line 2
    const std::string sameSize = "[Versions]\n" + std::string(good.size() - 12, 'k') + "\n";
    ASSERT_EQ(sameSize.size(), good.size());
    // past the step of the file system's clock: seconds where its times hold
    // whole seconds, a tick of a few milliseconds otherwise
    const auto settle = [](const char* path) {
        const bool wholeSeconds = fs::last_write_time(path).time_since_epoch() % std::chrono::seconds(1) ==
                                  fs::file_time_type::duration::zero();
        std::this_thread::sleep_for(wholeSeconds ? std::chrono::milliseconds(2100) : std::chrono::milliseconds(100));
    };
    const struct
    {
        const char* name;
        bool settled;
        bool onWindows;
        std::function<void()> change;
        XnUInt32 line;
    } cases[] = {
        {"written longer", true, true, [&] { WriteTextFile("Config.001", longer); }, 2},
        // Windows keeps no time of a change that is not the writer's to set
        // (as POSIX keeps ctime) where OpenNI's headers build: there a file
        // with its write time put back keeps its stamp, and its profile
        // reader writes past no buffer whatever it reads
        {"written again at its size with its time put back", true, false,
         [&] {
             const fs::file_time_type before = fs::last_write_time("Config.001");
             WriteTextFile("Config.001", sameSize);
             fs::last_write_time("Config.001", before);
         },
         2},
        {"replaced by a file of its size and time", true, true,
         [&] {
             WriteTextFile("Config.new", sameSize);
             fs::last_write_time("Config.new", fs::last_write_time("Config.001"));
             fs::rename("Config.new", "Config.001");
         },
         2},
        {"written again at its size at once, within the clock's step", false, true,
         [&] { WriteTextFile("Config.001", sameSize); }, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (kOpenNIWin32 && !c.onWindows)
            continue;
        WriteTextFile("Config.001", good);
        if (c.settled)
            settle("Config.001");
        XnUInt32 line = 0;
        ASSERT_EQ(CheckConfigRead("Config.001", "Versions", "FWBuildMin", line), XN_STATUS_OK);
        c.change();
        EXPECT_EQ(CheckConfigRead("Config.001", "Versions", "FWBuildMin", line), STATUS_CONFIG_LINE_TOO_LONG);
        EXPECT_EQ(line, c.line);
    }
}

#if QU_TEST_INTERPOSITION
// byte at offset of the file at path, changed through a shared mapping: its
// size and times stay as they were
void ChangeThroughMapping(const char* path, size_t offset, char byte)
{
    const int fd = open(path, O_RDWR);
    ASSERT_GE(fd, 0);
    void* const mapped = mmap(nullptr, offset + 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    static_cast<char*>(mapped)[offset] = byte;
    munmap(mapped, offset + 1);
}
#endif

// The configuration file changed after the library measured it, as OpenNI
// opens it to read NumFiles: the read meets the bytes measured, a count of
// 3, and not a value of 300 characters, which OpenNI's reader would copy past
// its buffer (the sanitizer build reports that write).
TEST_F(ConfigReads, AFileChangedAsOpenNIReadsItIsNotWhatItReads)
{
    SKIP_WITHOUT_INTERPOSITION();
    const std::string comment = ";" + std::string(300, 'c') + "\n";
    const std::string counted = "[Files]\nNumFiles=3\n" + comment;
    const struct
    {
        const char* name;
        std::function<void()> change;
    } cases[] = {
#if QU_TEST_INTERPOSITION
        // the value then runs on into the comment
        {"the line end after the count changed through a shared mapping",
         [&] { ChangeThroughMapping("5.3/./Config.001", counted.find("3\n") + 1, '7'); }},
#endif
        {"a file with a count of 300 digits renamed over it",
         [] {
             WriteTextFile("5.3/Config.new", "[Files]\nNumFiles=" + std::string(300, '3') + "\n");
             std::filesystem::rename("5.3/Config.new", "5.3/Config.001");
         }},
    };
    std::filesystem::create_directory("5.3");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteTextFile("5.3/Config.001", counted);
        snprintf(State.ConfigPath, sizeof(State.ConfigPath), "%s", "5.3/./Config.001");
        hooks.beforeIntRead = c.change;
        EXPECT_EQ(CheckNumFiles(), XN_STATUS_OK);
        hooks.beforeIntRead = nullptr;
        EXPECT_EQ(State.NumFiles, 3);
    }
}

#if !defined(_WIN32)
// OpenNI's reader is handed a read-only file in a directory of this
// process's user alone, which holds the bytes measured. Another local user
// can neither read it nor change, replace, move or add to what a root run
// reads there; each row is one such attempt, and after it the reader still
// meets the same bytes by the same path.
TEST_F(ConfigReads, TheReadersCopyIsOutOfEveryOtherUsersReach)
{
    const std::string text = "[Files]\nNumFiles=3\n";
    WriteTextFile("Config.001", text);
    const ConfigCopy copy("Config.001");
    const std::string path = copy.ReadPath();
    const std::string dir = path.substr(0, path.rfind('/'));
    ASSERT_EQ(dir.rfind(QU_COPY_DIR_PARENT "/", 0), 0u) << path;
    struct stat info = {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0400u);
    EXPECT_EQ(info.st_uid, geteuid());
    ASSERT_EQ(lstat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(ReadTextFile(path), text);

    const long other = OtherUserId();
    if (!RunsAsSuperuser() || other < 0)
        GTEST_SKIP() << "another user's attempts need the superuser";
    const std::string planted = "[Files]\nNumFiles=" + std::string(300, '3') + "\n";
    const std::string attempts[] = {
        "cat '" + path + "'",
        "ls '" + dir + "'",
        "printf '%s' '" + planted + "' > '" + path + "'",
        "printf '%s' '" + planted + "' > '" + dir + "/new' && mv -f '" + dir + "/new' '" + path + "'",
        "rm -f '" + path + "'",
        "ln -sf /etc/passwd '" + path + "'",
        "mv '" + dir + "' '" + dir + ".moved' && mkdir '" + dir + "' && printf '%s' '" + planted + "' > '" + path + "'",
        "rm -rf '" + dir + "'",
    };
    for (const auto& attempt : attempts)
    {
        SCOPED_TRACE(attempt);
        ProgramOutputAsUser(other, attempt);
        EXPECT_EQ(ReadTextFile(path), text);
        ASSERT_EQ(lstat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
    EXPECT_STREQ(copy.ReadPath(), path.c_str());
}

// The directory of the copies is made only where nobody else can move or
// replace it: in a directory of the superuser's or this user's, which
// others may write to only with its sticky bit, and never through a link.
TEST_F(ConfigReads, TheCopiesDirectoryIsMadeOnlyInASoundParent)
{
    const long other = OtherUserId();
    const struct
    {
        const char* name;
        unsigned mode;
        bool anotherUsers;
        bool link;
        bool made;
    } cases[] = {
        {"the superuser's or this user's, others may not write", 0755, false, false, true},
        {"open to all writers with its sticky bit", 01777, false, false, true},
        {"open to all writers without a sticky bit", 0777, false, false, false},
        {"open to its group's writers without a sticky bit", 0775, false, false, false},
        {"a link to a sound directory", 0755, false, true, false},
        {"another user's", 0755, true, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.anotherUsers && (!RunsAsSuperuser() || other < 0))
            continue;
        namespace fs = std::filesystem;
        fs::remove_all("parent");
        fs::remove_all("sound");
        fs::create_directory("sound");
        if (c.link)
            ASSERT_TRUE(MakeSymlink("sound", "parent"));
        else
            fs::create_directory("parent");
        ASSERT_TRUE(SetDirectoryMode(c.link ? "sound" : "parent", c.mode));
        if (c.anotherUsers)
        {
            ASSERT_TRUE(GiveToUser("parent", other));
        }
        char dir[QU_HELD_PATH_SIZE] = {};
        int lock = -1;
        EXPECT_EQ(QuMakeCopyDir("parent", dir, sizeof(dir), &lock), c.made ? 1 : 0);
        EXPECT_EQ(lock >= 0, c.made);
        if (lock >= 0)
            close(lock);
        const bool empty = fs::is_empty("sound") && (c.link || fs::is_empty("parent"));
        EXPECT_EQ(empty, !c.made);
        if (c.made)
        {
            struct stat info = {};
            ASSERT_EQ(lstat(dir, &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0700u);
        }
    }
}

// Runs body in a forked child, which then ends as its last step says: by
// exit, with its static destructors, or killed. The text that the child
// writes to its descriptor comes back.
std::string InChild(const std::function<std::string()>& body, bool killed)
{
    int channel[2];
    if (pipe(channel) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0)
    {
        const std::string text = body();
        const bool written = write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (killed)
            raise(SIGKILL);
        exit(written ? 0 : 1);
    }
    close(channel[1]);
    std::string text;
    char chunk[256];
    for (ssize_t got; child > 0 && (got = read(channel[0], chunk, sizeof(chunk))) > 0;)
        text.append(chunk, static_cast<size_t>(got));
    close(channel[0]);
    int status = 0;
    if (child <= 0 || waitpid(child, &status, 0) != child)
        return {};
    return text;
}

std::string DirOf(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

// A process removes its copies and their directory as it ends, and a
// process forked from it leaves the copies that it inherited alone. What a
// killed process left is removed by the next process that makes a
// directory of copies, and its own copies are not.
TEST_F(ConfigReads, TheCopiesGoWithTheProcessThatMadeThem)
{
    WriteTextFile("Config.001", "[Files]\nNumFiles=3\n");
    WriteTextFile("Config.002", "[Files]\nNumFiles=4\n");
    const ConfigCopy mine("Config.001");
    const std::string myCopy = mine.ReadPath();
    ASSERT_EQ(ReadTextFile(myCopy), "[Files]\nNumFiles=3\n");
    const auto copyOf = [](const char* path) {
        return [path] {
            const ConfigCopy its(path);
            return std::string(its.ReadPath());
        };
    };

    const std::string ended = InChild(copyOf("Config.002"), false);
    ASSERT_FALSE(ended.empty());
    EXPECT_NE(DirOf(ended), DirOf(myCopy));
    EXPECT_FALSE(std::filesystem::exists(DirOf(ended)));
    EXPECT_EQ(ReadTextFile(myCopy), "[Files]\nNumFiles=3\n");

    const std::string killed = InChild(copyOf("Config.002"), true);
    ASSERT_FALSE(killed.empty());
    EXPECT_EQ(ReadTextFile(killed), "[Files]\nNumFiles=4\n") << "left as the process was killed";
    ASSERT_FALSE(InChild(copyOf("Config.002"), false).empty());
    EXPECT_FALSE(std::filesystem::exists(DirOf(killed)));
    EXPECT_EQ(ReadTextFile(myCopy), "[Files]\nNumFiles=3\n");
}

// The sweep of what ended processes left removes only directories of
// copies of this user's that no live process holds.
TEST_F(ConfigReads, TheSweepRemovesOnlyWhatAnEndedProcessOfThisUserLeft)
{
    namespace fs = std::filesystem;
    const long other = OtherUserId();
    const std::string prefix = QU_COPY_DIR_PREFIX;
    int held = -1;
    const struct
    {
        const char* name;
        std::function<std::string()> plant; // the directory's path, empty to skip the row
        bool removed;
    } cases[] = {
        {"left by an ended process",
         [&] {
             fs::create_directory(prefix + "left");
             WriteTextFile(prefix + "left/1", "[Files]\n");
             fs::permissions(prefix + "left", fs::perms::owner_all);
             return prefix + "left";
         },
         true},
        {"held by a live process",
         [&] {
             char dir[QU_HELD_PATH_SIZE] = {};
             if (!QuMakeCopyDir(".", dir, sizeof(dir), &held))
                 return std::string("(not made)");
             WriteTextFile(std::string(dir) + "/1", "[Files]\n");
             return std::string(dir);
         },
         false},
        {"open to other users' reads",
         [&] {
             fs::create_directory(prefix + "open");
             WriteTextFile(prefix + "open/1", "[Files]\n");
             SetDirectoryMode(prefix + "open", 0755);
             return prefix + "open";
         },
         false},
        {"a link to a directory of this user's",
         [&] {
             fs::create_directory("target");
             WriteTextFile("target/1", "[Files]\n");
             fs::permissions("target", fs::perms::owner_all);
             MakeSymlink("target", prefix + "link");
             return std::string("target");
         },
         false},
        {"another user's",
         [&] {
             if (!RunsAsSuperuser() || other < 0)
                 return std::string();
             fs::create_directory(prefix + "other");
             WriteTextFile(prefix + "other/1", "[Files]\n");
             fs::permissions(prefix + "other", fs::perms::owner_all);
             GiveToUser(prefix + "other", other);
             return prefix + "other";
         },
         false},
    };
    std::vector<std::pair<std::string, bool>> planted;
    for (const auto& c : cases)
        planted.emplace_back(c.plant(), c.removed);
    QuRemoveLeftCopyDirs(".");
    for (size_t i = 0; i < planted.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        if (planted[i].first.empty())
            continue;
        EXPECT_EQ(fs::exists(planted[i].first + "/1"), !planted[i].second);
    }
    if (held >= 0)
        close(held);
}
#endif

TEST(ConfigNumbering, SearchEndsAfterFile65535)
{
    SKIP_WITHOUT_INTERPOSITION();
    State.FirmwareVersion = {};
    State.FirmwareVersion.Major = 5;
    State.FirmwareVersion.Minor = 3;
    State.FirmwareVersion.Build = 20;
    State.Supported = 1;
    hooks.probed.clear();
    hooks.everyFileExists = true;
    const XnStatus status = FindSuitableUpdateConfig();
    hooks.everyFileExists = false;

    EXPECT_EQ(status, XN_STATUS_OK);
    ASSERT_EQ(hooks.probed.size(), 65535u) << "the last probe: " << hooks.probed.back();
    EXPECT_EQ(hooks.probed.front(), "5.3/./Config.001");
    EXPECT_EQ(hooks.probed[999], "5.3/./Config.1000");
    EXPECT_EQ(hooks.probed.back(), "5.3/./Config.65535");
    EXPECT_EQ(State.ConfigLocated, 0);
    EXPECT_EQ(State.Supported, 0);
    EXPECT_STREQ(State.ConfigPath, "") << "ends as not found";
}
