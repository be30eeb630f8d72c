/*
 * Prints a command's text to standard output when text is shown, and turns status numbers into
 * text, names and JSON; the library's own CRC code is answered here, all others by OpenNI's
 * lookups.
 */
#include "command_output.h"

#include <XnStatus.h>
#include <quarvel_upgrade.h>

#include <cstdio>
#include <iostream>

#include "exit_codes.h"

namespace host
{

namespace
{
// The library's own code for an image whose CRC-32 differs from the
// configured one; OpenNI has no text for it.
constexpr uint32_t kLibraryCrcMismatch = QU_STATUS_CRC_MISMATCH;
} // namespace

void CommandOutput::Line(const std::string& text) const
{
    if (ShowsText())
        std::cout << text << '\n' << std::flush;
}

// Without a newline the text could sit in the stream's buffer, so the flush is what makes it
// appear at once.
void CommandOutput::Partial(const std::string& text) const
{
    if (ShowsText())
        std::cout << text << std::flush;
}

std::string StatusText(uint32_t status)
{
    if (status == kLibraryCrcMismatch)
        return "CRC mismatch: an image's CRC-32 differs from the configured CRC";
    const char* text = xnGetStatusString(status);
    // A std::string must not be built from a null pointer, so a null lookup becomes empty text.
    return text != nullptr ? text : "";
}

std::string StatusName(uint32_t status)
{
    if (status == kLibraryCrcMismatch)
        return "STATUS_CRC_MISMATCH";
    const char* name = xnGetStatusName(status);
    return name != nullptr ? name : "";
}

std::string DescribeStatus(uint32_t status)
{
    // With empty text, status 7 reads "status 7 ()", so the number still identifies it.
    return "status " + std::to_string(status) + " (" + StatusText(status) + ")";
}

Json StatusJson(uint32_t status)
{
    Json value = Json::object();
    value["status"] = status;
    value["status_name"] = StatusName(status);
    value["status_text"] = StatusText(status);
    return value;
}

Json ExitCodesReport()
{
    // Starts as an array, not null, so an empty table would still give [].
    Json codes = Json::array();
    for (const ExitCodeMeaning& row : kExitCodes)
        codes.push_back({{"code", static_cast<int>(row.code)}, {"name", row.name}, {"meaning", row.meaning}});
    return {{"schema", kExitCodesSchema}, {"exit_codes", codes}};
}

} // namespace host
