// SPDX-License-Identifier: MIT
// The keys of a run's processes: each process's pid, until a later process
// of the run gets the same pid; then the earlier one moves to a key of its
// own, so that every key names one process and a reused pid is a new one.
#pragma once

#include <sys/types.h>

#include "run.hpp"

namespace fanout_trace {

// Keys from here up name processes whose pid came back to a later process.
// No pid reaches them: the kernel's limit on pids is 2^22.
inline constexpr pid_t retired_keys = pid_t{1} << 30;

// Moves the ended process under `pid` to a key of its own, and every
// reference to it (its maker's children, its children's parent, the order
// of ends, the run's first process) with it, so that a new process can take
// `pid`. Only an ended process can lose its pid: while a process lives, the
// kernel gives its pid to no other, and it is keyed by its pid. Returns
// its new key, or -1 where no process had `pid`.
pid_t retire(Run& run, pid_t pid);

// The pid of the process under `key`; a key that names no process of the
// run (the tracer, an adopter from outside) is a pid already.
pid_t pid_of(const Run& run, pid_t key);

} // namespace fanout_trace
