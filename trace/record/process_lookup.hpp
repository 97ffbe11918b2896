// SPDX-License-Identifier: MIT
// What the recorder asks about a process as it is at the moment it records:
// its executable, its state and parent, and whether it ignores SIGCHLD. A
// follower that holds each process in a stop lets /proc answer; one that
// watches without stopping answers from what the kernel told it as the
// events happened, since /proc has moved on by the time it reads.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

#include "proc.hpp"

namespace fanout_trace {

class ProcessLookup {
public:
    virtual ~ProcessLookup() = default;
    // The executable that it runs, or empty.
    virtual std::string executable(pid_t pid) const = 0;
    // Its state and its parent now; none where it is gone.
    virtual std::optional<ProcStat> stat(pid_t pid) const = 0;
    // Whether it ignores SIGCHLD, so that the kernel reaps its children as
    // they end.
    virtual bool ignores_sigchld(pid_t pid) const = 0;

protected:
    ProcessLookup() = default;
    ProcessLookup(const ProcessLookup&) = default;
    ProcessLookup& operator=(const ProcessLookup&) = default;
};

// The answers of /proc, read as the recorder asks.
const ProcessLookup& proc_lookup();

} // namespace fanout_trace
