// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <string>

#include <sys/types.h>

#include "trace_command.hpp"

namespace fanout_test {

// Each process of a reported run by its place in the tree: the passes of
// the forks that made it and its ancestors, from the first process down,
// as "[0, 2]"; "[]" for the first process.
std::map<pid_t, std::string> places_of(const JsonReport& report);

// The output of a run with each number that is the pid of one of its
// processes written as that process's place, and the tracer's as "tracer":
// the same for two runs that printed the same lines, in the same order,
// with the same printed parents, whatever pids the kernel gave them.
std::string with_places(const std::string& output, const JsonReport& report);

} // namespace fanout_test
