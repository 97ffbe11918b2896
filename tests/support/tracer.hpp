// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "deadline.hpp"
#include "input.hpp"
#include "lineage.hpp"
#include "output.hpp"

namespace fanout_test {

// Which processes the tracer keeps at their exit (after their last line is
// written, before they are gone) and for how long.
enum class Hold {
    nothing,
    // each process until all of its children have ended, so that no process
    // is orphaned before it has printed
    parents,
    // every process but the first until the first has ended, so that a
    // parent that waited for its children could never end
    children,
    // every process until all have reached their exit or wait for a child,
    // as fanout-trace --pause does; then all go on at once
    all,
};

struct TraceOptions {
    Hold hold = Hold::nothing;
    ForkFailure fail_fork;   // the fork calls to fail; none if empty
    int fail_errno = EAGAIN; // what each of them returns
    std::string program;     // the executable to run; the program under test if empty
    Stdin input = Stdin::held_open_pipe;
    std::chrono::steady_clock::duration bound = run_bound;
};

// One system call that writes, as it returned.
struct WriteCall {
    int fd;
    std::int64_t result; // bytes written, or -errno
    std::string bytes;   // what was written
};

struct TracedProcess {
    pid_t pid = -1;
    pid_t parent = -1; // the process whose fork made it; the tracer for the first
    Lineage lineage = 0;
    int pass = -1;               // the pass of the fork that made it; -1 for the first
    std::vector<pid_t> children; // in the order they were made
    int fork_calls = 0;
    std::vector<WriteCall> writes;
    std::vector<std::string> stdin_calls; // each call that read or waited on fd 0, by name
    std::vector<std::string> opened;      // each path it opened
    bool ended = false;
    int status = -1; // as waitpid gives it
};

struct Trace {
    pid_t tracer = -1;
    pid_t first = -1;
    std::map<pid_t, TracedProcess> processes;
    std::size_t fork_events = 0;  // processes the kernel reported made
    std::vector<pid_t> end_order; // the processes, in the order they ended
    std::string out;              // standard output, as the program wrote it
    std::string err;              // standard error
    std::string problem;          // why the trace is not whole, if it is not
};

// Why this system does not let a process trace its own child, or empty if
// it does.
std::string ptrace_unavailable_reason();

// Runs the program under the tracer of fanout-trace with the given standard
// output (standard input as the options say, standard error a pipe), and ends only when every process has ended and
// been reaped, or the bound has run out; then every process still there is killed and reaped. This process is the
// adopter of the run's orphans.
Trace trace_fanout(Stdout kind, const TraceOptions& options = {});

} // namespace fanout_test
