/* What differs between the Windows DLL and the POSIX shared library for
 * every user of the public header: the export and calling-convention
 * macros. */
#ifndef QUARVEL_PLATFORM_H
#define QUARVEL_PLATFORM_H

#if defined(_WIN32)
#define QU_CALL __cdecl
#if defined(QU_BUILDING_LIBRARY)
#define QU_EXPORT __declspec(dllexport)
#else
#define QU_EXPORT __declspec(dllimport)
#endif
#else
#if defined(__i386__)
#define QU_CALL __attribute__((cdecl))
#else
#define QU_CALL
#endif
#define QU_EXPORT __attribute__((visibility("default")))
#endif

#endif
