// SPDX-License-Identifier: MIT
// The signals the tracer waits on, read from a signalfd: SIGCHLD for the
// tracees' stops, and the signals that tell it to end the run.
#pragma once

#include <csignal>
#include <vector>

#include "fd.hpp"

namespace fanout_trace {

class SignalInbox {
public:
    // Blocks SIGCHLD and `stops` while it lives, so that none is lost
    // between two waits, and opens a signalfd for them. A stop signal that
    // this process ignores stays ignored, as nohup and a shell's background
    // jobs expect; SIGCHLD, without which no stop would be reported, is put
    // back to its default while it lives.
    explicit SignalInbox(std::vector<int> stops);
    SignalInbox(const SignalInbox&) = delete;
    SignalInbox& operator=(const SignalInbox&) = delete;
    ~SignalInbox();

    // The signal mask from before, for the program to start with.
    const sigset_t& previous() const { return previous_; }
    int fd() const { return fd_.get(); }
    // SIGCHLD was ignored, and so the program is to find it.
    bool child_signal_ignored() const { return child_ignored_; }

    // Reads what has come; returns a stop signal among it, or 0.
    int take() const;

private:
    std::vector<int> stops_;
    sigset_t previous_{};
    struct sigaction child_action_ {};
    bool child_ignored_ = false;
    UniqueFd fd_;
};

} // namespace fanout_trace
