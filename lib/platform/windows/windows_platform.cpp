// The library's platform calls on Windows (platform.h).
#include "platform/platform.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* The upgrade log at path, for reading and appending, created when absent:
 * what fopen's "a+" gives (a text-mode stream, so lines end in CR LF), but
 * only when path itself is a file on a disk. A link or another reparse
 * point at that path is not followed, and a directory, a device or a pipe
 * is refused; the handle is not inherited by child processes. NULL when the
 * file is refused or can't be opened. */
FILE* QuOpenLogFile(const char* path)
{
    BY_HANDLE_FILE_INFORMATION info;
    FILE* stream;
    int fd;
    const HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return NULL;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    {
        CloseHandle(file);
        return NULL;
    }
    fd = _open_osfhandle((intptr_t)file, _O_APPEND | _O_TEXT);
    if (fd < 0)
    {
        CloseHandle(file);
        return NULL;
    }
    stream = _fdopen(fd, "a+");
    if (stream == NULL)
        _close(fd);
    return stream;
}
/* Opens the configuration file at path to be held: nobody may open it to
 * write, rename it or delete it while held->source is open (an open that
 * writes, already there, makes this one fail), so the profile reader, handed
 * the same path, meets the bytes read from source. 1 when held; 0 when
 * there is no file at path or a directory, and readPath is then path all
 * the same, for the reader to report; -1 when a file is there but can't be
 * opened. */
int QuHoldFile(const char* path, QuHeldFile* held)
{
    int fd;
    const HANDLE file =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    held->source = NULL;
    held->copy = -1;
    held->copyOwner = 0;
    snprintf(held->readPath, sizeof(held->readPath), "%s", path);
    if (file == INVALID_HANDLE_VALUE)
    {
        /* no file there, or a directory, which the reader reports */
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesA(path);
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                       (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                   ? 0
                   : -1;
    }
    fd = _open_osfhandle((intptr_t)file, _O_RDONLY | _O_BINARY);
    if (fd < 0)
    {
        CloseHandle(file);
        return -1;
    }
    held->source = _fdopen(fd, "rb");
    if (held->source == NULL)
        _close(fd);
    return held->source != NULL ? 1 : -1;
}
/* The bytes read from source are what the held file shows until its
 * release: its share mode keeps it as it is. */
int QuSealHeldFile(QuHeldFile* held, const void* bytes, size_t size)
{
    (void)held;
    (void)bytes;
    (void)size;
    return 1;
}
void QuReleaseHeldFile(QuHeldFile* held)
{
    if (held->source != NULL)
        fclose(held->source);
    held->source = NULL;
}
int QuLocalTime(const time_t* moment, struct tm* local)
{
    return localtime_s(local, moment) == 0;
}
/* The date and the time texts of one moment. _strdate and _strtime each
 * read the clock: when the date turned between them (at midnight) the time
 * is read again, so that no line pairs the old date with the new day's time. */
void QuDateTimeTexts(char date[QU_CLOCK_TEXT_SIZE], char clock[QU_CLOCK_TEXT_SIZE])
{
    char dateAfter[QU_CLOCK_TEXT_SIZE];
    _strdate(dateAfter);
    do
    {
        memcpy(date, dateAfter, QU_CLOCK_TEXT_SIZE);
        _strtime(clock);
        _strdate(dateAfter);
    } while (memcmp(date, dateAfter, QU_CLOCK_TEXT_SIZE) != 0);
}
/* Windows gives heap memory no such advice. */
void QuAdviseHugePages(void* buffer, size_t size)
{
    (void)buffer;
    (void)size;
}
