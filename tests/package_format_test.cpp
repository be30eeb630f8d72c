// The package's format on its own: the names of the version directory, its
// configuration files and entries, which names are version directories, the
// rule that keeps an image inside its directory, and the scan for the image
// names that any INI reader could take from a configuration file.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "package_format.h"

TEST(PackageFormat, Names)
{
    EXPECT_EQ(package::VersionDirName(10, 0), "10.0");
    EXPECT_EQ(package::VersionDirName(255, 255), "255.255");
    EXPECT_EQ(package::ConfigFileName(package::kFirstConfigFile), "Config.001");
    EXPECT_EQ(package::ConfigFileName(1000), "Config.1000") << "four digits, none cut off";
    EXPECT_EQ(package::ConfigFileName(package::kLastConfigFile), "Config.65535");
    EXPECT_EQ(package::FileSection(7), "File7");
    char text[8];
    package::FormatVersionDir(text, sizeof(text), 255, 255);
    EXPECT_STREQ(text, "255.255") << "the longest version directory fits a small buffer";
}

TEST(PackageFormat, VersionDirectoryNames)
{
    const struct
    {
        const char* name;
        bool accepted;
    } cases[] = {
        {"5.3", true},   {"0.0", true},    {"255.255", true}, {"10.0", true},   {"05.3", false},
        {"5.03", false}, {"5.3.1", false}, {"5.x", false},    {"256.3", false}, {"5.256", false},
        {"5", false},    {"5.", false},    {".3", false},     {"", false},      {"1234.5", false},
        {" 5.3", false}, {"5.3 ", false},  {"+5.3", false},   {"5..3", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(package::IsVersionDirName(c.name), c.accepted);
    }
}

TEST(PackageFormat, BareFileNames)
{
    const struct
    {
        std::string name;
        bool accepted;
    } cases[] = {
        {"App.bin", true},
        {"..bin", true},
        {"a..b", true},
        {"...", true},
        {"Depth Cmos.bin", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../outside.bin", false},
        {"sub/App.bin", false},
        {"sub\\App.bin", false},
        {"/etc/passwd", false},
        {"C:\\App.bin", false},
        // the whole name counts, not what a C string of it would end at
        {std::string("App.bin\0/x", 10), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(package::IsBareFileName(c.name), c.accepted);
    }
}

TEST(PackageFormat, ImageNamesInAConfiguration)
{
    const std::string overlong = "Name=" + std::string(70000, 'x') + "\n";
    const struct
    {
        const char* what;
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"a plain entry", "[File1]\nName=App.bin\nCRC=1\n", {"App.bin", "App.bin"}},
        {"blanks, quotes and a CR LF", "name = 'App.bin' \r\n", {" 'App.bin' ", "'App.bin'", "App.bin"}},
        {"double quotes, no last line end", "NAME=\" A.bin \"", {"\" A.bin \"", "\" A.bin \"", "A.bin"}},
        {"quotes that do not match", "Name='A.bin\"\n", {"'A.bin\"", "'A.bin\""}},
        {"an empty value", "Name=\n", {"", ""}},
        {"an '=' in the value", "Name=a=b\n", {"a=b", "a=b"}},
        {"other keys and a comment", "Names=x\nFileName=y\n;Name=z\nName\n", {}},
        {"each entry", "[File1]\nName=A.bin\n[File2]\nName=B.bin\n", {"A.bin", "A.bin", "B.bin", "B.bin"}},
        {"a line longer than any reader takes", overlong + "Name=B.bin\n", {"B.bin", "B.bin"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.text);
        std::vector<std::string> names;
        package::ImageNamesIn(in, names);
        EXPECT_EQ(names, c.names);
    }
}
