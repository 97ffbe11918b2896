// SPDX-License-Identifier: MIT
// What a system call means to the run, at its entry and at its return:
// the pass of a fork, the forks to fail, the limit on processes, the calls
// that are watched, the waits that will block, and whom each wait reaped.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fork_failure.hpp"
#include "recorder.hpp"
#include "tasks.hpp"

namespace fanout_trace {

struct CallRules {
    FailRule fail; // the fork calls to fail; none if empty
    int fail_errno = EAGAIN;
    std::size_t max_processes = 0; // 0 for no limit
    bool watch_stdin = false;
    bool watch_opens = false;
};

class CallTracker {
public:
    CallTracker(const CallRules& rules, Recorder& recorder) : rules_(rules), recorder_(recorder) {}

    // At a call's entry (or its seccomp stop, which carries the same), with
    // the audit arch of the ABI it came through. Says why the run must end
    // here, where it must.
    std::optional<std::string> entering(pid_t tid, Task& task, std::uint32_t arch, std::uint64_t nr,
                                        const std::uint64_t (&args)[6]);

    // At a call's return, with what it returns, as wide as the kernel gives it.
    void leaving(pid_t tid, Task& task, std::int64_t result);

    // The clone3 of `task`, whose flags could not be read, has made the
    // task `made`: a thread of the same process, or a process, which its
    // call is then taken for. Says why the run must end here, where it must.
    std::optional<std::string> made_by_unread_clone(pid_t caller_tid, Task& task, pid_t made);

    // The fork call of `task` has made its process, or the task is gone.
    void fork_over(Task& task);

    std::size_t forks_under_way() const { return forks_under_way_; }

private:
    bool blocks_in_wait(const Process& process, const Call& call) const;
    void guard_the_tracer(pid_t tid, Task& task);
    std::optional<std::string> fork_entry(pid_t tid, Task& task, const Process& process);

    const CallRules& rules_;
    Recorder& recorder_;
    std::size_t forks_under_way_ = 0;
};

} // namespace fanout_trace
