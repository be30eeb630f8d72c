// What a command shows: text lines for people on standard output, error
// lines on standard error, and the same figures gathered in one JSON report
// for scripts (--json).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace host
{

using Json = nlohmann::ordered_json;

// The form of the --json reports, their first key: raised when a key is
// renamed or removed or a value changes its meaning; keys are only added
// within one form.
constexpr int kReportSchema = 2;

struct OutputMode
{
    bool json = false;  // print the report, and no text, on standard output
    bool quiet = false; // no text on standard output; errors still go to standard error
};

class CommandOutput
{
public:
    explicit CommandOutput(OutputMode mode) : mode_(mode) {}

    bool ShowsText() const { return !mode_.json && !mode_.quiet; }
    OutputMode Mode() const { return mode_; }

    // One whole line of text.
    void Line(const std::string& text) const;
    // Text without a line end, shown at once (progress before a slow step).
    void Partial(const std::string& text) const;
    Json& Report() { return report_; }
    const Json& Report() const { return report_; }

private:
    OutputMode mode_;
    Json report_ = Json::object();
};

// OpenNI's text for a status; the library's CRC mismatch code, which OpenNI
// does not know, gets the library's meaning.
std::string StatusText(uint32_t status);
std::string StatusName(uint32_t status);
// "status 65537 (Error!)"
std::string DescribeStatus(uint32_t status);
// {"status": 65537, "status_name": "XN_STATUS_ERROR", "status_text": "Error!"}
Json StatusJson(uint32_t status);

// The table of exit codes for scripts (`help exit-codes --json`):
// {"schema": 1, "exit_codes": [{"code": 0, "name": "done", "meaning": ...}, ...]},
// in the table's order. Its form is its own, apart from the commands'
// reports: raised only when a key of the table is renamed or removed.
constexpr int kExitCodesSchema = 1;
Json ExitCodesReport();

} // namespace host
