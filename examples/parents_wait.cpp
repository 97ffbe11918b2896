// SPDX-License-Identifier: MIT
// fanout with parents that wait for their children.
//
// Each process reaps all its children before it prints its finish line, so
// no process ends before its children have: none is orphaned, every
// parent_pid printed is the process that made it, and the first process,
// which waits for its four children and so for the whole tree, ends last.
// Its finish line is the last line, and the shell's prompt comes after it.
#include <cstdio>

#include <sys/wait.h>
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

    // wait fails with ECHILD once no child is left.
    while (wait(nullptr) > 0) {
    }

    std::printf("FINISH| pid: %d parent_pid: %d\n", getpid(), getppid());
    return 0;
}
