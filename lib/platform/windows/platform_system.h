// How the library's code is compiled on Windows (platform.h).
#pragma once

/* Room for the path that OpenNI's reader is handed for a held file, and
 * whether what it names stays as it is once the file is released: the hold
 * of a file on Windows does not. */
#define QU_HELD_PATH_SIZE 260
#define QU_SEALED_COPY_OUTLIVES_HOLD 0
#define QU_PATH_SEP "\\"
#define QU_PRINTF_FORMAT(formatIndex, firstArgument)
