/* Everything that differs between the Windows DLL and the POSIX shared
 * library: export and calling-convention macros, the path separator of the
 * library's path formats, and the date and time texts of the log line. */
#ifndef QUARVEL_PLATFORM_H
#define QUARVEL_PLATFORM_H

#include <time.h>

#if defined(_WIN32)
#  define QU_CALL __cdecl
#  if defined(QU_BUILDING_LIBRARY)
#    define QU_EXPORT __declspec(dllexport)
#  else
#    define QU_EXPORT __declspec(dllimport)
#  endif
#  define QU_PATH_SEP "\\"
#else
#  if defined(__i386__)
#    define QU_CALL __attribute__((cdecl))
#  else
#    define QU_CALL
#  endif
#  define QU_EXPORT __attribute__((visibility("default")))
#  define QU_PATH_SEP "/"
#endif

/* Room for "mm/dd/yy" and "hh:mm:ss" with their NUL. */
#define QU_CLOCK_TEXT_SIZE 9

#if defined(_WIN32)
#  include <stdlib.h>
static inline void QuDateText(char text[QU_CLOCK_TEXT_SIZE]) { _strdate(text); }
static inline void QuTimeText(char text[QU_CLOCK_TEXT_SIZE]) { _strtime(text); }
#else
static inline void QuClockText(char text[QU_CLOCK_TEXT_SIZE], const char* format)
{
    time_t now = time(NULL);
    struct tm local;
    if (localtime_r(&now, &local) == NULL || strftime(text, QU_CLOCK_TEXT_SIZE, format, &local) == 0)
        text[0] = '\0';
}
/* The same texts that the Windows runtime's _strdate and _strtime give. */
static inline void QuDateText(char text[QU_CLOCK_TEXT_SIZE]) { QuClockText(text, "%m/%d/%y"); }
static inline void QuTimeText(char text[QU_CLOCK_TEXT_SIZE]) { QuClockText(text, "%H:%M:%S"); }
#endif

#endif
