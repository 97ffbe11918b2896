// SPDX-License-Identifier: MIT
// --observe: the program run and watched from the kernel, through eBPF
// programs on its tracepoints, without stopping any process of it. What it
// sees goes into the same Run as under ptrace, through the recorder, so that
// every report reads it alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "run.hpp"
#include "signal_inbox.hpp"

namespace fanout_trace {

// What a watched run is asked to do. Nothing in it changes the run: it
// cannot fail a fork, choose an order or hold a process.
struct ObserveOptions {
    std::string path;                       // the executable
    std::vector<std::string> argv;          // its argv[0] and arguments
    std::vector<std::string> env_overrides; // "NAME=value", over this process's own environment
    int streams[3] = {0, 1, 2};             // what it gets as fd 0, 1 and 2; -1 for closed
    bool own_process_group = false;         // start it in a process group of its own
    // End the run, every process of it killed, once more processes than
    // this are alive at once; 0 for no limit. Seen after the fork that
    // passes it, which a watcher cannot refuse.
    std::size_t max_processes = 0;
    // The bytes kept of each write, from its start; the rest are counted
    // (bytes, lines, the parent printed) but not kept. 0 keeps all.
    std::size_t max_write_bytes = 0;
    std::optional<std::chrono::steady_clock::duration> bound; // end the run if it lasts longer
    std::vector<int> stop_signals; // signals that, sent here, end the run, where no inbox is given
};

// Whether this fanout-trace was built with --observe: the build machine had
// clang, libbpf and bpftool.
bool observe_built();

// Why --observe cannot watch a run here (not built in, too few privileges,
// a kernel without BTF or too old), said with what to do instead; none
// where it can. Asked before the program starts.
std::optional<std::string> observe_refusal();

// Loads the kernel side, starts the program and records every process of
// its tree, from the first one's pid down, until the last has ended. The
// run ends early, every process of it killed, at the process limit, a stop
// signal or the bound. Where the kernel refuses the programs, nothing is
// started and the run says why (Outcome::cannot_start). Where facts were
// lost on their way (Run::events_lost), the run says how many and is not
// complete.
Run observe(const ObserveOptions& options);

// The same, with the stop signals read from `signals`, which the caller
// keeps blocked after the run too.
Run observe(const ObserveOptions& options, const SignalInbox& signals);

} // namespace fanout_trace
