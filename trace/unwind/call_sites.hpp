// SPDX-License-Identifier: MIT
// Where in the program each call was made: the thread stopped at the call
// unwound out of the C library to the first frame of the program itself.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "run.hpp"

namespace fanout_trace {

// When the stacks of a run are unwound to name its calls' places.
enum class LinesWhen {
    never,
    with_debug_info, // where the program has debugging information (-g)
    always,
};

class CallSites {
public:
    explicit CallSites(LinesWhen when);
    CallSites(const CallSites&) = delete;
    CallSites& operator=(const CallSites&) = delete;
    ~CallSites();

    // Whether this fanout-trace was built able to find call sites.
    static bool built_in();

    // The process has started the program at `path` (its exec). Returns
    // what the run's reader should be told of its call sites, where there
    // is something: that it has no lines, or that none can be found here.
    std::optional<std::string> program_started(pid_t pid, const std::string& path);
    // A process made by `parent`'s fork, with its memory as it was.
    void forked(pid_t parent, pid_t child);
    void gone(pid_t pid);

    // Where the call that the thread `tid` of process `pid` is stopped in
    // was made; nothing where the process is not looked into. The thread is
    // in a ptrace stop at the call's entry or return, or at its event;
    // `system_call` is the call's name, for a call the program made itself.
    std::optional<CallSite> find(pid_t pid, pid_t tid, const std::string& system_call);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace fanout_trace
