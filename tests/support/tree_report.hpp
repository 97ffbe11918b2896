// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace fanout_test {

// fanout-trace's tree report, read back from its drawing alone.
struct TreeReport {
    // A line below a process: a child, or the leaf of a fork that failed.
    struct Branch {
        pid_t child = -1; // -1 for a failed fork
        std::string drawing;
        std::string text;
    };
    struct Node {
        pid_t pid = -1;
        int depth = 0;
        std::string drawing; // the line up to its text
        std::string text;    // the line after the drawing
        std::vector<pid_t> children;
        std::vector<std::string> not_made; // the leaves of failed forks, as written
        std::vector<Branch> branches;      // children and failed forks, in the order drawn
    };
    pid_t root = -1;
    std::map<pid_t, Node> nodes;
    std::string summary;               // the last line
    std::vector<std::string> problems; // lines that are not where a tree line can be
};

// Reads the tree from its indentation: three columns a level, whether drawn
// with box-drawing characters or ASCII.
TreeReport parse_tree_report(const std::string& report);

} // namespace fanout_test
