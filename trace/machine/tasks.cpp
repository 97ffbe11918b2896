// SPDX-License-Identifier: MIT
// The traced tasks, and how each is let go on from a stop.
#include "tasks.hpp"

#include <sys/ptrace.h>

namespace fanout_trace {

Task* Tasks::find(pid_t tid)
{
    const auto found = tasks_.find(tid);
    return found == tasks_.end() ? nullptr : &found->second;
}

void Tasks::resume(pid_t tid, int signal)
{
    Task& task = tasks_[tid];
    task.running = true;
    const bool syscall_stops = task.call.return_awaited || !filtered_;
    ::ptrace(syscall_stops ? PTRACE_SYSCALL : PTRACE_CONT, tid, nullptr, signal);
}

void Tasks::announce(pid_t tid, pid_t process)
{
    Task& task = tasks_[tid];
    task.process = process;
    task.announced = true;
    if (task.first_stop_seen) {
        resume(tid);
    }
}

} // namespace fanout_trace
