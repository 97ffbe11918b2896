// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "follow.hpp"
#include "fork_failure.hpp"
#include "report.hpp"

namespace fanout_trace {

// What the command line of fanout-trace asks for, parsed and checked.
struct Command {
    std::string program;                // as given; empty for the fanout beside fanout-trace
    std::vector<std::string> arguments; // after the program's name
    Format format = Format::tree;
    bool timeline = false;
    std::string output; // the report's file; empty for standard error
    Hold hold = Hold::nothing;
    bool pause = false;
    std::optional<FailChoice> fail;
    int fail_errno = EAGAIN;
    std::size_t max_processes = 1024;
};

// Traces the program as the command says and writes the report. Returns
// fanout-trace's exit status: the first process's (128 plus the signal's
// number where a signal ended it), 1 where the program could not be traced
// to its end or the report could not be written, 2 where --pause has no
// terminal. Where a signal told it to stop, it ends the run, writes what it
// saw and dies of that signal.
int run_command(const Command& command);

// Where `name` is found as the shell finds a command: itself where it
// holds a slash, else the first executable file of that name in PATH.
std::optional<std::string> find_program(const std::string& name);

} // namespace fanout_trace
