// SPDX-License-Identifier: MIT
// fanout with a counter that every child adds one to: the change stays in
// the child.
//
// fork gives the child a copy of its parent's memory, not a share of it.
// Each child adds one to `count` as soon as it is made, in its own copy;
// the parent's copy stays as it was. If memory were shared, the first process
// would see all fifteen additions; it prints 0, and each process prints the
// number of its ancestors in the run. Every parent waits for its children
// before it prints, so each parent's line comes after its children have
// made their change and ended.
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

    int count = 0;
    for (int i = 0; i < 4; ++i) {
        // Only the child adds one, to its own copy of count.
        if (fork() == 0) {
            ++count;
        }
    }

    // wait fails with ECHILD once no child is left.
    while (wait(nullptr) > 0) {
    }

    std::printf("FINISH| pid: %d parent_pid: %d count: %d\n", getpid(), getppid(), count);
    return 0;
}
