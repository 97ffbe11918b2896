// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace fanout_test {

// The line that ends each step of fanout-trace --step, asking what to do.
inline constexpr const char* step_question = "or q and Enter to end the run.";

// One step as the terminal showed it.
struct ShownStep {
    std::size_t number = 0;
    std::string event;             // what happened, after "step N: "
    std::vector<std::string> tree; // the held tree's lines, drawing and all
    pid_t marked = -1;             // the process the tree marks as the one that acted
    std::vector<pid_t> alive;      // the pids that its ps command lists
    std::vector<pid_t> tops;       // the pids of its pstree commands
};

// Reads the step in what the terminal showed up to its question; none
// where the text holds no whole step.
std::vector<ShownStep> parse_steps(const std::string& shown);

// The state letter of a process as /proc/PID/stat gives it, or '?' where
// there is no such process.
char state_of(pid_t pid);

} // namespace fanout_test
