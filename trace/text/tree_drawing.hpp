// SPDX-License-Identifier: MIT
// How a tree is drawn in text: one line a node, each below its parent, with
// the glyphs that join a branch to the line above it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fanout_trace {

// A node of a tree to draw: its text and its children, as indices of the
// nodes, in the order they are drawn.
struct DrawnNode {
    std::string text;
    std::vector<std::size_t> children;
};

// The lines below nodes[top] (its own line is the caller's): each child's
// text behind the glyphs of its branch, depth first, drawn with box-drawing
// characters where `unicode`, else with ASCII. Past a depth of 24 a line is
// indented no further and says its depth instead, so that a long chain's
// drawing grows with its length alone.
std::vector<std::string> drawn_below(const std::vector<DrawnNode>& nodes, std::size_t top, bool unicode);

// The columns a drawn line takes on a terminal: one for each character,
// box-drawing ones among them.
std::size_t columns_of(const std::string& line);

} // namespace fanout_trace
