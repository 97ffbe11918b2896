// SPDX-License-Identifier: MIT
// fanout whose children run another program: fork, then exec.
//
// exec replaces the program a process runs, not the process: the pid stays,
// and so do the parent, the open file descriptors (the output still goes
// where the parent's goes) and the environment. What goes is the old
// program's memory: its variables, the loop counter, the stdio buffer with
// whatever was still in it. So a child does not go on with the passes that
// remain; it runs the shell's one echo, which prints the child's own pid
// ($$) and its parent's, and ends. Only the first process forks, once in each
// pass: five processes, four of them running sh, and four EXEC lines where
// fanout has finish lines.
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
        // The child gets 0 and runs the shell in its place; exec returns only
        // when it fails, and then the child ends at once with 127, as a shell
        // does for a command it cannot run. _exit, not exit: the child's copy
        // of the stdio buffer is the parent's to write, not its own.
        if (fork() == 0) {
            execl("/bin/sh", "sh", "-c", "echo \"EXEC| pid: $$ parent_pid: $PPID\"", static_cast<char*>(nullptr));
            std::perror("execl /bin/sh");
            _exit(127);
        }
    }

    std::printf("FINISH| pid: %d parent_pid: %d\n", getpid(), getppid());
    return 0;
}
