// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "run.hpp"

namespace fanout_test {

// What a run shows of each of its processes, as text: each process by its
// place in the tree, with what it ran, every write (its bytes with each pid
// of the run written as the place of its process, the tracer's as
// "tracer"), how it ended, who reaped it and the forks that failed, so
// that two runs of the same program compare whatever pids the kernel gave
// them and whenever each event came.
//
// With `order`, also what depends on the order the processes went in: the
// parent each printed, and who adopted it. Without, the numbers that
// follow "parent_pid: " in what they wrote are left out too, and the
// lines of a write are sorted. The size of a write, which a pid's digits
// change, is never compared: its bytes are.
std::string run_facts(const fanout_trace::Run& run, bool order);

} // namespace fanout_test
