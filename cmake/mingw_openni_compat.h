/* Lets OpenNI 1.5's Windows headers and sources build with mingw-w64's GCC.
 * It is force-included (-include) ahead of every file of OpenNI.dll and of
 * every file that uses OpenNI's headers, so OpenNI's own files stay as
 * Debian ships them. */
#ifndef QU_MINGW_OPENNI_COMPAT_H
#define QU_MINGW_OPENNI_COMPAT_H

#if defined(_WIN32) && !defined(_MSC_VER)

/* What XnPlatformWin32.h sets before the system headers, then the system
 * headers it includes: read here first, they never see the claim below. */
#ifndef WINVER
#define WINVER 0x0501
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0501
#endif
#ifndef _WIN32_WINDOWS
#define _WIN32_WINDOWS 0x0410
#endif
#ifndef _WIN32_IE
#define _WIN32_IE 0x0600
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef _CRT_SECURE_NO_DEPRECATE
#define _CRT_SECURE_NO_DEPRECATE 1
#endif
#include <windows.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <malloc.h>
#include <io.h>
#include <time.h>
#include <assert.h>
#include <float.h>
#include <crtdbg.h>

/* XnPlatform.h accepts no Windows compiler but Visual Studio 2003 to 2010.
 * It is read once here as if under Visual Studio 2010, which also gives
 * __declspec(deprecated) to OpenNI's deprecated calls, as GCC reads it;
 * its include guard keeps it from being read again. */
#define _MSC_VER 1600
#include <XnPlatform.h>
#undef _MSC_VER

/* GCC's forms of what XnPlatformWin32.h gives in Visual Studio's: variadic
 * macros as on Linux (an empty argument list leaves no stray comma), no
 * __pragma(warning), and __thread for thread-local variables. */
#undef XN_PLATFORM_VAARGS_TYPE
#define XN_PLATFORM_VAARGS_TYPE XN_PLATFORM_USE_GCC_VAARGS_STYLE
#undef XN_PRAGMA_START_DISABLED_WARNING_SECTION
#define XN_PRAGMA_START_DISABLED_WARNING_SECTION(warnings)
#undef XN_PRAGMA_STOP_DISABLED_WARNING_SECTION
#define XN_PRAGMA_STOP_DISABLED_WARNING_SECTION
#undef XN_THREAD_STATIC
#define XN_THREAD_STATIC __thread

#ifdef XN_EXPORTS
/* msvcrt.dll, the C runtime that mingw-w64 links to, has no _recalloc (only
 * Visual Studio's later runtimes do); OpenNI's xnOSRecalloc gets this one:
 * resize the block and clear the bytes it gained, as _recalloc does. */
static inline void* qu_recalloc(void* block, size_t count, size_t size)
{
    if (size != 0 && count > (size_t)-1 / size) {
        return NULL;
    }
    const size_t total = count * size;
    const size_t before = block != NULL ? _msize(block) : 0;
    char* const resized = (char*)realloc(block, total);
    if (resized != NULL && total > before) {
        memset(resized + before, 0, total - before);
    }
    return resized;
}
#define _recalloc qu_recalloc
#endif

#endif
#endif
