/* SPDX-License-Identifier: MIT */
/* The right tree, but each parent waits once, for one child: the first
 * process has two, and leaves the other to its adopter. */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void)
{
    printf("start: pid %d\n", (int)getpid());
    fflush(stdout);
    for (int i = 0; i < 2; i++) {
        fork();
    }
    wait(NULL);
    printf("pid: %d parent_pid: %d\n", (int)getpid(), (int)getppid());
    return 0;
}
