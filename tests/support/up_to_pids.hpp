// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "run.hpp"

namespace fanout_test {

// The output of a traced run with every number that follows "pid: "
// replaced by what it names in the run: a process by its place in the tree
// ("L{}" for the first, "L{0,2}" for the child made in pass 2 by the child
// of pass 0), the tracer by "tracer", and any other process (an adopter) by
// "adopter". Two runs of the same program print the same text up to pids
// exactly where these agree.
std::string up_to_pids(const std::string& out, const fanout_trace::Run& run);

} // namespace fanout_test
