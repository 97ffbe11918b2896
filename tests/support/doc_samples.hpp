// SPDX-License-Identifier: MIT
// The samples of a guide written in Markdown: the commands that its shell
// blocks give a reader to type, each with the exit status it should end
// with, or the reason why a test cannot run it.
//
// A ```sh block is a script: each of its lines a command (a line that ends
// in a backslash goes on on the next), run in order in one shell. A
// ```console block is a transcript: each line that starts with "$ " is a
// command, and the lines after it are its output, which pids and timing
// make different in every run. Any other block is text; one of those
// with a "$ " line is an error, since a transcript the suite cannot see
// would go unrun.
//
// An HTML comment on the line right above a block, which a reader of the
// page does not see, says what its commands need:
//   <!-- exit status: N -->     each command of the block ends with N, not 0
//   <!-- not run: REASON -->    a test cannot run it (it needs a terminal
//                               typed into, a browser window, another user)
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace fanout_test {

struct DocSample {
    std::string file;     // as the test names it, such as "docs/learn.md"
    std::string section;  // the heading it stands under
    std::string name;     // the section as a test's name, with its number there past the first
    std::size_t line = 0; // of the block's opening fence
    std::vector<std::string> commands;
    int status = 0;
    std::string not_run; // why a test cannot run it, or empty
};

// Every sample of `markdown`, in order; nothing, with the file, line and
// fault in `why`, where a block or its comment does not follow the rules
// above.
std::vector<DocSample> samples_in(const std::string& markdown, const std::string& file, std::string& why);

// How a test that fails names its sample.
inline void PrintTo(const DocSample& sample, std::ostream* out)
{
    *out << sample.file << ':' << sample.line << " (\"" << sample.section << "\")";
}

} // namespace fanout_test
