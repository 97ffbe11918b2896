// SPDX-License-Identifier: MIT
// Whether a given output is one a program can print: its lines matched
// against each outcome of an exploration, pids up to a consistent
// renaming (or written as places, as the outcomes write them).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "outcome.hpp"

namespace fanout_trace {

// How many of the expected lines, from the first, the outcome's lines are
// (its `marked` ones), with one renaming of pids for them all: a number
// in an expected line stands for the process at the place the outcome
// names there, the same number for the same process throughout and two
// numbers never for one process; an adopter outside the run (1, the
// tracer, a subreaper) may be any number that names no process of it, and
// 1 is never one of its processes.
std::size_t lines_matched(const std::vector<std::string>& marked, const std::vector<std::string>& expected);

// Whether an expected line past those that the marked lines match names
// the process called `name` in them: by the number that the matched lines
// gave it, or by its place. False where no matched line named it yet.
bool named_later(const std::vector<std::string>& marked, const std::vector<std::string>& expected,
                 const std::string& name);

// Whether the outcome printed exactly the expected lines.
bool prints_exactly(const RunOutcome& outcome, const std::vector<std::string>& expected);

// Why no outcome of a complete exploration printed the expected lines, in
// words: the first line that no order can print at its place, and what
// the orders print there instead. `line` is set to that line's number,
// from 1.
std::string why_not_possible(const std::vector<RunOutcome>& outcomes, const std::vector<std::string>& expected,
                             std::size_t& line);

} // namespace fanout_trace
