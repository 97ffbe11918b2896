// SPDX-License-Identifier: MIT
// The tracer's entry: what a run is asked to do, and trace(), which starts
// the program under ptrace and follows it to its end.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call_sites.hpp"
#include "fork_failure.hpp"
#include "hold_policy.hpp"
#include "proc.hpp"
#include "run.hpp"
#include "scheduler.hpp"
#include "signal_inbox.hpp"
#include "stepper.hpp"

namespace fanout_trace {

struct Options {
    std::string path;                       // the executable
    std::vector<std::string> argv;          // its argv[0] and arguments
    std::vector<std::string> env_overrides; // "NAME=value", over the tracer's own environment
    int streams[3] = {0, 1, 2};             // what it gets as fd 0, 1 and 2; -1 for closed
    bool own_process_group = false;         // start it in a process group of its own
    Hold hold = Hold::nothing;
    Pause pause;   // for Hold::all and Hold::zombies
    Step step;     // hold the whole run after each event, and show it
    FailRule fail; // the fork calls to fail; none if empty
    int fail_errno = EAGAIN;
    std::size_t max_processes = 0; // end the run before it makes more; 0 for no limit
    bool watch_stdin = false;      // record calls that read or wait on fd 0
    bool watch_opens = false;      // record the paths it opens
    // The bytes kept of each write, from its start; the rest are counted
    // (bytes, lines, the parent printed) but not kept. 0 keeps all.
    std::size_t max_write_bytes = 0;
    std::optional<std::chrono::steady_clock::duration> bound; // end the run if it lasts longer
    std::vector<int> stop_signals;                            // signals that, sent to the tracer, end the run
    // Where given, one process of the run goes on at a time, as it picks.
    std::shared_ptr<OrderPolicy> order;
    // Record the order in which the processes go on from their scheduling
    // points (Run::schedule), for --replay. Without an order, writes then
    // go one at a time, so that the record holds them in the order they
    // were written.
    bool record_schedule = false;
    // When to unwind the stack at each fork and write to find where in the
    // program it was made (Process::made_at, Write::written_at).
    LinesWhen lines = LinesWhen::never;
};

// Starts the program under ptrace and follows every process it makes, from
// the kernel's fork events, until every one has ended. The run ends early,
// and every process still there is killed, when it makes more processes
// than allowed, when a stop signal comes, or when the bound runs out; no
// process is left stopped, and none is left traced. The tracer's child
// processes are reaped, and so are orphans that it adopts.
Run trace(const Options& options);

// The same, with the stop signals read from `signals`, which the caller
// keeps blocked after the run too: a signal that comes while the report is
// written is read there, not taken by its default action.
Run trace(const Options& options, const SignalInbox& signals);

} // namespace fanout_trace
