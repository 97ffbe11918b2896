// SPDX-License-Identifier: MIT
// The signals the tracer waits on, read from a signalfd: SIGCHLD for the
// tracees' stops, and the signals that tell it to end the run.
#pragma once

#include <csignal>
#include <vector>

#include <sys/types.h>

#include "fd.hpp"

namespace fanout_trace {

// The signals that end a process by default, that it may catch, and that
// another process sends (not the faults of its own code, SIGABRT, or
// SIGPIPE, which its own writes raise): each one, sent to the tracer, ends
// the run with its report.
std::vector<int> ending_signals();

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

    // Reads what has come; returns the first stop signal among it, or 0.
    // Two signals that came between two reads are read lowest first: the
    // kernel keeps no order among the standard signals pending at once.
    // Where `children` is given, adds to it the task that each SIGCHLD
    // names.
    int take(std::vector<pid_t>* children = nullptr) const;
    // The first stop signal that any take() read, or 0: the one whose
    // status the tracer ends with, however many came after it.
    int first_stop() const { return first_stop_; }
    // The process that sent it, or 0 where none did (the kernel, a terminal).
    pid_t first_sender() const { return first_sender_; }

private:
    std::vector<int> stops_;
    mutable int first_stop_ = 0;
    mutable pid_t first_sender_ = 0;
    sigset_t previous_{};
    struct sigaction child_action_ {};
    bool child_ignored_ = false;
    UniqueFd fd_;
};

} // namespace fanout_trace
