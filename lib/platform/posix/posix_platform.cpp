// The library's platform calls on POSIX (platform.h).
#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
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

/* Makes a directory of this process's user alone (0700) in parent, locked
 * by the descriptor *fd for as long as that stays open, and puts its path in
 * dir: only when parent is a directory (not a link) of the superuser's or
 * this user's, and one that other users may write to only with its sticky
 * bit, so that nobody else can rename, replace or enter what is made there.
 * 0 when there is no such parent or the directory can't be made. */
int QuMakeCopyDir(const char* parent, char* dir, size_t size, int* fd)
{
    struct stat info, named;
    const uid_t user = geteuid();
    *fd = -1;
    if (lstat(parent, &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_uid != 0 && info.st_uid != user) ||
        ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0))
        return 0;
    if (snprintf(dir, size, "%s/" QU_COPY_DIR_PREFIX "XXXXXX", parent) >= (int)size || mkdtemp(dir) == NULL)
        return 0;
    *fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    /* a sweep of what ended processes left may have taken it before its lock */
    if (*fd < 0 || flock(*fd, LOCK_EX | LOCK_NB) != 0 || fstat(*fd, &info) != 0 || lstat(dir, &named) != 0 ||
        info.st_dev != named.st_dev || info.st_ino != named.st_ino || info.st_uid != user ||
        (info.st_mode & 07777) != 0700)
    {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
        return 0;
    }
    return 1;
}
/* Removes from parent the directories of copies that processes of this
 * user left as they ended without their release (killed, or crashed): those
 * whose lock nobody holds. Nothing else is touched: no link, and no
 * directory of another user's. */
void QuRemoveLeftCopyDirs(const char* parent)
{
    DIR* const listing = opendir(parent);
    const struct dirent* entry;
    if (listing == NULL)
        return;
    while ((entry = readdir(listing)) != NULL)
    {
        struct stat info;
        DIR* copies;
        int fd;
        if (strncmp(entry->d_name, QU_COPY_DIR_PREFIX, strlen(QU_COPY_DIR_PREFIX)) != 0)
            continue;
        fd = openat(dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (fstat(fd, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 07777) == 0700 &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && (copies = fdopendir(dup(fd))) != NULL)
        {
            const struct dirent* copy;
            while ((copy = readdir(copies)) != NULL)
                if (strcmp(copy->d_name, ".") != 0 && strcmp(copy->d_name, "..") != 0)
                    unlinkat(fd, copy->d_name, 0);
            closedir(copies);
            unlinkat(dirfd(listing), entry->d_name, AT_REMOVEDIR);
        }
        close(fd);
    }
    closedir(listing);
}
namespace
{

/* The directory of this process's copies, made when first asked for and
 * after the last copy in it was removed; NULL when none can be made. A
 * process forked from the one that made it makes its own. */
const char* QuCopyDir(int forget)
{
    static char dir[QU_HELD_PATH_SIZE - 12];
    static pid_t maker;
    static int lock = -1;
    if (forget || maker != getpid())
    {
        /* a forked process's copy of the lock leaves its maker's lock held */
        if (lock >= 0)
            close(lock);
        lock = -1;
        maker = 0;
    }
    if (forget)
        return NULL;
    if (maker == 0)
    {
        QuRemoveLeftCopyDirs(QU_COPY_DIR_PARENT);
        if (!QuMakeCopyDir(QU_COPY_DIR_PARENT, dir, sizeof(dir), &lock))
            return NULL;
        maker = getpid();
    }
    return dir;
}
/* Writes size bytes to the new file at path, read-only for its owner. */
int QuWriteCopyFile(const char* path, const void* bytes, size_t size)
{
    const char* at = (const char*)bytes;
    size_t left = size;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    if (fd < 0)
        return 0;
    while (left > 0)
    {
        const ssize_t written = write(fd, at, left);
        if (written <= 0)
            break;
        at += written;
        left -= (size_t)written;
    }
    /* the mode that the umask left may not let the owner read it */
    if (fchmod(fd, 0400) != 0)
        left = size + 1;
    if (close(fd) != 0 || left != 0)
    {
        unlink(path);
        return 0;
    }
    return 1;
}
} // namespace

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
    held->copyOwner = 0;
    snprintf(held->readPath, sizeof(held->readPath), "/proc/self/fd/-1");
    held->copy = open(path, O_PATH | O_CLOEXEC);
    if (held->copy < 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    snprintf(place, sizeof(place), "/proc/%ld/fd/%d", (long)getpid(), held->copy);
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
/* Puts the bytes read from source into a private copy, and closes source:
 * readPath shows those bytes until the release, whatever happens to the
 * file at path or through a mapping of it. The copy is a read-only file in
 * this process's own directory (QuCopyDir), which a reader opens by a short
 * path; where that directory can't be had, it is a copy in memory sealed
 * against every write, growth and shrinking, named through /proc. 0 when
 * no copy can be made; readPath then names no file. */
int QuSealHeldFile(QuHeldFile* held, const void* bytes, size_t size)
{
    static unsigned copies;
    const char* at = (const char*)bytes;
    const char* dir = QuCopyDir(0);
    size_t left = size;
    fclose(held->source);
    held->source = NULL;
    close(held->copy);
    held->copy = -1;
    if (dir != NULL)
    {
        snprintf(held->readPath, sizeof(held->readPath), "%s/%u", dir, ++copies);
        if (QuWriteCopyFile(held->readPath, bytes, size))
        {
            held->copyOwner = (long)getpid();
            return 1;
        }
    }
    snprintf(held->readPath, sizeof(held->readPath), "/proc/self/fd/-1");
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
    /* the process's own number spares the reader the lookup of /proc/self */
    snprintf(held->readPath, sizeof(held->readPath), "/proc/%ld/fd/%d", (long)getpid(), held->copy);
    return 1;
}
/* Closes what the hold keeps open; a file copy is removed by the process
 * that wrote it, and its directory with the last copy in it. */
void QuReleaseHeldFile(QuHeldFile* held)
{
    if (held->source != NULL)
        fclose(held->source);
    if (held->copy >= 0)
        close(held->copy);
    if (held->copyOwner != 0 && held->copyOwner == (long)getpid() && unlink(held->readPath) == 0)
    {
        char* const slash = strrchr(held->readPath, '/');
        *slash = '\0';
        if (rmdir(held->readPath) == 0)
            QuCopyDir(1);
    }
    held->source = NULL;
    held->copy = -1;
    held->copyOwner = 0;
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
