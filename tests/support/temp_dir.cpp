/*
 * Gives each test a temporary current directory, and the tests small file helpers. SetUp records
 * the old directory before entering the new one, and TearDown returns there before deleting. The
 * write helpers fail the test on an error, while the read helpers give empty results for a file
 * that can't be opened.
 */
#include "temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "test_platform.h"

void TempDirTest::SetUp()
{
    std::error_code error;
    previous_ = std::filesystem::current_path(error).string();
    ASSERT_FALSE(error) << "no current directory: " << error.message();
    dir_ = MakeTempDirectory();
    ASSERT_FALSE(dir_.empty()) << "cannot make a temporary directory";
    std::filesystem::current_path(dir_, error);
    ASSERT_FALSE(error) << "cannot enter " << dir_ << ": " << error.message();
}

void TempDirTest::TearDown()
{
    // TearDown runs even when an assertion ended SetUp early, so either path may still be empty.
    if (!previous_.empty())
    {
        std::error_code error;
        std::filesystem::current_path(previous_, error);
        EXPECT_FALSE(error) << "cannot go back to " << previous_;
    }
    // A failed test leaves its directory and files on disk.
    if (!dir_.empty() && !HasFailure())
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

void WriteTextFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A fatal assertion returns only from this helper: the calling test runs on after a failed
    // write.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

void WriteBinaryFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string ReadTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<uint8_t> ReadBinaryFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool PathExists(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

void MakeDirs(const std::string& path)
{
    // Throws when a directory can't be made; one that already exists is no error.
    std::filesystem::create_directories(path);
}

std::vector<std::string> ListDir(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code ignored;
    // A directory that can't be opened gives an empty list, the same as an empty one.
    for (const auto& entry : std::filesystem::directory_iterator(path, ignored))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, so sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}
