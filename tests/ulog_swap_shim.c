// Preloaded into the tool: at the moment the library opens its log
// ("ULog/quarvel_log_..." relative to its current directory), the package's
// ULog, which QU_TEST_SWAP_ULOG names, is moved aside and a link to
// QU_TEST_SWAP_TO put in its place, once: a swap by the package's owner at
// the worst moment, every time.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int swapped = 0;

static void SwapAtLogOpening(const char* path)
{
    const char* ulog = getenv("QU_TEST_SWAP_ULOG");
    const char* to = getenv("QU_TEST_SWAP_TO");
    if (swapped || ulog == NULL || to == NULL || strncmp(path, "ULog/quarvel_log_", 17) != 0)
        return;
    swapped = 1;
    char aside[4096];
    snprintf(aside, sizeof(aside), "%s.before", ulog);
    if (rename(ulog, aside) == 0 && symlink(to, ulog) == 0)
        return;
    fprintf(stderr, "ulog_swap_shim: the swap failed\n");
}

static int Open(const char* path, int flags, va_list more)
{
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(more, int) : 0;
    SwapAtLogOpening(path);
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

int open(const char* path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    const int fd = Open(path, flags, more);
    va_end(more);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    const int fd = Open(path, flags, more);
    va_end(more);
    return fd;
}
