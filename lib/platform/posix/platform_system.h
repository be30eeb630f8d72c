// How the library's code is compiled on POSIX (platform.h).
#pragma once

/* Room for the path that OpenNI's reader is handed for a held file, and
 * whether what it names stays as it is once the file is released: a sealed
 * copy in memory does. */
#define QU_HELD_PATH_SIZE 32
#define QU_SEALED_COPY_OUTLIVES_HOLD 1
#define QU_PATH_SEP "/"
#define QU_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
