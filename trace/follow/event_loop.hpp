// SPDX-License-Identifier: MIT
// The tracer's event loop: it waits for the tracees' stops, turns each wait
// status into a kind of stop, hands it to the part it concerns, lets the
// task go on from one place, ends the run early when it must, and tears it
// down so that nothing is left stopped or traced.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "call_tracker.hpp"
#include "follow.hpp"
#include "hold_policy.hpp"
#include "recorder.hpp"
#include "replay_order.hpp"
#include "schedule_record.hpp"
#include "scheduler.hpp"
#include "signal_inbox.hpp"
#include "stdout_buffer.hpp"
#include "stepper.hpp"
#include "tasks.hpp"
#include "time_left.hpp"

namespace fanout_trace {

class Follower {
public:
    Follower(const Options& options, Run& run);

    void follow_first(pid_t pid);

    // Follows the run until no process of it is left, or it must end early.
    void follow(const SignalInbox& signals, const std::optional<Clock::time_point>& deadline);

    // Kills every process of the run, lets each one go from whatever stop
    // it is in so that it can die, and waits until none is left.
    void end_all(const SignalInbox& signals);

    bool ended_early() const { return ended_early_; }

private:
    // What a wait status says happened to a task.
    enum class StopKind {
        gone,         // it exited or was killed
        first_stop,   // a new task's first stop
        system_call,  // a call's entry, its return, or a seccomp stop
        group_stop,   // SIGSTOP and kin: stopped as it would be untraced
        interrupted,  // another PTRACE_EVENT_STOP
        ptrace_event, // a fork, vfork, clone, exec or exit event
        signal,       // a signal on its way to it
        other,        // nothing to act on
    };
    struct Stop {
        StopKind kind = StopKind::other;
        pid_t tid = -1;
        int status = 0;
        int signal = 0;
        int event = 0;
    };
    // How the task goes on from its stop.
    enum class Then {
        resume,  // on to its next stop, with `signal` delivered (0 for none)
        listen,  // stays in its group stop, as untraced, until SIGCONT
        stay,    // stays stopped: held, waiting for an event, or the run ends
        resumed, // already let go, ahead of the bookkeeping
    };
    struct Next {
        Then then = Then::resume;
        int signal = 0;
    };

    bool wait_for_more(const SignalInbox& signals, const std::optional<Clock::time_point>& deadline);
    pid_t next_stop(int& status);
    std::optional<Clock::time_point> ordered_between_stops();
    void on_stop(pid_t tid, int status);
    Stop classify(pid_t tid, int status);
    Next dispatch(const Stop& stop);
    void go_on(pid_t tid, Next next);
    bool process_at_exit(const Stop& stop) const;
    // Under an order: whether the task goes on from this stop or stays in
    // it until the scheduler picks its process, and lets go the one it
    // picks instead. The one place where the order is kept.
    Next ordered(pid_t tid, pid_t process, const Stop& stop, Next next);
    void switch_to(pid_t process);
    void let_go(pid_t process);
    void finish_switch();
    void give_up_holding();
    bool may_run(pid_t process) const;
    Activity look_at(pid_t process) const;
    std::string sleeps_in(pid_t process) const;
    void note_point(pid_t tid, const Task& task, bool entry, std::int64_t result);
    void note_entry(const Call& call);
    void note_return(pid_t tid, const Task& task, std::int64_t result);
    // Without an order, where the schedule is recorded: notes each process
    // that goes on, and keeps a write waiting while another is under way.
    Next recorded(pid_t tid, pid_t process, Next next);
    void write_over(pid_t process);
    void getppid_returned(const Task& task, std::int64_t result);

    Next on_system_call(pid_t tid, Task& task);
    Next on_event(pid_t tid, Task& task, int event);
    void on_thread_made(const Task& maker, pid_t thread);
    void on_made(pid_t caller_tid, Task& caller, pid_t child, bool vfork, std::optional<std::string> buffered);
    std::optional<std::string> buffered_in(const Task& caller, pid_t child, bool vfork);
    void on_exec(pid_t tid, Task& task);
    void on_gone(pid_t tid, int status);
    bool exec_in_another_thread(pid_t process) const;

    void end_early(Outcome outcome, std::string why);
    // `sender`: the process that sent it, where one did.
    void stopped_by(int signal, pid_t sender = 0);
    std::string summary() const;
    bool line_read() const;

    const Options& options_;
    Run& run_;
    CallRules rules_;
    Recorder recorder_;
    Tasks tasks_;
    CallTracker calls_;
    HoldPolicy holds_;
    Stepper stepper_;
    StdoutBuffers stdout_buffers_;
    ScheduleLog schedule_;
    // The order, wrapped so that its choices are recorded.
    std::optional<RecordedOrder> recorded_order_;
    std::optional<Scheduler> scheduler_;
    pid_t writing_ = -1; // the process whose write is under way, where writes are recorded in turn
    std::vector<std::pair<pid_t, Next>> waiting_writes_; // by task, in the order they came
    SchedulingPoint point_;                              // what the stop being dispatched reached
    // Held by the order: by process, each task and how it goes on.
    std::map<pid_t, std::map<pid_t, Next>> parked_;
    pid_t current_ = -1; // the process whose tasks the order lets run
    pid_t going_ = -1;   // the process to let go once the tasks asked to stop have stopped
    Clock::time_point going_due_{};
    std::set<pid_t> stopping_;                  // tasks asked to stop before `going_` goes on
    std::set<pid_t> first_stops_due_;           // tasks named by their maker's event, their first stop still to come
    std::set<pid_t> named_;                     // tasks that a SIGCHLD named, to be asked for by id
    Clock::time_point last_sweep_{};            // the last wait for any task, where the order asks by id
    std::map<pid_t, std::int64_t> parent_seen_; // by process: what its last getppid returned
    bool ended_early_ = false;
};

} // namespace fanout_trace
