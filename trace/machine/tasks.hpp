// SPDX-License-Identifier: MIT
// The traced tasks: which process each thread belongs to, the call each one
// is in, and how to let it go on from a stop.
#pragma once

#include <cstdint>
#include <map>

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
    bool waiting = false;        // a call that will block until a child ends
    CopySource source;           // a copy between descriptors: where its bytes come from
    int refused = 0;             // skipped, to return this errno: it would switch the tracer off
    bool own_filter = false;     // it installs a seccomp filter that may hide calls from the tracer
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
    // Its process made a child with vfork, which has neither exec'd nor
    // ended: until then it cannot stop, nor do anything else.
    bool vfork_waits = false;
    Call call;
};

class Tasks {
public:
    // The task, made empty where it is new.
    Task& operator[](pid_t tid) { return tasks_[tid]; }
    Task* find(pid_t tid);
    void erase(pid_t tid) { tasks_.erase(tid); }
    const std::map<pid_t, Task>& all() const { return tasks_; }

    // Whether the program's calls stop only where the filter says; where
    // the kernel refused the filter, every call stops.
    void set_filtered(bool filtered) { filtered_ = filtered; }

    // Lets the task go on from its stop, delivering `signal` (0 for none):
    // to the return of the call it is in where that is awaited, else to the
    // next stop the filter or an event makes.
    void resume(pid_t tid, int signal = 0);

    // A new task that the event of its making names: it goes on once its
    // first stop has come too.
    void announce(pid_t tid, pid_t process);

private:
    std::map<pid_t, Task> tasks_;
    bool filtered_ = true;
};

} // namespace fanout_trace
