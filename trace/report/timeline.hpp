// SPDX-License-Identifier: MIT
// The events of a run in the order they happened, and the name of each kind.
#pragma once

#include <string>
#include <vector>

#include "run.hpp"

namespace fanout_trace {

// One thing that happened to a process, at a moment of the run.
struct Event {
    enum class Kind { fork, failed_fork, exec, write, exit, adoption, reap } kind = Kind::fork;
    Micros at_us = 0;
    pid_t pid = -1; // the pid of the process it happened to
    int pass = -1;  // fork, failed_fork
    // fork: the child; adoption: the adopter; reap: the reaper, or -1 for
    // an adopter outside the run
    pid_t other = -1;
    int error = 0;                // failed_fork
    const Write* write = nullptr; // write
    // exit, reap and write: the process it happened to; fork: the child
    const Process* process = nullptr;
    const CallSite* site = nullptr; // fork, failed_fork: where the call was made, where it was looked for
    const Exec* exec = nullptr;     // exec
};

// Every event of the run in time order; at a tie, a fork comes before what
// its child does, an end before the adoptions it brings, and those before
// the reaps that it brings.
std::vector<Event> timeline(const Run& run);

// The name of an event's kind, as the reports print it.
std::string kind_name(Event::Kind kind);

} // namespace fanout_trace
