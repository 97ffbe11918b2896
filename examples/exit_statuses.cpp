// SPDX-License-Identifier: MIT
// fanout in which each process exits with a status of its own, and each
// parent collects its children's.
//
// A process made in pass k exits with status k + 1; the first process, made
// by no pass, with 0. Before its finish line, each process reaps every child
// it made with waitpid and prints the status that the child gave to exit,
// which WEXITSTATUS takes out of the wait status: a REAPED line for each
// child, from the process that made it. Every parent waits, so no process is
// orphaned, and the first ends last.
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

    int status_to_give = 0;
    for (int i = 0; i < 4; ++i) {
        // The child gets 0 and remembers the pass that made it; the parent
        // gets the child's pid, or -1 when the fork fails, and keeps its own.
        if (fork() == 0) {
            status_to_give = i + 1;
        }
    }

    // waitpid(-1, ...) reaps any child of this process, and fails with
    // ECHILD once none is left. The wait status holds more than the exit
    // status (also whether a signal ended the child), so it is taken apart
    // with the macros of <sys/wait.h>.
    int wait_status = 0;
    pid_t child = 0;
    while ((child = waitpid(-1, &wait_status, 0)) > 0) {
        if (WIFEXITED(wait_status)) {
            std::printf("REAPED| child: %d exit status: %d\n", child, WEXITSTATUS(wait_status));
        } else if (WIFSIGNALED(wait_status)) {
            std::printf("REAPED| child: %d killed by signal: %d\n", child, WTERMSIG(wait_status));
        }
    }

    std::printf("FINISH| pid: %d parent_pid: %d exit status: %d\n", getpid(), getppid(), status_to_give);
    return status_to_give;
}
