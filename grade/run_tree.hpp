// SPDX-License-Identifier: MIT
// The tree of processes that a JSON report of fanout-trace holds, to draw in
// a student's feedback and to group a class's submissions by.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tree_drawing.hpp"

namespace fanout_grade {

// Each process of the report, the first one first, with its pid, its pass
// and how it ended, and its children in the order they were made.
std::vector<fanout_trace::DrawnNode> run_nodes(const nlohmann::json& report);

// The tree in parentheses with each process's children in a fixed order,
// so that two runs that made the same tree, children in any order, give
// the same text; empty where the report holds no process.
std::string tree_shape(const std::vector<fanout_trace::DrawnNode>& nodes);

// A tree in parentheses, as an expectation's verdict gives it, as nodes to
// draw.
std::vector<fanout_trace::DrawnNode> nodes_of_shape(const std::string& parenthesized);

// A tree drawn: its top's text, then the lines below it.
std::string drawn(const std::vector<fanout_trace::DrawnNode>& nodes);

} // namespace fanout_grade
