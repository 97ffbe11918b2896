// SPDX-License-Identifier: MIT
// fanout without the flush after the start line.
//
// Into a pipe or a file, stdout is fully buffered: the start line is still in
// the buffer at the first fork, every child gets a copy of that buffer, and
// each of the sixteen processes writes the start line at its exit, just
// before its own finish line. At a terminal, stdout is line-buffered, the
// line is out before the first fork, and the program looks right.
#include <cstdio>

#include <unistd.h>

int main()
{
    std::printf("|START| pid: %d parent_pid: %d\n", getpid(), getppid());

    for (int i = 0; i < 4; ++i) {
        // Parent and child go on alike with the passes that remain, so the
        // result is not needed; a fork that fails only means fewer processes.
        (void)fork();
    }

    std::printf("FINISH| pid: %d parent_pid: %d\n", getpid(), getppid());
    return 0;
}
