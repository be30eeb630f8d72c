// How the library's code is compiled on POSIX (platform.h).
#pragma once

/* Room for the path that OpenNI's reader is handed for a held file, and
 * whether what it names stays as it is once the file is released: a sealed
 * copy in memory does. */
#define QU_HELD_PATH_SIZE 64
#define QU_SEALED_COPY_OUTLIVES_HOLD 1
/* Where the process's own directory for the reader's copies is made, and
 * the start of the name of each such directory. */
#define QU_COPY_DIR_PARENT "/dev/shm"
#define QU_COPY_DIR_PREFIX "quarvel-config-"
#define QU_PATH_SEP "/"
#define QU_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))

#include <stddef.h>

/* Makes a directory of this process's user alone (0700) in parent, locked
 * by the descriptor *fd for as long as that stays open, and puts its path in
 * dir: only when parent is a directory (not a link) of the superuser's or
 * this user's, and one that other users may write to only with its sticky
 * bit. 0 when there is no such parent or the directory can't be made. */
int QuMakeCopyDir(const char* parent, char* dir, size_t size, int* fd);
/* Removes from parent the directories of copies that processes of this
 * user left as they ended without their release: those whose lock nobody
 * holds. No link, and no directory of another user's, is touched. */
void QuRemoveLeftCopyDirs(const char* parent);
