// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "tracer.hpp"

namespace fanout_test {

// Why --observe cannot watch a run here (built without it, too few
// privileges, a kernel without what it needs), or empty where it can.
std::string observe_unavailable_reason();

// Whether --observe is made for this machine at all: its programs in the
// kernel know x86-64 alone, and a build for another machine leaves it out
// whatever is installed.
bool observe_is_for_this_machine();

// Runs the program watched by --observe's library, as trace_fanout runs it
// under ptrace: the same standard streams, process group, bound and
// arguments, this process the adopter of the run's orphans. The options that
// change a run (holds, failed forks, orders) are not for a watched one: the
// run says so in its problem.
Trace observe_fanout(Stdout kind, const TraceOptions& options = {});

} // namespace fanout_test
