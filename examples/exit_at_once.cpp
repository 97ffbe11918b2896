// SPDX-License-Identifier: MIT
// fanout with _exit in place of the return from main.
//
// Returning from main calls exit, which flushes stdio's buffers; _exit ends
// the process at once and drops whatever is still buffered. Into a pipe or
// a file, stdout is fully buffered and each finish line is still in the
// buffer, so all sixteen are lost and only the start line, flushed before
// the forks, is written. At a terminal, stdout is line-buffered, each line
// is out at its line feed, and nothing is lost.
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
    _exit(0);
}
