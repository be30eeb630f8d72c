/* Everything that differs between the Windows DLL and the POSIX shared
 * library: export and calling-convention macros for every user of the
 * public header; and, for the library's own build only, the path separator
 * of its path formats, the printf-format check, local time, and the date and
 * time texts of the log line. */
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

#include <time.h>

/* Room for "mm/dd/yy" and "hh:mm:ss" with their NUL. */
#define QU_CLOCK_TEXT_SIZE 9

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
#else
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
#endif

#endif /* QU_BUILDING_LIBRARY */

#endif
