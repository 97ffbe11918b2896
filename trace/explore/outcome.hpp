// SPDX-License-Identifier: MIT
// What a run comes to, told apart from the pids it happened to get: its
// output with each pid written as the place in the tree of its process,
// and each adopter as what it is; its tree, and how each process ended.
// Who adopted a process is not part of it where the output does not say:
// the expectations that ask (no-orphans, reaped) are judged in every run.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "run.hpp"
#include "schedule_record.hpp"

namespace fanout_trace {

struct OutcomeProcess {
    Place place;
    std::string end; // "exit 0", "SIGPIPE"
    std::size_t failed_forks = 0;
};

struct RunOutcome {
    // Standard output, a line each (the last without its line feed where
    // it had none), each pid written as its process's place: "[]" for the
    // first process, "[0]" for its child of pass 0, "[0, 2]" for that one's
    // child of pass 2; the tracer's pid as "tracer", another adopter's as
    // "subreaper"; 1 stays 1, and any other number as it is.
    std::vector<std::string> lines;
    // The same lines with each name between name_start and name_end.
    std::vector<std::string> marked;
    std::vector<OutcomeProcess> processes; // by place
    // The two together as one string, equal for two runs exactly where
    // their outcomes are.
    std::string key;
};

inline constexpr char name_start = '\x01';
inline constexpr char name_end = '\x02';

RunOutcome outcome_of(const Run& run);

// Each write to standard output that wrote, in the order they came: the
// key of its process, and the write's index among that process's writes.
std::vector<std::pair<pid_t, std::size_t>> standard_output_writes(const Run& run);

// What the run has written to standard output so far, in order.
std::string standard_output(const Run& run);

// The text's lines, each pid of the run written as its name between
// name_start and name_end, as an outcome's `marked` lines.
std::vector<std::string> marked_lines(const Run& run, const std::string& text);

// A pid's name in an outcome's lines: "[0, 2]", "tracer", "subreaper".
std::string pid_name(const Run& run, pid_t pid);

// The text with every number that is a pid of the run written as its name.
std::string with_places(const Run& run, const std::string& text);

} // namespace fanout_trace
