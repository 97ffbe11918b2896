/* SPDX-License-Identifier: MIT */
/* A chain instead of the tree: a parent leaves the loop once it has
 * forked, so only the newest child forks again. Four processes, as the
 * tree has, but each one the only child of the one before. */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void)
{
    printf("start: pid %d\n", (int)getpid());
    fflush(stdout);
    for (int i = 0; i < 3; i++) {
        if (fork() != 0) {
            break;
        }
    }
    while (wait(NULL) > 0) {
    }
    printf("pid: %d parent_pid: %d\n", (int)getpid(), (int)getppid());
    return 0;
}
