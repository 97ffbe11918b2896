// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "deadline.hpp"
#include "follow.hpp"
#include "input.hpp"
#include "launch.hpp"
#include "lineage.hpp"
#include "output.hpp"

namespace fanout_test {

// What a test asks of a traced run, in the test's own terms (a fork to fail
// is named by the caller's lineage and the pass); trace_fanout turns it into
// the tracer's Options.
struct TraceOptions {
    fanout_trace::Hold hold = fanout_trace::Hold::nothing;
    ForkFailure fail_fork;         // the fork calls to fail; none if empty
    int fail_errno = EAGAIN;       // what each of them returns
    std::string program;           // the executable to run; the program under test if empty
    std::vector<std::string> args; // its arguments, after its name
    Stdin input = Stdin::held_open_pipe;
    std::chrono::steady_clock::duration bound = run_bound;
    std::shared_ptr<fanout_trace::OrderPolicy> order; // one process at a time, as it picks; none for the kernel's
    fanout_trace::LinesWhen lines = fanout_trace::LinesWhen::never; // when each call's place is looked for
};

// A traced run of the program: what the tracer recorded, and what only the
// test that ran it sees.
struct Trace {
    fanout_trace::Run run;
    std::string out;     // standard output, as the program wrote it
    std::string err;     // standard error
    std::string problem; // why the trace is not whole, if it is not
};

// The pids of every process the tracer saw.
std::set<pid_t> traced_pids(const Trace& trace);

// Why this system does not let a process trace its own child, or empty if
// it does.
std::string ptrace_unavailable_reason();

// The tracer's options for a run of `path` as the traced tests run it: on
// these standard streams, in a process group of its own, without the leak
// checker, within the run bound; nothing held, failed or watched.
fanout_trace::Options tracer_options(const std::string& path, const StandardStreams& streams);

// Runs the program under the tracer of fanout-trace with the given standard
// output (standard input as the options say, standard error a pipe), and ends only when every process has ended and
// been reaped, or the bound has run out; then every process still there is killed and reaped. This process is the
// adopter of the run's orphans.
Trace trace_fanout(Stdout kind, const TraceOptions& options = {});

} // namespace fanout_test
