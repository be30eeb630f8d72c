// What the library relies on in OpenNI's Win32 code, pinned under Wine: how
// its INI reader finds keys, what it returns for empty and missing values and
// files, how it cuts a long value, where it looks for a bare file name; how
// it sizes a file; the named event seen from this process and from another;
// the CRC-32; and the status texts that OpenNI.dll registers when it loads.
#include <XnOS.h>
#include <gtest/gtest.h>
#include <process.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{
const char SECTION[] = "Probe";
const char UNTOUCHED[] = "untouched";

// Every test runs in a fresh temporary current directory of its own.
class Win32OpenNITest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previous_ = std::filesystem::current_path();
        dir_ =
            std::filesystem::temp_directory_path() / ("quarvel-probe-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(dir_);
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path previous_;
};

void WriteTextFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

enum class Read
{
    String,
    Int
};

struct IniCase
{
    const char* name;
    std::string text; // the file's lines; empty: no file is written
    const char* path; // the file as the library names it
    const char* key;
    Read read;
    XnUInt32 size; // of the buffer a string is read into
    XnStatus status;
    std::string value; // the buffer afterwards, or the number read
};

void PrintTo(const IniCase& c, std::ostream* os)
{
    *os << c.name;
}

class IniReaderTest : public Win32OpenNITest, public ::testing::WithParamInterface<IniCase>
{
};

TEST_P(IniReaderTest, ReadsAsTheLibraryExpects)
{
    const IniCase& c = GetParam();
    if (!c.text.empty())
        WriteTextFile("probe.ini", c.text);
    if (c.read == Read::String)
    {
        std::string buffer(c.size, '\0');
        memcpy(&buffer[0], UNTOUCHED, sizeof(UNTOUCHED));
        EXPECT_EQ(xnOSReadStringFromINI(c.path, SECTION, c.key, &buffer[0], c.size), c.status);
        EXPECT_EQ(std::string(buffer.c_str()), c.value);
    }
    else
    {
        XnUInt32 number = 0xDEADBEEF;
        EXPECT_EQ(xnOSReadIntFromINI(c.path, SECTION, c.key, &number), c.status);
        EXPECT_EQ(std::to_string(number), c.value);
    }
}

const std::string LONG_VALUE(300, 'v');

INSTANTIATE_TEST_SUITE_P(
    Win32, IniReaderTest,
    ::testing::Values(IniCase{"KeyOfAnotherCase", "[Probe]\r\nNumFiles=3\r\n", ".\\probe.ini", "NUMFILES", Read::Int, 0,
                              XN_STATUS_OK, "3"},
                      IniCase{"SectionOfAnotherCase", "[PROBE]\r\nKey=v\r\n", ".\\probe.ini", "Key", Read::String, 256,
                              XN_STATUS_OK, "v"},
                      IniCase{"SpacesAroundTheEqualsSign", "[Probe]\r\nKey = value\r\n", ".\\probe.ini", "Key",
                              Read::String, 256, XN_STATUS_OK, "value"},
                      IniCase{"NumberWithSpaces", "[Probe]\r\nCount = 7\r\n", ".\\probe.ini", "Count", Read::Int, 0,
                              XN_STATUS_OK, "7"},
                      // nothing read is a failure, whether the value is empty or the key missing
                      IniCase{"EmptyValue", "[Probe]\r\nEmpty=\r\n", ".\\probe.ini", "Empty", Read::String, 256,
                              XN_STATUS_OS_INI_READ_FAILED, ""},
                      IniCase{"MissingKeyEmptiesTheBuffer", "[Probe]\r\nKey=v\r\n", ".\\probe.ini", "Other",
                              Read::String, 256, XN_STATUS_OS_INI_READ_FAILED, ""},
                      IniCase{"MissingKeyOfANumber", "[Probe]\r\nKey=v\r\n", ".\\probe.ini", "Other", Read::Int, 0,
                              XN_STATUS_OS_INI_READ_FAILED, std::to_string(0xDEADBEEF)},
                      IniCase{"MissingFile", "", ".\\absent.ini", "Key", Read::String, 256,
                              XN_STATUS_OS_INI_FILE_NOT_FOUND, UNTOUCHED},
                      // the blanks around a value go, and a UTF-8 byte-order mark is no
                      // part of the first section's name
                      IniCase{"BlanksAroundAValue", "[Probe]\r\nKey=  value  \r\n", ".\\probe.ini", "Key", Read::String,
                              256, XN_STATUS_OK, "value"},
                      IniCase{"ByteOrderMarkBeforeTheFirstSection", "\xEF\xBB\xBF[Probe]\r\nKey=v\r\n", ".\\probe.ini",
                              "Key", Read::String, 256, XN_STATUS_OK, "v"},
                      IniCase{"ValueLongerThanTheBufferIsCut", "[Probe]\r\nKey=" + LONG_VALUE + "\r\n", ".\\probe.ini",
                              "Key", Read::String, 256, XN_STATUS_OK, LONG_VALUE.substr(0, 255)},
                      // the file exists here, but Windows reads a bare name from its own
                      // directory: the library's paths keep their ".\"
                      IniCase{"BareFileNameIsReadFromTheWindowsDirectory", "[Probe]\r\nKey=v\r\n", "probe.ini", "Key",
                              Read::String, 256, XN_STATUS_OS_INI_READ_FAILED, ""}),
    [](const ::testing::TestParamInfo<IniCase>& info) { return std::string(info.param.name); });

