// The small texts that the tool's messages are made of, written once for
// every folder of the host: numbers in hexadecimal, file versions, lists,
// the log's dates in ISO 8601.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host
{

// "0x1F000": an offset, a size or a CRC as the tool shows it.
std::string Hex(uint64_t value);
// A 16-bit CRC as the table shows it: four hex digits ("0x0497").
std::string Crc16Text(uint32_t crc);
// A path of the library's texts as the tool's own lines show it: "5.3/./Config.002"
// as "5.3/Config.002" (the library's log and its --json values keep its own).
std::string ShownPath(const std::string& path);
// Help text laid out for a terminal of columns: each longer line broken
// between words, its continuation lines indented to where its text begins
// (an option's or a code's description, after a gap of two blanks), so that
// no line is longer than columns unless one word is.
std::string WrapHelp(const std::string& text, size_t columns);
// "5.3.45" from a file version (major in bits 24-31, minor 16-23, build 0-15).
std::string VersionText(uint32_t version);
// The parts with separator between each two.
std::string Joined(const std::vector<std::string>& parts, const char* separator);
// "the upgrade log cannot be written in <current directory>/ULog", how every
// command begins to say that the library could not open its log.
std::string LogCannotBeWritten();

// The local date and time of the library's log lines ("12/24/26",
// "03:05:17") in ISO 8601 with the UTC offset that the system's time zone
// had then ("2026-12-24T03:05:17+01:00"); empty when they are not such texts.
std::string IsoTimeOfLog(const std::string& date, const std::string& time);

} // namespace host
