/* SPDX-License-Identifier: MIT */
/* The right tree with the flush left out: into a pipe or a file the start
 * line is still in the buffer at each fork, so every child gets a copy of
 * it and prints it again at its exit. At a terminal it looks right. */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void)
{
    printf("start: pid %d\n", (int)getpid());
    for (int i = 0; i < 2; i++) {
        fork();
    }
    while (wait(NULL) > 0) {
    }
    printf("pid: %d parent_pid: %d\n", (int)getpid(), (int)getppid());
    return 0;
}
