/* Everything that differs between the Windows DLL and the POSIX shared
 * library: export and calling-convention macros for every user of the
 * public header; and, for the library's own build only, the path separator
 * of its path formats, the printf-format check, local time, the date and
 * time texts of the log line, how the log file and the configuration
 * files are opened, what tells one state of a configuration file from
 * another, and the huge-page advice for image buffers. */
#ifndef QUARVEL_PLATFORM_H
#define QUARVEL_PLATFORM_H

#if defined(_WIN32)
#  define QU_CALL __cdecl
#  if defined(QU_BUILDING_LIBRARY)
#    define QU_EXPORT __declspec(dllexport)
#  else
#    define QU_EXPORT __declspec(dllimport)
#  endif
#else
#  if defined(__i386__)
#    define QU_CALL __attribute__((cdecl))
#  else
#    define QU_CALL
#  endif
#  define QU_EXPORT __attribute__((visibility("default")))
#endif

#if defined(QU_BUILDING_LIBRARY)

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

/* Room for "mm/dd/yy" and "hh:mm:ss" with their NUL. */
#define QU_CLOCK_TEXT_SIZE 9
/* Two huge pages of x86 (2 MiB each). */
#define QU_HUGE_PAGE_ADVICE_MIN_SIZE ((size_t)4 * 1024 * 1024)

/* One state of a file: the file itself (its volume or device and its number
 * there), its size, the time its bytes last changed and the time anything of
 * it last changed. A file written again has another stamp, unless it was
 * written again within one step of its file system's clock. */
typedef struct QuFileStamp
{
    uint64_t device;
    uint64_t file;
    uint64_t size;
    uint64_t modified;
    uint64_t changed;
} QuFileStamp;

static inline int QuSameFileStamp(const QuFileStamp* a, const QuFileStamp* b)
{
    return a->device == b->device && a->file == b->file && a->size == b->size && a->modified == b->modified &&
           a->changed == b->changed;
}

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#  include <stdlib.h>
#  include <string.h>
#  include <windows.h>
#  define QU_PATH_SEP "\\"
#  define QU_PRINTF_FORMAT(formatIndex, firstArgument)
/* The upgrade log at path, for reading and appending, created when absent:
 * what fopen's "a+" gives (a text-mode stream, so lines end in CR LF), but
 * only when path itself is a file on a disk. A link or another reparse
 * point at that path is not followed, and a directory, a device or a pipe
 * is refused; the handle is not inherited by child processes. NULL when the
 * file is refused or can't be opened. */
static inline FILE* QuOpenLogFile(const char* path)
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
/* The file at path, for reading its bytes. */
static inline FILE* QuOpenFileToRead(const char* path) { return fopen(path, "rb"); }
/* File times count 100 ns from 1601. */
#  define QU_FILE_TIME_UNITS_PER_SECOND 10000000u
/* The stamp of an open file; 0 when it can't be examined. The time of any
 * change (Vista's) is beyond the Windows XP that OpenNI's headers build for:
 * the creation time stands in for it, and a writer who puts the write time
 * back keeps the stamp. The profile reader writes nothing past its buffers
 * whatever it meets. */
static inline int QuGetFileStamp(FILE* file, QuFileStamp* stamp)
{
    BY_HANDLE_FILE_INFORMATION info;
    const HANDLE handle = (HANDLE)_get_osfhandle(_fileno(file));
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return 0;
    stamp->device = info.dwVolumeSerialNumber;
    stamp->file = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    stamp->size = ((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
    stamp->modified = ((uint64_t)info.ftLastWriteTime.dwHighDateTime << 32) | info.ftLastWriteTime.dwLowDateTime;
    stamp->changed = ((uint64_t)info.ftCreationTime.dwHighDateTime << 32) | info.ftCreationTime.dwLowDateTime;
    return 1;
}
/* Now, as file times count. */
static inline uint64_t QuFileTimeNow(void)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
}
static inline int QuLocalTime(const time_t* moment, struct tm* local) { return localtime_s(local, moment) == 0; }
/* The date and the time texts of one moment. _strdate and _strtime each
 * read the clock: when the date turned between them (at midnight) the time
 * is read again, so that no line pairs the old date with the new day's time. */
static inline void QuDateTimeTexts(char date[QU_CLOCK_TEXT_SIZE], char clock[QU_CLOCK_TEXT_SIZE])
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
static inline void QuAdviseHugePages(void* buffer, size_t size)
{
    (void)buffer;
    (void)size;
}
#else
#  include <fcntl.h>
#  include <sys/mman.h>
#  include <sys/stat.h>
#  include <unistd.h>
#  define QU_PATH_SEP "/"
#  define QU_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
/* The mode of a file that an open creates, before the umask takes its part:
 * what fopen gives. */
#  define QU_CREATED_FILE_MODE 0666
/* File times count nanoseconds from 1970. */
#  define QU_FILE_TIME_UNITS_PER_SECOND 1000000000u
/* path opened with flags and kept, as a stream of mode, only when it is a
 * regular file; NULL otherwise. A FIFO or a device at path is refused
 * without waiting on it. */
static inline FILE* QuOpenRegularFile(const char* path, int flags, const char* mode)
{
    struct stat info;
    FILE* file;
    const int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, QU_CREATED_FILE_MODE);
    if (fd < 0)
        return NULL;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || fcntl(fd, F_SETFL, flags & O_APPEND) != 0)
    {
        close(fd);
        return NULL;
    }
    file = fdopen(fd, mode);
    if (file == NULL)
        close(fd);
    return file;
}

