// Every test runs in a fresh temporary current directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

class TempDirTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
    std::string previous_;
};

// Small file helpers for fixtures written by the tests.
void WriteTextFile(const std::string& path, const std::string& text);
void WriteBinaryFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::string ReadTextFile(const std::string& path);
std::vector<uint8_t> ReadBinaryFile(const std::string& path);
bool PathExists(const std::string& path);
void MakeDirs(const std::string& path);
std::vector<std::string> ListDir(const std::string& path);
