// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include "unique_fd.hpp"

namespace fanout_test {

// The kinds of standard input a user can give the program from a shell. None
// of them ever ends on its own while the run lasts but /dev/null, so a
// program that read one, or waited until it could, would not end.
enum class Stdin {
    held_open_pipe,          // silent | fanout, from a writer that stays and writes nothing
    pipe_with_bytes_waiting, // a writer that has written a line and stays
    terminal,                // fanout, at a terminal that nobody types into
    dev_null,                // fanout < /dev/null
};

std::string_view to_string(Stdin kind);

// One standard input for a run: the end the program reads from, and the
// test's own end, held open as long as this lives.
class InputSource {
public:
    explicit InputSource(Stdin kind);

    Stdin kind() const { return kind_; }

    // What the program gets as fd 0.
    int program_end() const { return program_end_.get(); }

    // Drops the test's copy of the program's end once the program holds its
    // own.
    void close_program_end() { program_end_.reset(); }

private:
    Stdin kind_;
    UniqueFd program_end_;
    UniqueFd held_end_; // a pipe's write end, a terminal's master side
};

} // namespace fanout_test
