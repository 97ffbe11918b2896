// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <string>

#include <sys/types.h>

#include "run.hpp"
#include "trace_command.hpp"

namespace fanout_test {

// Each process of a run by its place in the tree: the passes of the forks
// that made it and its ancestors, from the first process down, as
// "[0, 2]"; "[]" for the first process. From the JSON report, or from the
// tracer's own record.
std::map<pid_t, std::string> places_of(const JsonReport& report);
std::map<pid_t, std::string> places_of(const fanout_trace::Run& run);

// The output of a run with every number that follows "pid: " written as
// what it names: a process of the run by its place, the tracer as
// "tracer", any other (an adopter) as "adopter". The same for two runs
// that printed the same lines, in the same order, with the same printed
// parents, whatever pids the kernel gave them.
std::string with_places(const std::string& output, const std::map<pid_t, std::string>& places, pid_t tracer);
std::string with_places(const std::string& output, const JsonReport& report);
std::string with_places(const std::string& output, const fanout_trace::Run& run);

} // namespace fanout_test
