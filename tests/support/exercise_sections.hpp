// SPDX-License-Identifier: MIT
// The exercises of docs/exercises.md that come with a program to check: the
// ones the learner writes, whose folded answer holds a program that passes,
// and the puzzles, whose program a here-document builds.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace fanout_test {

struct Exercise {
    std::string title;   // the heading, without "## "
    std::string name;    // the title as a test's name: letters and digits
    std::string file;    // the C file the program goes into, as the section names it
    std::string program; // its source
    // Each shell block of the section, in order, as written; a here-document
    // that writes `file` is among them for a puzzle.
    std::vector<std::string> commands;
    // Every --expect= argument that the section's commands give, unquoted.
    std::vector<std::string> expectations;
};

// The sections headed "## Write it: ..." or "## Puzzle: ...". A written
// exercise's program is the ```c block in its <details>, and its file the
// one its `cc` command builds; a puzzle's is the body of its
// `cat > FILE <<'EOF'` here-document. A section of either kind without one
// is an error, with its title in `why`.
std::vector<Exercise> exercises_in(const std::string& markdown, std::string& why);

// How a test that fails names its exercise.
inline void PrintTo(const Exercise& exercise, std::ostream* out)
{
    *out << '"' << exercise.title << '"';
}

} // namespace fanout_test
