// What another local user can do to the package's lock: take a lock on a
// path in one of several ways and keep it until killed. Prints "held" once
// it holds, or "refused: <reason>" when the system refused it.
//
//   lock_taker flock PATH             flock(2) on PATH opened for reading
//   lock_taker passed-flock PATH      the same in a child that passes its
//                                     descriptor into a socket's queue and ends
//   lock_taker read-lock PATH         an fcntl read lock, PATH opened for reading
//   lock_taker ofd-read-lock PATH     the same as an open file description's lock
//   lock_taker write-lock PATH        an fcntl write lock, PATH opened for writing
//   lock_taker ofd-write-lock PATH    the same as an open file description's lock
//   lock_taker passed-ofd-write PATH  the same in a child that passes its
//                                     descriptor into a socket's queue and ends
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static int Refused(const char* what)
{
    printf("refused: %s: %s\n", what, strerror(errno));
    fflush(stdout);
    return 1;
}

static int Lock(int fd, int command, short type)
{
    struct flock range;
    memset(&range, 0, sizeof(range));
    range.l_type = type;
    range.l_whence = SEEK_SET;
    return fcntl(fd, command, &range);
}

// Takes the lock as how says; the descriptor that holds it, or -1.
static int Take(const char* how, const char* path)
{
    const int writing = strstr(how, "write") != NULL;
    const int fd = open(path, writing ? O_RDWR : O_RDONLY);
    if (fd < 0)
        return -1;
    int taken = -1;
    if (strstr(how, "flock") != NULL)
        taken = flock(fd, LOCK_EX | LOCK_NB);
    else if (strstr(how, "ofd") != NULL)
        taken = Lock(fd, F_OFD_SETLK, writing ? F_WRLCK : F_RDLCK);
    else
        taken = Lock(fd, F_SETLK, writing ? F_WRLCK : F_RDLCK);
    if (taken != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// A child takes the lock and sends its descriptor into the socket's queue,
// where no process holds it, then ends; the queue keeps the description open.
static int TakeAndPass(const char* how, const char* path, int* keep)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, ends) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0)
    {
        const int fd = Take(how, path);
        if (fd < 0)
            _exit(1);
        char byte = 0;
        struct iovec data = {&byte, 1};
        char room[CMSG_SPACE(sizeof(int))];
        memset(room, 0, sizeof(room));
        struct msghdr message;
        memset(&message, 0, sizeof(message));
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = room;
        message.msg_controllen = sizeof(room);
        struct cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof(int));
        _exit(sendmsg(ends[0], &message, 0) == 1 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    *keep = ends[1];
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "usage: lock_taker HOW PATH\n");
        return 2;
    }
    const char* how = argv[1];
    int kept = -1;
    if (strncmp(how, "passed-", 7) == 0 ? TakeAndPass(how, argv[2], &kept) != 0 : (kept = Take(how, argv[2])) < 0)
        return Refused(how);
    printf("held\n");
    fflush(stdout);
    for (;;)
        pause();
}
