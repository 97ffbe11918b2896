/* SPDX-License-Identifier: MIT */
/* A child that never ends, and a parent that waits for it: the run never
 * ends by itself, and --time-limit ends it. */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void)
{
    printf("start: pid %d\n", (int)getpid());
    fflush(stdout);
    if (fork() == 0) {
        for (;;) {
            pause();
        }
    }
    while (wait(NULL) > 0) {
    }
    return 0;
}
