// SPDX-License-Identifier: MIT
// What fanout-trace's command line asks for, and the run it asks for: the
// program found and checked, the run traced, its report written and its
// end told in an exit status.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "expectation.hpp"
#include "explorer.hpp"
#include "follow.hpp"
#include "fork_failure.hpp"
#include "report.hpp"
#include "scheduler.hpp"

namespace fanout_trace {

// What the command line of fanout-trace asks for, parsed and checked.
struct Command {
    std::string program;                // as given; empty for the fanout beside fanout-trace
    std::vector<std::string> arguments; // after the program's name
    Format format = Format::tree;
    bool timeline = false;
    std::string output; // the report's file; empty for standard error
    Hold hold = Hold::nothing;
    // Under --pause: Hold::all (every process alive) or Hold::zombies;
    // none without it.
    std::optional<Hold> pause;
    bool step = false; // hold the run after each event, shown at the terminal
    std::optional<FailChoice> fail;
    int fail_errno = EAGAIN;
    std::size_t max_processes = 1024;
    // End the run once it has lasted this long; none for no limit.
    std::optional<std::chrono::steady_clock::duration> time_limit;
    std::size_t max_write_bytes = 0; // of each write, for the reports that show bytes; 0 for all
    // What the run is expected to make; with any, the exit status is the
    // verdict's.
    std::vector<Expectation> expectations;
    // One process at a time, in this order; none for the kernel's.
    std::optional<Order> order;
    std::optional<std::uint64_t> seed; // of --order=random; one is chosen where none is given
    std::string replay;                // the report whose recorded order to follow; empty for none
    // When to find the place in the program's source of each fork and write.
    LinesWhen lines = LinesWhen::with_debug_info;
    // Watch the run from the kernel (eBPF) rather than follow it under
    // ptrace: nothing of it stops, nothing of it can be changed.
    bool observe = false;
    // Run it again and again, in every order that can change what is seen,
    // within this budget; none for one run.
    std::optional<Budget> explore;
    std::string possible; // --possible's file of lines: could the program print them?
    std::string outcomes; // the folder of the explored outcomes' replay files; empty for PROGRAM-outcomes
};

// fanout-trace's own exit statuses, as the programs that run another
// (env, timeout, nice) give them, so that a script can tell them from the
// program's.
namespace exit_status {
inline constexpr int expectation_not_met = 1; // with --expect: the run did not do what was expected
// --explore stopped before every order was run (its budget, a program that
// no order explains), and nothing it ran broke an expectation: it held
// where it was looked for, which is not everywhere.
inline constexpr int not_everywhere = 3;
inline constexpr int time_limit = 124;  // --time-limit ended the run
inline constexpr int own_failure = 125; // a bad command line, or the tracing failed
inline constexpr int cannot_run = 126;  // the program was found but cannot be run
inline constexpr int not_found = 127;   // there is no such program
} // namespace exit_status

// Traces the program as the command says and writes the report. Returns
// fanout-trace's exit status: the first process's (128 plus the signal's
// number where a signal ended it), or one of exit_status where the program
// cannot be run, fanout-trace cannot follow it to its end, or the report
// cannot be written. Where a signal told it to stop, it ends the run,
// writes what it saw and dies of that signal; where the time limit ended
// the run, exit_status::time_limit. With expectations, a run that ended by
// itself gives the verdict instead of the first process's status: 0 where
// each one is met, else exit_status::expectation_not_met; fanout-trace's
// own statuses stay as they are. A report is written whenever the
// command gets as far as looking for the program, also where the program
// cannot be run.
int run_command(const Command& command);

// Where `name` is found as the shell finds a command: itself where it
// holds a slash, else the first executable file of that name in PATH.
std::optional<std::string> find_program(const std::string& name);

} // namespace fanout_trace
