// The library's platform calls on POSIX (platform.h).
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

/* The mode of a file that an open creates, before the umask takes its part:
 * what fopen gives. */
#define QU_CREATED_FILE_MODE 0666
/* path opened with flags and kept, as a stream of mode, only when it is a
 * regular file; NULL otherwise. A FIFO or a device at path is refused
 * without waiting on it. */
FILE* QuOpenRegularFile(const char* path, int flags, const char* mode)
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

} // namespace

/* The upgrade log at path, for reading and appending, created when absent
 * with the mode that the umask leaves of 0666: what fopen's "a+" gives, but
 * only when path itself is a regular file. A
 * symbolic link planted at that path is not followed, so a process with
 * rights that the directory's writers lack appends to no other file. The
 * directories above may still be links. NULL when the file is refused or
 * can't be opened. */
FILE* QuOpenLogFile(const char* path)
{
    return QuOpenRegularFile(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, "a+");
}

/* Opens the configuration file at path to be held, following a link as
 * OpenNI's reader does. 1 when a regular file is held, to be read from
 * source. 0 when there is none to read: readPath then names what the reader
 * is to meet and report, as it always has: no file at all when path names
 * none (no descriptor has a negative number), even when one appears there
 * meanwhile; and the very FIFO, directory or device that path named, held
 * by a descriptor that opens nothing. -1 when something is there but can't
 * be opened or examined. */
int QuHoldFile(const char* path, QuHeldFile* held)
{
    struct stat info;
    char place[QU_HELD_PATH_SIZE];
    int fd;
    held->source = NULL;
    held->copy = -1;
    snprintf(held->readPath, sizeof(held->readPath), "/proc/self/fd/-1");
    held->copy = open(path, O_PATH | O_CLOEXEC);
    if (held->copy < 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    snprintf(place, sizeof(place), "/proc/self/fd/%d", held->copy);
    if (fstat(held->copy, &info) != 0)
        return -1;
    if (!S_ISREG(info.st_mode))
    {
        memcpy(held->readPath, place, sizeof(place));
        return 0;
    }
    /* the inode just examined, whatever path names by now */
    fd = open(place, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    held->source = fdopen(fd, "rb");
    if (held->source == NULL)
    {
        close(fd);
        return -1;
    }
    return 1;
}
/* Puts the bytes read from source into a private copy in memory, sealed
 * against every write, growth and shrinking, and closes source: readPath,
 * the copy's name in /proc, shows those bytes until the release, whatever
 * happens to the file at path or through a mapping of it. 0 when the copy
 * can't be made; readPath then names no file. */
int QuSealHeldFile(QuHeldFile* held, const void* bytes, size_t size)
{
    const char* at = (const char*)bytes;
    size_t left = size;
    fclose(held->source);
    held->source = NULL;
    close(held->copy);
    held->copy = memfd_create("quarvel-config", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (held->copy < 0)
        return 0;
    while (left > 0)
    {
        const ssize_t written = write(held->copy, at, left);
        if (written <= 0)
            break;
        at += written;
        left -= (size_t)written;
    }
    if (left != 0 || fcntl(held->copy, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK) != 0)
    {
        close(held->copy);
        held->copy = -1;
        return 0;
    }
    snprintf(held->readPath, sizeof(held->readPath), "/proc/self/fd/%d", held->copy);
    return 1;
}
void QuReleaseHeldFile(QuHeldFile* held)
{
    if (held->source != NULL)
        fclose(held->source);
    if (held->copy >= 0)
        close(held->copy);
    held->source = NULL;
    held->copy = -1;
}

int QuLocalTime(const time_t* moment, struct tm* local)
{
    return localtime_r(moment, local) != NULL;
}
/* The same texts that the Windows runtime's _strdate and _strtime give, from
 * one reading of the clock. */
void QuDateTimeTexts(char date[QU_CLOCK_TEXT_SIZE], char clock[QU_CLOCK_TEXT_SIZE])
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
void QuAdviseHugePages(void* buffer, size_t size)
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
