#include "library/flash_map.h"

#include <algorithm>
#include <cstdio>

#include "host_text.h"

namespace host
{

namespace
{

constexpr char kFree = '.';
constexpr char kReadOnlyFill = '=';
constexpr char kMarker = 'M';
constexpr char kAreaOpen = '[';
constexpr char kAreaClose = ']';
constexpr char kManyIds = '*';
constexpr const char* kIdSymbols = "123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLNOPQRSTUVWXYZ";

// One symbol an id: digits, then letters (never the marker's M).
char IdSymbol(uint16_t id)
{
    const std::string symbols = kIdSymbols;
    // Id 10 gives 'a' and id 60 'Z'; 0 and ids from 61 on share the '*'.
    return id >= 1 && id <= symbols.size() ? symbols[id - 1] : kManyIds;
}

uint64_t FileEnd(const FlashFileRow& row)
{
    // An empty file counts as one byte, so its last column never comes before its first. The sum
    // is made in 64 bits and can't wrap.
    return uint64_t(row.offset) + std::max<uint64_t>(WordsToBytes(row.sizeInWords), 1);
}

} // namespace

uint64_t FlashMapSpan(const std::vector<const FileTable*>& tables, const std::optional<FlashArea>& area)
{
    uint64_t span = area ? area->end : 0;
    for (const FileTable* table : tables)
        for (const FlashFileRow& row : table->files)
            span = std::max(span, FileEnd(row));
    return std::max<uint64_t>(span, kFlashMapWidth);
}

FlashMap DrawFlashMap(const FileTable& table, const std::optional<FlashArea>& area, uint64_t span)
{
    if (span == 0)
        span = FlashMapSpan({&table}, area);
    const uint64_t cell = (span + kFlashMapWidth - 1) / kFlashMapWidth;
    std::string cells(kFlashMapWidth, kFree);
    // a column where a file's symbol stands: no later file takes it, so that
    // small files that share a column (the boot sector and the boot manager
    // in the first) each keep the first column of theirs that is free
    std::vector<bool> named(kFlashMapWidth, false);
    std::vector<const FlashFileRow*> byOffset;
    for (const FlashFileRow& row : table.files)
        byOffset.push_back(&row);
    std::stable_sort(byOffset.begin(), byOffset.end(),
                     [](const FlashFileRow* a, const FlashFileRow* b) { return a->offset < b->offset; });
    FlashMap map;
    for (const FlashFileRow* row : byOffset)
    {
        const size_t first = static_cast<size_t>(std::min<uint64_t>(row->offset / cell, kFlashMapWidth - 1));
        const size_t last = static_cast<size_t>(std::min<uint64_t>((FileEnd(*row) - 1) / cell, kFlashMapWidth - 1));
        const bool marker = row->type == UPGRADE_IN_PROGRESS;
        const char symbol = marker ? kMarker : IdSymbol(row->id);
        bool shown = false;
        for (size_t i = first; i <= last; ++i)
        {
            if (named[i])
                continue;
            const bool symbolHere = marker || !row->readOnly || !shown;
            cells[i] = symbolHere ? symbol : kReadOnlyFill;
            named[i] = symbolHere && !shown;
            shown = true;
        }
        // its columns all named by files before it: the next free column
        // after them, so that every file of the legend stands in the map
        for (size_t i = last + 1; !shown && i < kFlashMapWidth; ++i)
            if (!named[i] && cells[i] == kFree)
            {
                cells[i] = symbol;
                named[i] = true;
                shown = true;
            }
    }
    for (const FlashFileRow& row : table.files)
    {
        const bool marker = row.type == UPGRADE_IN_PROGRESS;
        const char symbol = marker ? kMarker : IdSymbol(row.id);
        map.legend.push_back(std::string(1, symbol) + " id " + std::to_string(row.id) + " " + row.typeName +
                             (row.readOnly ? " (read-only)" : "") + (marker ? " (upload marker)" : ""));
    }
    map.line = cells;
    if (area)
    {
        // the brackets stand between cells: the close one after the last cell of the area
        const size_t open = static_cast<size_t>(std::min<uint64_t>(area->first / cell, kFlashMapWidth));
        const size_t close = static_cast<size_t>(std::min<uint64_t>((area->end + cell - 1) / cell, kFlashMapWidth));
        map.line.insert(close, 1, kAreaClose);
        map.line.insert(open, 1, kAreaOpen);
    }
    map.drawn = "|" + map.line + "|";
    map.scale = "0x0 to " + Hex(span) + ", one column: " + Hex(cell) + " bytes";
    map.line = "0x0 " + map.drawn + " " + Hex(span) + " (one column: " + Hex(cell) + " bytes)";
    return map;
}

} // namespace host
