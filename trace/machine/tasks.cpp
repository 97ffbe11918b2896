// SPDX-License-Identifier: MIT
// The traced tasks, and how each is let go on from a stop.
#include "tasks.hpp"

#include <sys/ptrace.h>

namespace fanout_trace {

// Two maps are kept in step here: each task by its tid, and the tids of each process, which
// belongs_to and erase change together. A stopped task goes on through resume or listen, which
// both mark it as running, while interrupt asks a running one to stop. For a new task, announce
// records its process and resumes it only if its first stop was already seen.
Task* Tasks::find(pid_t tid)
{
    const auto found = tasks_.find(tid);
    return found == tasks_.end() ? nullptr : &found->second;
}

const Task* Tasks::find(pid_t tid) const
{
    const auto found = tasks_.find(tid);
    return found == tasks_.end() ? nullptr : &found->second;
}

void Tasks::erase(pid_t tid)
{
    const auto found = tasks_.find(tid);
    if (found == tasks_.end()) {
        return;
    }
    // This must come before the task itself is erased, as the process is read from it. A set left
    // empty is dropped, so by_process_ keeps no entry for a process whose tasks are gone.
    if (const auto process = by_process_.find(found->second.process); process != by_process_.end()) {
        process->second.erase(tid);
        if (process->second.empty()) {
            by_process_.erase(process);
        }
    }
    tasks_.erase(found);
}

void Tasks::belongs_to(pid_t tid, pid_t process)
{
    Task& task = tasks_[tid];
    if (task.process == process) {
        by_process_[process].insert(tid);
        return;
    }
    if (const auto former = by_process_.find(task.process); former != by_process_.end()) {
        former->second.erase(tid);
        if (former->second.empty()) {
            by_process_.erase(former);
        }
    }
    task.process = process;
    by_process_[process].insert(tid);
}

const std::set<pid_t>& Tasks::of(pid_t process) const
{
    // It is static because the function returns a reference, which must outlive the call.
    static const std::set<pid_t> none;
    const auto found = by_process_.find(process);
    return found == by_process_.end() ? none : found->second;
}

void Tasks::resume(pid_t tid, int signal)
{
    Task& task = tasks_[tid];
    task.running = true;
    task.listening = false;
    const bool syscall_stops = task.call.return_awaited || !filtered_;
    ::ptrace(syscall_stops ? PTRACE_SYSCALL : PTRACE_CONT, tid, nullptr, signal);
}

void Tasks::listen(pid_t tid)
{
    Task& task = tasks_[tid];
    ::ptrace(PTRACE_LISTEN, tid, nullptr, 0);
    task.running = true; // a signal may wake it
    task.listening = true;
}

void Tasks::interrupt(pid_t tid)
{
    Task& task = tasks_[tid];
    // No second request is sent while one is outstanding. If ptrace fails the flag stays false, so
    // a later call tries again.
    if (!task.interrupting && ::ptrace(PTRACE_INTERRUPT, tid, nullptr, 0) == 0) {
        task.interrupting = true;
    }
}

void Tasks::announce(pid_t tid, pid_t process, bool go)
{
    belongs_to(tid, process);
    Task& task = tasks_[tid];
    task.announced = true;
    if (task.first_stop_seen && go) {
        resume(tid);
    }
}

} // namespace fanout_trace
