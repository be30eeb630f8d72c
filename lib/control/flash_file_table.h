// The sensor's flash file table: how it is read from the engine and how it
// is written to the upgrade log.
#pragma once

#include <XnStatus.h>

#include "device_records.h"

// Entries of the caller's array into which the table is read.
constexpr XnUInt16 FLASH_FILE_LIST_CAPACITY = 100;

// Name of a file type, "Unknown Type" beyond the known ones.
const char* FlashFileTypeName(XnUInt16 type);

// One read of the table into the caller's array. On success count is the
// number of entries that the engine reported, which may exceed the capacity:
// only the first FLASH_FILE_LIST_CAPACITY entries are then in the array.
XnStatus ReadFlashFileTable(FlashFileEntry (&entries)[FLASH_FILE_LIST_CAPACITY], XnUInt16& count);

// Reads the table and writes it to the upgrade log, one line per file.
XnStatus LogFileList();
