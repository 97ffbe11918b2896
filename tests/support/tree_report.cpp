// SPDX-License-Identifier: MIT
#include "tree_report.hpp"

#include <sstream>

namespace fanout_test {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Where the text of a tree line begins, after its drawing, and how many
// columns the drawing takes: a UTF-8 continuation byte takes none.
std::size_t text_start(const std::string& line, std::size_t& columns)
{
    std::size_t at = 0;
    columns = 0;
    // A line with neither a digit nor "not made" is walked to its end, which the caller takes as
    // the end of the tree.
    while (at < line.size() && !is_digit(line[at]) && line.compare(at, 8, "not made") != 0) {
        // For example, "└─ " is seven bytes but three columns, since the two box characters have
        // two continuation bytes each.
        columns += (static_cast<unsigned char>(line[at]) & 0xC0U) == 0x80U ? 0 : 1;
        ++at;
    }
    return at;
}

} // namespace

TreeReport parse_tree_report(const std::string& report)
{
    TreeReport tree;
    std::vector<pid_t> path; // the pid at each depth above the line
    std::istringstream lines{report};
    bool in_tree = true;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            in_tree = false; // the timeline follows
            continue;
        }
        // Overwritten by each line that is not empty, in the tree or after it, so the last one
        // stays.
        tree.summary = line;
        if (!in_tree) {
            continue;
        }
        std::size_t columns = 0;
        const std::size_t at = text_start(line, columns);
        const int depth = static_cast<int>(columns / 3);
        // A second line at depth 0 cannot be a root, so a summary that starts with a number ends
        // the tree here too.
        if (at == line.size() || columns % 3 != 0 || (depth == 0 && tree.root >= 0)) {
            in_tree = false; // the summary line
            continue;
        }
        // A line can be at most one level below the process before it: after a process at depth 2
        // the path holds three pids, and depth 3 is the deepest allowed.
        if (depth > static_cast<int>(path.size())) {
            tree.problems.push_back("out of place: " + line);
            continue;
        }
        // Cutting the path to the line's depth leaves its parent last: with 10, 11, 12 on it, a
        // line at depth 1 leaves just 10.
        path.resize(static_cast<std::size_t>(depth));
        const std::string text = line.substr(at);
        // A failed fork is never put on the path, so a line drawn one level below it is reported
        // as out of place.
        if (text.starts_with("not made")) {
            if (path.empty()) {
                tree.problems.push_back("a failed fork without a parent: " + line);
            } else {
                tree.nodes[path.back()].not_made.push_back(text);
                tree.nodes[path.back()].branches.push_back({-1, line.substr(0, at), text});
            }
            continue;
        }
        // The text starts with a digit here, and stol stops at the first character that is not
        // one.
        const auto pid = static_cast<pid_t>(std::stol(text));
        // The reference stays good while other nodes are added, as std::map does not move its
        // elements.
        TreeReport::Node& node = tree.nodes[pid];
        node.pid = pid;
        node.depth = depth;
        node.text = text;
        node.drawing = line.substr(0, at);
        if (depth == 0) {
            tree.root = pid;
        } else {
            tree.nodes[path.back()].children.push_back(pid);
            tree.nodes[path.back()].branches.push_back({pid, node.drawing, text});
        }
        path.push_back(pid);
    }
    return tree;
}

} // namespace fanout_test
