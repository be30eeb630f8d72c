// A map of the flash that a person takes in at a glance: one line of text
// across the flash, each file's span marked by its id, read-only files and
// the upload marker set apart, the upgrade area bracketed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/upgrade_log_reader.h"

namespace host
{

// The upgrade area as the library logged it: from first up to end.
struct FlashArea
{
    uint32_t first = 0;
    uint32_t end = 0;
};

// Columns of the map line.
constexpr size_t kFlashMapWidth = 64;

// The map line and its legend ("1 BOOT_SECTOR (read-only)", ...). Every map
// drawn with the same span lines up with the others.
struct FlashMap
{
    // the map with its ends and its scale, as reports carry it:
    // "0x0 |12..[33]| 0x110400 (one column: 0x4410 bytes)"
    std::string line;
    // the same in two parts, so that a terminal of 80 columns takes each:
    // "|12..[33]|" and "0x0 to 0x110400, one column: 0x4410 bytes"
    std::string drawn;
    std::string scale;
    std::vector<std::string> legend;
};

// The flash up to span bytes (the end of the last file or of the area, when
// span is 0).
FlashMap DrawFlashMap(const FileTable& table, const std::optional<FlashArea>& area, uint64_t span = 0);
// The bytes that a map of these tables and this area must span.
uint64_t FlashMapSpan(const std::vector<const FileTable*>& tables, const std::optional<FlashArea>& area);

} // namespace host
