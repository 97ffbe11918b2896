// SPDX-License-Identifier: MIT
// What a wait call reaped, read from its result and the tracee's memory:
// the child whose end it collected, and the status it received.
#pragma once

#include <cstdint>
#include <optional>

#include <sys/types.h>

#include "system_calls.hpp"

namespace fanout_trace {

struct WaitResult {
    pid_t child = -1;
    // As waitpid gives it; none where the call gave no place for it, or the
    // place could not be read.
    std::optional<int> status;
};

// At the return of a wait call (wait4, or waitid) of `tid` that returned
// `result`: the child it reaped. None where it reaped none: it failed, found
// nothing under WNOHANG, reported a stop or a continue, or (waitid with
// WNOWAIT) left the zombie in place. A waitid that gave no place for its
// siginfo says nothing of whom it reaped, and is taken as reaping none.
std::optional<WaitResult> reaped_by_wait(pid_t tid, const CallNumber& call, const std::uint64_t* args,
                                         std::int64_t result);

} // namespace fanout_trace