/* The upgrade log at path, for reading and appending, created when absent
 * with the mode that the umask leaves of 0666: what fopen's "a+" gives, but
 * only when path itself is a regular file. A
 * symbolic link planted at that path is not followed, so a process with
 * rights that the directory's writers lack appends to no other file. The
 * directories above may still be links. NULL when the file is refused or
 * can't be opened. */
static inline FILE* QuOpenLogFile(const char* path)
{
    return QuOpenRegularFile(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, "a+");
}

/* The regular file at path, for reading its bytes; a link is followed.
 * NULL when it is missing, can't be opened or is no regular file. */
static inline FILE* QuOpenFileToRead(const char* path) { return QuOpenRegularFile(path, O_RDONLY, "rb"); }

/* The stamp of an open file; 0 when it can't be examined. */
static inline int QuGetFileStamp(FILE* file, QuFileStamp* stamp)
{
    struct stat info;
    if (fstat(fileno(file), &info) != 0)
        return 0;
    stamp->device = (uint64_t)info.st_dev;
    stamp->file = (uint64_t)info.st_ino;
    stamp->size = (uint64_t)info.st_size;
    stamp->modified = (uint64_t)info.st_mtim.tv_sec * QU_FILE_TIME_UNITS_PER_SECOND + (uint64_t)info.st_mtim.tv_nsec;
    stamp->changed = (uint64_t)info.st_ctim.tv_sec * QU_FILE_TIME_UNITS_PER_SECOND + (uint64_t)info.st_ctim.tv_nsec;
    return 1;
}
/* Now, as file times count. */
static inline uint64_t QuFileTimeNow(void)
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return 0;
    return (uint64_t)now.tv_sec * QU_FILE_TIME_UNITS_PER_SECOND + (uint64_t)now.tv_nsec;
}

static inline int QuLocalTime(const time_t* moment, struct tm* local) { return localtime_r(moment, local) != NULL; }
/* The same texts that the Windows runtime's _strdate and _strtime give, from
 * one reading of the clock. */
static inline void QuDateTimeTexts(char date[QU_CLOCK_TEXT_SIZE], char clock[QU_CLOCK_TEXT_SIZE])
{
    time_t now = time(NULL);
    struct tm local;
    date[0] = '\0';
    clock[0] = '\0';
    if (!QuLocalTime(&now, &local))
        return;
    if (strftime(date, QU_CLOCK_TEXT_SIZE, "%m/%d/%y", &local) == 0)
        date[0] = '\0';
    if (strftime(clock, QU_CLOCK_TEXT_SIZE, "%H:%M:%S", &local) == 0)
        clock[0] = '\0';
}
/* Asks that the pages of a buffer not yet touched be backed by huge pages
 * where the kernel has them, so that filling it takes one page fault for
 * each huge page in place of one for each small page. Only buffers of at
 * least QU_HUGE_PAGE_ADVICE_MIN_SIZE are advised: a smaller one seldom holds
 * a whole aligned huge page, and would only split the heap's mapping. Only
 * whole pages can be advised: the advice starts at the first page boundary
 * in the buffer. A refusal changes nothing, so its result is not wanted. */
static inline void QuAdviseHugePages(void* buffer, size_t size)
{
#if defined(MADV_HUGEPAGE)
    if (size < QU_HUGE_PAGE_ADVICE_MIN_SIZE)
        return;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t start = ((uintptr_t)buffer + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t)buffer + size;
    if (end > start)
        (void)madvise((void*)start, end - start, MADV_HUGEPAGE);
#else
    (void)buffer;
    (void)size;
#endif
}
#endif

#endif /* QU_BUILDING_LIBRARY */

#endif
