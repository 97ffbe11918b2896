// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "deadline.hpp"
#include "unique_fd.hpp"

namespace fanout_test {

// The kinds of standard output a user can give the program from a shell.
enum class Stdout {
    pipe,         // fanout | less
    regular_file, // fanout > out.txt
    terminal,     // fanout, at a terminal
    closed,       // fanout >&-
    full_device,  // fanout > /dev/full
    reader_gone,  // fanout | true, once true has ended: a pipe whose read end is closed
};

std::string_view to_string(Stdout kind);

// A kind of standard output that a test reads back, and how stdio buffers
// it: by lines at a terminal, in blocks of its own size elsewhere.
struct Buffering {
    Stdout kind;
    bool line_buffered;
};

inline constexpr Buffering bufferings[] = {
    {Stdout::pipe, false},
    {Stdout::regular_file, false},
    {Stdout::terminal, true},
};

// One standard output for a run: the end the program writes to, and the
// test's way of reading back what it wrote.
class OutputSink {
public:
    explicit OutputSink(Stdout kind);

    Stdout kind() const { return kind_; }

    // What the program gets as fd 1; -1 for none.
    int program_end() const { return program_end_.get(); }

    // Drops the test's copy of the program's end once the program holds its
    // own, so that end of file comes when the last process of the run ends.
    void close_program_end() { program_end_.reset(); }

    // The end to read while the program runs (a pipe or a terminal), or -1.
    int live_end() const { return live_end_.get(); }

    // What the program wrote, once the whole run is over: what was drained
    // from the live end, or the file's contents. A terminal turns each line
    // feed into CR LF; that is undone here, so that a CR the program wrote
    // itself stays visible.
    std::string text(std::string drained) const;

private:
    Stdout kind_;
    UniqueFd program_end_;
    UniqueFd live_end_;
    UniqueFd file_;
};

// Reads each fd until its end (end of file; for a terminal's master side, the
// error that says every slave end is closed), appending to the matching
// string; an fd of -1 is at its end already. Returns false if the deadline
// passed first.
bool drain(const std::vector<int>& fds, std::vector<std::string>& into, const Deadline& deadline);

} // namespace fanout_test
