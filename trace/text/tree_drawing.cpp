// SPDX-License-Identifier: MIT
// How a tree is drawn in text: one line a node, each below its parent, with
// the glyphs that join a branch to the line above it.
#include "tree_drawing.hpp"

#include <algorithm>

namespace fanout_trace {

namespace {

struct Glyphs {
    const char* branch;  // a child that has siblings after it
    const char* last;    // the last child
    const char* through; // the line of a branch that goes on below
    const char* space;
};

constexpr Glyphs box_drawing{"├─ ", "└─ ", "│  ", "   "};
constexpr Glyphs ascii_drawing{"|- ", "`- ", "|  ", "   "};

constexpr std::size_t deepest_drawn = 24;

} // namespace

std::vector<std::string> drawn_below(const std::vector<DrawnNode>& nodes, std::size_t top, bool unicode)
{
    const Glyphs& glyphs = unicode ? box_drawing : ascii_drawing;
    // Depth first without recursion: a chain of thousands of processes is
    // as easy to draw as a tree of sixteen.
    struct Level {
        const std::vector<std::size_t>* children;
        std::size_t next = 0;
        std::size_t prefix_length = 0; // of the prefix before this level's glyphs
    };
    std::vector<std::string> lines;
    std::string prefix;
    std::vector<Level> levels;
    levels.push_back(Level{&nodes[top].children, 0, 0});
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.children->size()) {
            levels.pop_back();
            continue;
        }
        const DrawnNode& node = nodes[(*level.children)[level.next++]];
        const bool last = level.next == level.children->size();
        prefix.resize(level.prefix_length);
        std::string line = prefix;
        if (levels.size() > deepest_drawn) {
            line += "[depth " + std::to_string(levels.size()) + "] ";
        }
        line += last ? glyphs.last : glyphs.branch;
        lines.push_back(line + node.text);
        if (node.children.empty()) {
            continue;
        }
        if (levels.size() < deepest_drawn) {
            prefix += last ? glyphs.space : glyphs.through;
        }
        levels.push_back(Level{&node.children, 0, prefix.size()});
    }
    return lines;
}

std::size_t columns_of(const std::string& line)
{
    // UTF-8's continuation bytes take no column of their own.
    return static_cast<std::size_t>(std::count_if(
        line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

} // namespace fanout_trace
