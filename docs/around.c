/*
 * Forks once: the child prints and returns, while the parent goes on without waiting.
 */
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    printf("parent %d starts\n", getpid());
    fflush(stdout);
    if (fork() == 0) {
        printf("child %d of %d\n", getpid(), getppid());
        return 0;
    }
    printf("parent %d ends\n", getpid());
    return 0;
}
