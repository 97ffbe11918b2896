/* SPDX-License-Identifier: MIT */
/* The right tree, but the child of the second pass writes through a null
 * pointer before it prints, and dies of SIGSEGV. */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void)
{
    printf("start: pid %d\n", (int)getpid());
    fflush(stdout);
    for (int i = 0; i < 2; i++) {
        if (fork() == 0 && i == 1) {
            int* volatile nowhere = NULL;
            *nowhere = 1;
        }
    }
    while (wait(NULL) > 0) {
    }
    printf("pid: %d parent_pid: %d\n", (int)getpid(), (int)getppid());
    return 0;
}
