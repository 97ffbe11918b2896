// SPDX-License-Identifier: MIT
// The traced tasks: which process each thread belongs to, the call each one
// is in, and how to let it go on from a stop.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <sys/types.h>

#include "system_calls.hpp"

namespace fanout_trace {

// The system call a task is in, from its entry until its return.
struct Call {
    CallKind kind = CallKind::other;
    CallNumber number;
    std::uint64_t args[6] = {};  // narrowed to 32 bits for a narrow ABI's call
    bool return_awaited = false; // the task stops again at the call's return
    int pass = -1;               // of a fork call
    bool failing = false;        // a fork call that is made to fail
    bool forking = false;        // a fork call whose process is not yet reported
    bool sibling = false;        // CLONE_PARENT: the child is its maker's parent's
    // A fork call whose child gets a copy of its maker's memory, as far as
    // its flags tell (no CLONE_VM); vfork's is the same memory.
    bool copies_memory = false;
    bool waiting = false;    // a call that will block until a child ends
    CopySource source;       // a copy between descriptors: where its bytes come from
    int refused = 0;         // skipped, to return this errno: it would switch the tracer off
    bool own_filter = false; // it installs a seccomp filter that may hide calls from the tracer
    std::string path;        // the program that an exec call names
};

// A thread of a process: the process's leader, or another thread.
struct Task {
    pid_t process = -1;
    // Its first stop has come. A new task's first stop and the event of
    // the call that made it come in either order.
    bool first_stop_seen = false;
    bool announced = false; // the event of the call that made it has come
    // Let go since its last stop was seen: it may be anywhere, and only
    // PTRACE_INTERRUPT stops it before its next stop of its own.
    bool running = false;
    bool listening = false; // let go with PTRACE_LISTEN: in its group stop until a SIGCONT
    // Asked to stop with PTRACE_INTERRUPT, and not stopped since.
    bool interrupting = false;
    // Its process made a child with vfork, which has neither exec'd nor
    // ended: until then it cannot stop, nor do anything else.
    bool vfork_waits = false;
    // The number of the call that it was asleep in when an interrupt
    // stopped it, which the kernel makes again as it goes on: that entry
    // is not a new call. -1 for none.
    std::int64_t restarting = -1;
    Call call;
};

class Tasks {
public:
    // The task, made empty where it is new.
    Task& operator[](pid_t tid) { return tasks_[tid]; }
    Task* find(pid_t tid);
    const Task* find(pid_t tid) const;
    void erase(pid_t tid);
    const std::map<pid_t, Task>& all() const { return tasks_; }

    // The task belongs to `process`: its leader, or a thread of it.
    void belongs_to(pid_t tid, pid_t process);
    // The tasks of a process that the tracer knows.
    const std::set<pid_t>& of(pid_t process) const;

    // Whether the program's calls stop only where the filter says; where
    // the kernel refused the filter, every call stops.
    void set_filtered(bool filtered) { filtered_ = filtered; }

    // Lets the task go on from its stop, delivering `signal` (0 for none):
    // to the return of the call it is in where that is awaited, else to the
    // next stop the filter or an event makes.
    void resume(pid_t tid, int signal = 0);
    // Leaves the task in its group stop, as it would be untraced, until a
    // SIGCONT lets it go on.
    void listen(pid_t tid);
    // Asks a task that runs to stop where it is; its stop comes later.
    void interrupt(pid_t tid);

    // A new task that the event of its making names: it goes on once its
    // first stop has come too, unless `go` is false.
    void announce(pid_t tid, pid_t process, bool go = true);

private:
    std::map<pid_t, Task> tasks_;
    std::map<pid_t, std::set<pid_t>> by_process_;
    bool filtered_ = true;
};

} // namespace fanout_trace
