// Every test runs in a fresh temporary current directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "test_platform.h"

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

// The rows of a table that can be made here: a row whose plants is set
// plants a FIFO or a symbolic link, which the Windows tests can't
// (test_platform.h); each row dropped is named on the test's output.
template <typename Row>
std::vector<Row> PlantableRows(const std::vector<Row>& rows)
{
    std::vector<Row> kept;
    for (const Row& row : rows)
        if (!row.plants || kCanPlantFifosAndLinks)
            kept.push_back(row);
        else
            std::cout << "[ dropped  ] " << row.name << ": no FIFO or symbolic link can be planted here" << std::endl;
    return kept;
}

// Skips a test that needs the test program's definitions of the C runtime's
// or OpenNI's functions to stand for theirs (QU_TEST_INTERPOSITION).
#define SKIP_WITHOUT_INTERPOSITION()                                                                                  \
    if (QU_TEST_INTERPOSITION)                                                                                        \
    {                                                                                                                 \
    }                                                                                                                 \
    else                                                                                                              \
        GTEST_SKIP() << "a function of the C runtime or OpenNI can't be interposed: a Windows DLL binds its imports " \
                        "to the DLLs that export them"
