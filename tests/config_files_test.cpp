// The number syntax of configured offsets, the names of the configuration
// tree, the texts too long for OpenNI's INI reader, and the end of the
// numbering. OpenNI's file probe and text reader
// are interposed here: the library's objects are linked into this program,
// so they call these definitions, which hand on to OpenNI unless a test
// makes every configuration file exist.
#include <XnOS.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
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

// Integer keys are read as texts.
extern "C" XnStatus xnOSReadStringFromINI(const XnChar* cpINIFile, const XnChar* cpSection, const XnChar* cpKey,
                                          XnChar* cpDest, const XnUInt32 nDestLength)
{
    static const auto next = Next<XnStatus (*)(const XnChar*, const XnChar*, const XnChar*, XnChar*, const XnUInt32)>(
        "xnOSReadStringFromINI");
    if (!hooks.everyFileExists)
        return next(cpINIFile, cpSection, cpKey, cpDest, nDestLength);
    // an empty range and another target: no file applies
    const char* value = strcmp(cpKey, "FWBuildMin") == 0 ? "30" : strcmp(cpKey, "FWBuildMax") == 0 ? "10" : "45";
    snprintf(cpDest, nDestLength, "%s", value);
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

class ConfigInteger : public TempDirTest
{
};

// Integer keys as a signed 32-bit integer reads them, on every target: a
// number beyond that range is held at its end, not wrapped, so one package
// reads the same on x86-64, i386 and Windows.
TEST_F(ConfigInteger, ReadsAsASigned32BitNumberHeldAtItsEnds)
{
    const struct
    {
        std::string text;
        XnUInt32 value;
        XnStatus status = XN_STATUS_OK;
    } cases[] = {
        {"20", 20},
        {"0", 0},
        // a failed read where the reader takes an empty value for a missing key
        {"", kOpenNIWin32 ? UNTOUCHED : 0,
         kOpenNIWin32 ? XnStatus{XN_STATUS_OS_INI_READ_FAILED} : XN_STATUS_OK},
        {"seven", 0},
        {"12abc", 12},
        {" \t7", 7},
        {"+7", 7},
        {"007", 7},
        {"-1", 0xFFFFFFFF},
        {"2147483647", 0x7FFFFFFF},
        {"2147483648", 0x7FFFFFFF},
        {"4294967295", 0x7FFFFFFF},
        {"4294967316", 0x7FFFFFFF}, // 2^32 + 20: not 20
        {"99999999999999999999999", 0x7FFFFFFF},
        {"-2147483648", 0x80000000},
        {"-2147483649", 0x80000000},
        {"-99999999999999999999999", 0x80000000},
        {"0x10", 0}, // decimal only, as the integer reader has it
    };
    const std::string path = Native("./Config.001");
    for (const auto& c : cases)
    {
        SCOPED_TRACE("value \"" + c.text + "\"");
        WriteTextFile(path, "[Versions]\nFWBuildMin=" + c.text + "\n");
        XnUInt32 value = UNTOUCHED;
        EXPECT_EQ(ReadConfigInteger(path.c_str(), "Versions", "FWBuildMin", value), c.status);
        EXPECT_EQ(value, c.value);
    }
    XnUInt32 value = UNTOUCHED;
    EXPECT_EQ(ReadConfigInteger(path.c_str(), "Versions", "FWBuildMax", value), XN_STATUS_OS_INI_READ_FAILED);
    EXPECT_EQ(value, UNTOUCHED) << "a failed read writes nothing";
}

TEST(ConfigNames, DirectoryFileAndSection)
{
    char text[256];
    FormatConfigDir(text, sizeof(text), 10, 0);
    EXPECT_STREQ(text, "10.0");
    FormatConfigPath(text, sizeof(text), "10.0", 1);
    EXPECT_EQ(text, Native("10.0/./Config.001"));
    FormatConfigPath(text, sizeof(text), "5.3", 1000);
    EXPECT_EQ(text, Native("5.3/./Config.1000")) << "four digits, none cut off";
    FormatConfigPath(text, sizeof(text), "255.255", 65535);
    EXPECT_EQ(text, Native("255.255/./Config.65535")) << "the longest configuration path";
    FormatFileSection(text, sizeof(text), 7);
    EXPECT_STREQ(text, "File7");
}

class ConfigLines : public TempDirTest
{
};

TEST_F(ConfigLines, TextsOfTheLimitAreFoundOnTheirLine)
{
    const auto n = [](size_t count, char c) { return std::string(count, c); };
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
        XnUInt32 line; // 0: the file may be read
    } cases[] = {
        {"empty file", "", 0},
        {"key and value of 255 each on one line", n(255, 'k') + "=" + n(255, 'v') + "\n", 0},
        {"key of 256", n(256, 'k') + "=1\n", 1},
        {"value of 256", "k=" + n(256, 'v') + "\n", 1},
        {"value of 256 without a line end", "k=" + n(256, 'v'), 1},
        {"a value keeps every '=' after the first", "k=" + n(255, '=') + "\nk=" + n(256, '=') + "\n", 2},
        {"a line without '=' is a key", n(255, 'k') + "\n" + n(256, 'k') + "\n", 2},
        {"an empty key", "=" + n(255, 'v') + "\n=" + n(256, 'v') + "\n", 2},
        {"leading blanks are skipped", " \t " + n(255, 'k') + "=1\n", 0},
        {"blanks after '=' are part of the value", "k= " + n(255, 'v') + "\n", 1},
        {"section name of 255 in brackets", "[" + n(255, 's') + "]\n", 0},
        {"section name of 256", "[" + n(256, 's') + "]\n", 1},
        {"section without ']'", " [" + n(256, 's') + "\n", 1},
        {"'=' inside a section name", "[" + n(255, '=') + "]\n", 0},
        {"what follows a ']'", "[s]" + n(255, 't') + "\n[s]" + n(256, 't') + "\n", 2},
        {"comment of 255 with its mark", ";" + n(254, 'c') + "\n#" + n(254, 'c') + "\n", 0},
        {"comment of 256", "\n#" + n(255, 'c') + "\n", 2},
        {"a CR LF ends a text and counts once", "k=" + n(255, 'v') + "\r\n" + n(256, 'k') + "\r\n", 2},
        {"a CR alone ends a line", "k=" + n(200, 'v') + "\r" + n(200, 'v') + "\r" + n(256, 'v') + "\n", 3},
        {"empty lines count", "\n\r\n\r" + n(256, 'k'), 4},
        {"a NUL counts as a character", "k=" + n(200, 'v') + std::string(1, '\0') + n(55, 'v') + "\n", 1},
        {"a text across the reads of the file", shortLines + "k=" + n(300, 'v') + "\n", 2101},
        {"100000 characters", "[s]\nk=" + n(100000, 'v'), 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteTextFile("Config.001", c.text);
        XnUInt32 line = 0;
        EXPECT_EQ(CheckConfigLines("Config.001", line), c.line == 0 ? XN_STATUS_OK : STATUS_CONFIG_LINE_TOO_LONG);
        EXPECT_EQ(line, c.line);
    }
    XnUInt32 line = 0;
    EXPECT_EQ(CheckConfigLines("Config.002", line), XN_STATUS_OK) << "a missing file is left to the reader";
}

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
