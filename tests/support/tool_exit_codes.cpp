#include "tool_exit_codes.h"

#include <gtest/gtest.h>

#include <string>

#include "test_platform.h"

namespace
{

// Lines "ran NAME" and "exit CODE NAME", appended by the test programs that
// run side by side; the suite's first test empties it, its last one reads it.
const std::string kCodesFile = std::string(QU_BINARY_DIR) + "/tests/tool-exit-codes.txt";

std::string CurrentTestName()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return test == nullptr ? std::string("(outside a test)")
                           : std::string(test->test_suite_name()) + "." + test->name();
}

// Notes each test that ended, however it went.
class RanListener : public testing::EmptyTestEventListener
{
    void OnTestEnd(const testing::TestInfo& test) override
    {
        AppendToFile(kCodesFile, "ran " + std::string(test.test_suite_name()) + "." + test.name() + "\n");
    }
};

// Registered when the program starts: this file is linked into every program
// that runs the tool, as RecordToolExit is called there.
const bool kListening = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new RanListener);
    return true;
}();

} // namespace

void RecordToolExit(int code)
{
    AppendToFile(kCodesFile, "exit " + std::to_string(code) + " " + CurrentTestName() + "\n");
}
