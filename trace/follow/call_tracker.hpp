// SPDX-License-Identifier: MIT
// What a system call means to the run, at its entry and at its return:
// the pass of a fork, the forks to fail, the limit on processes, the calls
// that are watched, the waits that will block, whom each wait reaped, and
// where in the program each fork and write was made.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "call_sites.hpp"
#include "fork_failure.hpp"
#include "recorder.hpp"
#include "source_lines.hpp"
#include "tasks.hpp"

namespace fanout_trace {

struct CallRules {
    FailRule fail; // the fork calls to fail; none if empty
    int fail_errno = EAGAIN;
    std::size_t max_processes = 0; // 0 for no limit
    bool watch_stdin = false;
    bool watch_opens = false;
    LinesWhen lines = LinesWhen::never; // when the place of each fork and write is looked for
};

class CallTracker {
public:
    CallTracker(const CallRules& rules, Recorder& recorder) : rules_(rules), recorder_(recorder), sites_(rules.lines) {}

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

    // Where in the program the fork call of the thread `tid`, which has
    // made a process, was made, where it was looked for; the child is
    // looked into as its maker was.
    std::optional<CallSite> made(pid_t tid, const Task& task, pid_t child);
    // The process has run exec: the program it runs now is looked into,
    // or not, by itself.
    void exec_done(pid_t process);
    void process_gone(pid_t process);

    std::size_t forks_under_way() const { return forks_under_way_; }

private:
    bool blocks_in_wait(const Process& process, const Call& call) const;
    void guard_the_tracer(pid_t tid, Task& task);
    std::optional<std::string> fork_entry(pid_t tid, Task& task, const Process& process);
    // Looks for the place of the call that the thread is stopped in, and
    // keeps it until the call is over; the text of its line goes into the run.
    void look_for_site(pid_t tid, const Task& task);
    std::optional<CallSite> take_site(pid_t tid);

    const CallRules& rules_;
    Recorder& recorder_;
    std::size_t forks_under_way_ = 0;
    CallSites sites_;
    SourceLines sources_;
    std::map<pid_t, CallSite> sites_of_calls_; // by thread, of the call it is in
};

} // namespace fanout_trace
