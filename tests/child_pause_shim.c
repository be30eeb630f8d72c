// Preloaded into the tool: its rehearsal's child, between its fork and its
// program's start, writes the file that QU_TEST_CHILD_FORKED names and waits
// there until the file QU_TEST_CHILD_GO names exists, then ends. It keeps
// from the parent's end what the system would deliver to it late on a busy
// machine (PR_SET_PDEATHSIG), so that a test sees, every time, what such a
// child still holds once its tool is gone.
//
// With QU_TEST_CHILD_HELD set instead, the child waits right after the
// fork, before its first own step, once it has written its process id into
// the file that variable names: a child that the system has not yet run
// when its tool is killed. It waits, rather than stopping, since a stopped
// child whose tool dies is sent SIGHUP and SIGCONT by the system at once;
// the test kills it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

pid_t fork(void)
{
    pid_t (*const systemFork)(void) = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
    const pid_t child = systemFork();
    const char* held = getenv("QU_TEST_CHILD_HELD");
    if (child != 0 || held == NULL)
        return child;
    // written whole under another name, so that the test never reads a part
    char partial[4096];
    snprintf(partial, sizeof(partial), "%s.partial", held);
    const int mark = open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (mark >= 0)
    {
        char pid[32];
        const int length = snprintf(pid, sizeof(pid), "%ld", (long)getpid());
        if (write(mark, pid, (size_t)length) == length)
            rename(partial, held);
        close(mark);
    }
    for (int i = 0; i < kMostPolls; ++i)
        usleep(kPollMicroseconds);
    _exit(0);
}