// A file's size is taken by opening the file, which fails for a directory
// as for a missing file.
TEST_F(Win32OpenNITest, SizeOfAPathWithoutAFileIsNotFound)
{
    std::filesystem::create_directory("adir.bin");
    WriteTextFile("image.bin", "12345");
    XnUInt32 size = 0;
    EXPECT_EQ(xnOSGetFileSize(".\\image.bin", &size), XN_STATUS_OK);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(xnOSGetFileSize(".\\absent.bin", &size), XN_STATUS_OS_FILE_NOT_FOUND);
    EXPECT_EQ(xnOSGetFileSize(".\\adir.bin", &size), XN_STATUS_OS_FILE_NOT_FOUND);
}

// The probe program beside this one opens the event in another process.
XnStatus OpenInAnotherProcess(const std::string& eventName)
{
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof(self));
    const std::string probe =
        (std::filesystem::path(std::string(self, length)).parent_path() / QU_EVENT_PROBE).string();
    return static_cast<XnStatus>(_spawnl(_P_WAIT, probe.c_str(), probe.c_str(), eventName.c_str(), nullptr));
}

struct EventCase
{
    const char* name;
    bool made;         // by this process, before the open
    bool otherProcess; // opens it
    XnStatus status;
};

void PrintTo(const EventCase& c, std::ostream* os)
{
    *os << c.name;
}

class NamedEventTest : public Win32OpenNITest, public ::testing::WithParamInterface<EventCase>
{
};

TEST_P(NamedEventTest, OpensOnlyAnEventThatExists)
{
    const EventCase& c = GetParam();
    const std::string name = std::string("QuarvelProbeEvent-") + std::to_string(GetCurrentProcessId()) + "-" + c.name;
    XN_EVENT_HANDLE made = nullptr;
    if (c.made)
    {
        ASSERT_EQ(xnOSCreateNamedEvent(&made, name.c_str(), FALSE), XN_STATUS_OK);
    }
    if (c.otherProcess)
    {
        EXPECT_EQ(OpenInAnotherProcess(name), c.status);
    }
    else
    {
        XN_EVENT_HANDLE opened = nullptr;
        EXPECT_EQ(xnOSOpenNamedEvent(&opened, name.c_str()), c.status);
        if (opened != nullptr)
            xnOSCloseEvent(&opened);
    }
    if (made != nullptr)
        xnOSCloseEvent(&made);
}

INSTANTIATE_TEST_SUITE_P(Win32, NamedEventTest,
                         ::testing::Values(EventCase{"NoneHere", false, false, XN_STATUS_OS_EVENT_OPEN_FAILED},
                                           EventCase{"NoneElsewhere", false, true, XN_STATUS_OS_EVENT_OPEN_FAILED},
                                           EventCase{"MadeHere", true, false, XN_STATUS_OK},
                                           EventCase{"MadeForAnotherProcess", true, true, XN_STATUS_OK}),
                         [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

TEST(Win32OpenNI, Crc32OfKnownTexts)
{
    const struct
    {
        std::string text;
        XnUInt32 crc;
    } cases[] = {{"123456789", 0xCBF43926}, {"", 0}, {"The quick brown fox jumps over the lazy dog", 0x414FA339}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::string bytes = c.text;
        XnUInt32 crc = 0;
        ASSERT_EQ(xnOSStrNCRC32(reinterpret_cast<XnUChar*>(&bytes[0]), static_cast<XnUInt32>(bytes.size()), &crc),
                  XN_STATUS_OK);
        EXPECT_EQ(crc, c.crc);
    }
}

// The texts come from openNI.cpp's registration when the DLL loads; without
// it every status would read as unknown in the upgrade log.
TEST(Win32OpenNI, StatusTextsAreRegistered)
{
    const struct
    {
        XnStatus status;
        const char* name;
        const char* text;
    } cases[] = {
        {XN_STATUS_OS_INI_FILE_NOT_FOUND, "XN_STATUS_OS_INI_FILE_NOT_FOUND", "INI file not found!"},
        {XN_STATUS_OS_INI_READ_FAILED, "XN_STATUS_OS_INI_READ_FAILED", "Failed to read from INI file!"},
        {XN_STATUS_OS_EVENT_OPEN_FAILED, "XN_STATUS_OS_EVENT_OPEN_FAILED", "Xiron OS failed to open an event!"},
        {XN_STATUS_OS_FILE_NOT_FOUND, "XN_STATUS_OS_FILE_NOT_FOUND", "File not found!"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(xnGetStatusName(c.status), c.name);
        EXPECT_STREQ(xnGetStatusString(c.status), c.text);
    }
}
} // namespace
