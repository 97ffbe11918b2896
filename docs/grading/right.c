/* SPDX-License-Identifier: MIT */
/* The assignment done right: one start line, flushed before the first
 * fork, two fork passes that every process runs, and each parent waiting
 * for its children before it prints its own line. */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void)
{
    printf("start: pid %d\n", (int)getpid());
    fflush(stdout);
    for (int i = 0; i < 2; i++) {
        if (fork() < 0) {
            perror("fork");
            return 1;
        }
    }
    while (wait(NULL) > 0) {
    }
    printf("pid: %d parent_pid: %d\n", (int)getpid(), (int)getppid());
    return 0;
}
