// The library's lowest layer: everything that differs between the Windows
// DLL and the POSIX shared library, declared once. posix/ and windows/ each
// implement it, and give the path separator of the library's path formats,
// the printf-format check and the size of a held file's path
// (platform_system.h); the build compiles one of them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "platform_system.h"

/* Room for "mm/dd/yy" and "hh:mm:ss" with their NUL. */
#define QU_CLOCK_TEXT_SIZE 9
/* Two huge pages of x86 (2 MiB each). */
#define QU_HUGE_PAGE_ADVICE_MIN_SIZE ((size_t)4 * 1024 * 1024)

/* A configuration file held for one operation: its bytes are read once
 * from source, and OpenNI's reader is handed readPath, which shows those
 * bytes and no others until the file is released. */
typedef struct QuHeldFile
{
    FILE* source;   /* open while the bytes are read (on Windows, until the release) */
    int copy;       /* the sealed copy's descriptor, or what stands at the path; -1 for none (always on Windows) */
    long copyOwner; /* the process that wrote the file copy at readPath; 0 for none (always on Windows) */
    char readPath[QU_HELD_PATH_SIZE];
} QuHeldFile;

/* The upgrade log at path, for reading and appending, created when absent:
 * what fopen's "a+" gives, but only when path itself is a regular file (on
 * Windows a file on a disk, in text mode, so lines end in CR LF). A link
 * planted at that path is not followed. NULL when the file is refused or
 * can't be opened. */
FILE* QuOpenLogFile(const char* path);
/* Opens the configuration file at path to be held, so that the reader
 * handed held->readPath meets the bytes read from held->source. 1 when a
 * file is held; 0 when there is none to read, and readPath then names what
 * the reader is to meet and report; -1 when something is there but can't
 * be opened. */
int QuHoldFile(const char* path, QuHeldFile* held);
/* Makes the bytes read from source what readPath shows until the release;
 * 0 when that can't be done, and readPath then names no file. */
int QuSealHeldFile(QuHeldFile* held, const void* bytes, size_t size);
void QuReleaseHeldFile(QuHeldFile* held);
/* The local time of moment; 0 when it can't be had. */
int QuLocalTime(const time_t* moment, struct tm* local);
/* The date and the time texts of the current moment, as the Windows
 * runtime's _strdate and _strtime give them, of one day. */
void QuDateTimeTexts(char date[QU_CLOCK_TEXT_SIZE], char clock[QU_CLOCK_TEXT_SIZE]);
/* Asks that the pages of a buffer not yet touched be backed by huge pages
 * where the system has them; a refusal changes nothing. */
void QuAdviseHugePages(void* buffer, size_t size);
