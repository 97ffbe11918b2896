// SPDX-License-Identifier: MIT
// The calls by which a program could switch its tracer off: a signal sent
// to the tracer (a stop, which would stop its time limit with it, or a
// kill, which would end it unreported), and a seccomp filter of the
// program's own, which may take its calls out of the tracer's sight.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "system_calls.hpp"

namespace fanout_trace {

// The calls that send a signal or install a seccomp filter, by their
// numbers on the machine's own ABI, for the filter that stops at them.
std::vector<int> calls_against_the_tracer();

// The signal that a call about to run in `pid` sends, where the tracer
// (this process) is among those it reaches: by its pid, its thread, a
// pidfd, its process group, or every process (-1). None for another call,
// or a signal that reaches only others.
std::optional<int> signal_to_the_tracer(pid_t pid, const CallNumber& call, const std::uint64_t* args);

// The call about to run in thread `tid` of process `process`, in words
// ("kill(4321, SIGTERM)"), where it sends a signal, or asks whether a
// process is there, that can reach a process other than its sender's own:
// by pid, thread, pidfd, a process group, or every process. None for
// another call, or a signal to itself.
std::optional<std::string> signal_to_another(pid_t tid, pid_t process, const CallNumber& call,
                                             const std::uint64_t* args);

// Whether a signal would take the tracer out of the run: a stop, which it
// cannot block, or SIGKILL.
bool switches_the_tracer_off(int signal);

// A seccomp filter that a call about to run installs, read from the
// tracee's memory.
struct OwnFilter {
    // It asks for a listener: the calls it hands to a supervisor reach the
    // kernel, if at all, without the tracer's stop.
    bool hands_calls_away = false;
    // It can kill, trap or fail calls, or return what it computes: those
    // calls never reach the tracer's stop.
    bool refuses_calls = false;
};
std::optional<OwnFilter> filter_installed(pid_t pid, const CallNumber& call, const std::uint64_t* args);

} // namespace fanout_trace
