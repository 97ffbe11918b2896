// SPDX-License-Identifier: MIT
// fanout with the result of fork used: each child leaves the loop.
//
// fork returns 0 in the child and the child's pid in the parent. A child
// that breaks out of the loop at once makes no child of its own, so only the
// first process forks, once in each pass: five processes, the first the
// parent of the four others, and five finish lines instead of sixteen.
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
        // A child gets 0 and leaves; the parent gets the child's pid, or -1
        // when the fork fails, and goes on with the next pass.
        if (fork() == 0) {
            break;
        }
    }

    std::printf("FINISH| pid: %d parent_pid: %d\n", getpid(), getppid());
    return 0;
}
