// SPDX-License-Identifier: MIT
// The terminal that fanout-trace and its program take turns at.
#include "terminal_turns.hpp"

#include <unistd.h>

namespace fanout_trace {

TerminalTurns::TerminalTurns(int fd) : fd_(fd)
{
    sigset_t quiet;
    sigemptyset(&quiet);
    sigaddset(&quiet, SIGTTOU);
    sigaddset(&quiet, SIGTTIN);
    ::sigprocmask(SIG_BLOCK, &quiet, &previous_mask_);
    had_foreground_ = ::tcgetpgrp(fd_) == ::getpgrp();
    if (::tcgetattr(fd_, &own_) != 0) {
        fd_ = -1; // not a terminal: there is nothing to take turns at
    }
}

TerminalTurns::~TerminalTurns()
{
    ::sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void TerminalTurns::take()
{
    if (fd_ < 0 || taken_) {
        return;
    }
    taken_ = true;
    program_group_ = ::tcgetpgrp(fd_);
    if (::tcgetattr(fd_, &program_) != 0) {
        program_ = own_;
    }
    if (had_foreground_ && program_group_ != ::getpgrp()) {
        ::tcsetpgrp(fd_, ::getpgrp());
    }
    // What was typed for the program, and not read, stays for it.
    ::tcsetattr(fd_, TCSANOW, &own_);
}

void TerminalTurns::give_back()
{
    if (fd_ < 0 || !taken_) {
        return;
    }
    taken_ = false;
    ::tcsetattr(fd_, TCSANOW, &program_);
    if (had_foreground_ && program_group_ > 0 && program_group_ != ::getpgrp()) {
        ::tcsetpgrp(fd_, program_group_);
    }
}

} // namespace fanout_trace
