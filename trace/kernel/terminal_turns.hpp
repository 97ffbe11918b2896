// SPDX-License-Identifier: MIT
// The terminal that fanout-trace and the program it traces share, under
// --step and --pause: the program may put it in raw mode or take its
// foreground for a process group of its own; fanout-trace takes back the
// mode and the foreground it started with while it asks its question, and
// gives the program's back when the run goes on.
#pragma once

#include <csignal>

#include <sys/types.h>
#include <termios.h>

namespace fanout_trace {

class TerminalTurns {
public:
    // `fd` is the terminal, open. SIGTTOU and SIGTTIN are blocked while it
    // lives, so that setting the terminal, and reading or writing it from
    // the background, never stops fanout-trace.
    explicit TerminalTurns(int fd);
    TerminalTurns(const TerminalTurns&) = delete;
    TerminalTurns& operator=(const TerminalTurns&) = delete;
    ~TerminalTurns();

    // Before fanout-trace asks: the terminal's mode as it was at the start,
    // and the foreground where fanout-trace had it then.
    void take();
    // The run goes on: the mode and the foreground the program had.
    void give_back();

private:
    int fd_;
    bool had_foreground_ = false; // fanout-trace's group was in the foreground at the start
    bool taken_ = false;
    termios own_{};
    termios program_{};
    pid_t program_group_ = -1;
    sigset_t previous_mask_{};
};

} // namespace fanout_trace
