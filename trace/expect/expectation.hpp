// SPDX-License-Identifier: MIT
// What a run is expected to have made, as --expect says it, and the verdict
// on a run: each expectation met or not, and why.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run.hpp"
#include "tree_drawing.hpp"

namespace fanout_trace {

// A tree of processes, whose children may come in any order. Node 0 is the
// first process; a node's children come after it.
struct Shape {
    std::vector<std::vector<std::size_t>> children; // of each node
    std::vector<int> pass;                          // each node's pass, where the shape tells it; else -1
};

// A call of the program named by its place in the source, as `@` gives it:
// a line, a line and a column, either after a file's name.
struct CallPlace {
    std::string file; // its last path component; empty for any file
    int line = 0;
    int column = 0; // 0 for any column of the line
};

struct Expectation {
    enum class Kind { shape, processes, exit, no_orphans, reaped, lines, start_once, true_parents };
    Kind kind = Kind::shape;
    std::string asked; // as the command line gave it
    Shape shape;
    std::size_t number = 0; // of processes or lines, or the exit status
    // Where given: judged on the tree below each process that a call at
    // this place made, as if that process were the first of a run.
    std::optional<CallPlace> at;
    // For lines: the one descriptor counted (1 or 2), or none for them all.
    std::optional<int> stream;
};

// Reads one expectation. Where it is not one, returns nothing and says in
// `why` what is wrong with it and which forms there are.
std::optional<Expectation> parse_expectation(std::string_view text, std::string& why);

// Whether the run's bytes must be kept whole to judge the expectations.
bool needs_bytes(const std::vector<Expectation>& expectations);

// Whether an expectation names a call by its place, which the run must then
// look for.
bool names_calls(const std::vector<Expectation>& expectations);

// Where a shape is not met: both trees as they are drawn, and the first
// node of each where they differ marked. The expected one has its children
// in pass order where the shape tells their passes (binomial:N, fan:N), as
// the run's are, and else in the order of the run's that they stand for.
struct ShapeDifference {
    std::vector<DrawnNode> expected;
    std::vector<DrawnNode> actual;
};

struct Verdict {
    std::string asked;
    bool met = false;
    std::string detail; // what the run did, said in a sentence
    // For a shape: both trees in parentheses, the expected one and the
    // run's, each process's children in the order they were made.
    std::string expected_tree;
    std::string actual_tree;
    std::optional<ShapeDifference> difference; // for a shape that is not met
};

// The verdict on each expectation, in the order given. A run that did not
// end by itself (the time limit, the process limit, a signal to the tracer)
// is not judged: each expectation is then not met, and says why.
std::vector<Verdict> judge(const std::vector<Expectation>& expectations, const Run& run);

// Whether every expectation was met.
bool all_met(const std::vector<Verdict>& verdicts);

} // namespace fanout_trace
