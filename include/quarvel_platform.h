/* Everything that differs between the Windows DLL and the POSIX shared
 * library: export and calling-convention macros for every user of the
 * public header; and, for the library's own build only, the path separator
 * of its path formats, the printf-format check, local time, the date and
 * time texts of the log line, and the huge-page advice for image buffers. */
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
#include <time.h>

/* Room for "mm/dd/yy" and "hh:mm:ss" with their NUL. */
#define QU_CLOCK_TEXT_SIZE 9
/* Two huge pages of x86 (2 MiB each). */
#define QU_HUGE_PAGE_ADVICE_MIN_SIZE ((size_t)4 * 1024 * 1024)

#if defined(_WIN32)
#  include <stdlib.h>
#  define QU_PATH_SEP "\\"
#  define QU_PRINTF_FORMAT(formatIndex, firstArgument)
static inline int QuLocalTime(const time_t* moment, struct tm* local) { return localtime_s(local, moment) == 0; }
/* The date and the time texts of one moment. */
static inline void QuDateTimeTexts(char date[QU_CLOCK_TEXT_SIZE], char clock[QU_CLOCK_TEXT_SIZE])
{
    _strdate(date);
    _strtime(clock);
}
/* Windows gives heap memory no such advice. */
static inline void QuAdviseHugePages(void* buffer, size_t size)
{
    (void)buffer;
    (void)size;
}
#else
#  include <sys/mman.h>
#  include <unistd.h>
#  define QU_PATH_SEP "/"
#  define QU_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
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
