// SPDX-License-Identifier: MIT
// The kinds of scheduling point: the stops at which a run's order is
// decided, which the scheduler acts on and the record of a run keeps.
#pragma once

namespace fanout_trace {

// What a process of the run has just reached, at one of its stops.
enum class PointKind {
    other,         // a stop that decides nothing: the process that runs goes on
    fork_made,     // its fork made `child`
    fork_failed,   // its fork returned an error
    write,         // it is about to write
    getppid,       // it is about to ask for its parent
    wait,          // it is about to wait for a child
    wait_returned, // its wait came back
    exec,          // it has run another program
    exit,          // it is at its exit, not yet gone
    ended,         // it is gone
    stopped,       // a stop signal stopped it, as it would untraced, until SIGCONT
};

} // namespace fanout_trace
