// SPDX-License-Identifier: MIT
#include <cstdio>

#include <unistd.h>

int main()
{
    std::printf("|START| pid: %d parent_pid: %d\n", getpid(), getppid());
    // Write the start line out before the first fork: into a pipe or a file
    // stdout is fully buffered, and every child would inherit the unwritten
    // line and print it again at its own exit.
    std::fflush(stdout);

    for (int i = 0; i < 4; ++i) {
        // Parent and child go on alike with the passes that remain, so the
        // result is not needed; a fork that fails only means fewer processes.
        (void)fork();
    }

    std::printf("FINISH| pid: %d parent_pid: %d\n", getpid(), getppid());
    return 0;
}
