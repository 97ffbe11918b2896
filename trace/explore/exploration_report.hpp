// SPDX-License-Identifier: MIT
// The reports of an exploration, in every format: each distinct outcome
// once, with its lines, its tree, its count of runs and its replay file;
// each expectation judged over every run; and at the end the count of
// runs and of outcomes, and whether the exploration was complete.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "explorer.hpp"
#include "report.hpp"

namespace fanout_trace {

// Writes the replay file of each outcome, and of the first run that broke
// each expectation, into `folder` (made where it is not there): the
// report of that run with its recorded order, which --replay follows.
// Under --format=html, the web page of each outcome's run beside it.
// Returns false, with why, where one cannot be written.
bool write_replays(Exploration& exploration, const std::string& folder, bool pages, std::string& why);

// The page of an outcome's run, beside its replay file.
std::string page_of(const std::string& replay);

void write_exploration(std::ostream& out, const Exploration& exploration, const std::vector<Expectation>& expectations,
                       Format format, bool unicode);

// The answer of --possible: yes with the replay file of a run that
// printed exactly the lines, no with the first line that no order can
// print there and why, or not found within the budget.
void write_possible(std::ostream& out, const Exploration& exploration, const std::vector<std::string>& wanted,
                    const std::string& source, Format format);

// The last line of the text report: "6 runs, 4 distinct outcomes: complete".
std::string exploration_summary(const Exploration& exploration);

} // namespace fanout_trace
