// SPDX-License-Identifier: MIT
// fanout that checks the result of each fork and reports a failure.
//
// fork returns -1 when it cannot make a child, and sets errno to say why:
// EAGAIN at a limit on processes (RLIMIT_NPROC, `ulimit -u`) or ENOMEM.
// perror writes its argument and the message of errno on standard error, so
// each failed fork gives one line there, "fork: " and the reason, from the
// process whose fork failed. Nothing else changes: the process goes on with
// its next pass, and the finish lines are as fanout's.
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
        // Parent and child go on alike with the passes that remain; a fork
        // that fails makes no child, and says so.
        if (fork() == -1) {
            std::perror("fork");
        }
    }

    std::printf("FINISH| pid: %d parent_pid: %d\n", getpid(), getppid());
    return 0;
}
