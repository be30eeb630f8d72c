// Preloaded into the tool: its rehearsal's child, between its fork and its
// program's start, writes the file that QU_TEST_CHILD_FORKED names and waits
// there until the file QU_TEST_CHILD_GO names exists, then ends. It keeps
// from the parent's end what the system would deliver to it late on a busy
// machine (PR_SET_PDEATHSIG), so that a test sees, every time, what such a
// child still holds once its tool is gone.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// The waits of the child, and how long at most it waits for its go.
enum
{
    kPollMicroseconds = 10000,
    kMostPolls = 3000,
};

int prctl(int option, ...)
{
    va_list arguments;
    va_start(arguments, option);
    const unsigned long second = va_arg(arguments, unsigned long);
    const unsigned long third = va_arg(arguments, unsigned long);
    const unsigned long fourth = va_arg(arguments, unsigned long);
    const unsigned long fifth = va_arg(arguments, unsigned long);
    va_end(arguments);
    if (option == PR_SET_PDEATHSIG && getenv("QU_TEST_CHILD_FORKED") != NULL)
        return 0;
    return (int)syscall(SYS_prctl, option, second, third, fourth, fifth);
}

int execv(const char* path, char* const argv[])
{
    const char* forked = getenv("QU_TEST_CHILD_FORKED");
    const char* go = getenv("QU_TEST_CHILD_GO");
    if (forked == NULL || go == NULL)
        return execve(path, argv, environ);
    const int mark = open(forked, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (mark >= 0)
        close(mark);
    for (int i = 0; i < kMostPolls && access(go, F_OK) != 0; ++i)
        usleep(kPollMicroseconds);
    _exit(0);
}
