// SPDX-License-Identifier: MIT
// The tracer's event loop: stops in, kinds out, one place that resumes.
#include "event_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "arch.hpp"
#include "describe.hpp"
#include "proc.hpp"
#include "process_keys.hpp"
#include "wait_result.hpp"

namespace fanout_trace {

namespace {

// Killed processes are gone within moments; this only bounds a machine that
// has stopped scheduling. It is how long the teardown waits for the next
// end, not for all of them: thousands take longer than that to die.
constexpr auto teardown_bound = std::chrono::seconds(10);

// How soon to look again at a parent that has entered its wait but does not
// sleep there yet: it is a matter of microseconds.
constexpr auto recheck = std::chrono::milliseconds(1);

// Under an order, how often to wait for a stop of any task rather than of
// those that can stop: a SIGCHLD that comes while another is pending is
// lost, and so may be the stop of a held task that another killed.
constexpr auto sweep_interval = std::chrono::milliseconds(20);

SchedulingPoint point_of(PointKind kind, pid_t process)
{
    SchedulingPoint point;
    point.kind = kind;
    point.process = process;
    return point;
}

SchedulingPoint made_point(pid_t child, bool vfork)
{
    SchedulingPoint point;
    point.kind = PointKind::fork_made;
    point.child = child;
    point.vfork = vfork;
    return point;
}

// How often a run that stops without pause looks for a stop signal: soon
// enough that of two signals sent a few milliseconds apart, the first is
// read alone.
constexpr auto signal_look = std::chrono::milliseconds(1);

bool is_group_stop_signal(int signal)
{
    return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

} // namespace

Follower::Follower(const Options& options, Run& run)
    : options_(options), run_(run), rules_{options.fail,        options.fail_errno,  options.max_processes,
                                           options.watch_stdin, options.watch_opens, options.lines},
      recorder_(run, options.max_write_bytes), calls_(rules_, recorder_),
      holds_(options.hold, options.pause, run, tasks_), stepper_(options.step, run, tasks_), schedule_(run)
{
    if (options.order && options.record_schedule) {
        recorded_order_.emplace(*options.order, schedule_);
        scheduler_.emplace(*recorded_order_, run);
    } else if (options.order) {
        scheduler_.emplace(*options.order, run);
    }
    if (scheduler_) {
        scheduler_->set_look([this](pid_t process) { return look_at(process); },
                             [this](pid_t process) { return sleeps_in(process); });
    }
}

void Follower::follow_first(pid_t pid)
{
    tasks_.belongs_to(pid, pid);
    Task& task = tasks_[pid];
    task.first_stop_seen = true;
    task.announced = true;
    task.running = true; // it runs from its seizing on
    recorder_.first_process(pid, options_.path);
    if (scheduler_) {
        scheduler_->start(pid);
        current_ = pid;
    }
}

void Follower::follow(const SignalInbox& signals, const std::optional<Clock::time_point>& deadline)
{
    auto look_for_signals = Clock::now() + signal_look;
    for (;;) {
        // Here, not only when the wait between stops times out: a run that
        // stops often might never leave that wait idle.
        const auto now = Clock::now();
        if (deadline && now >= *deadline) {
            end_early(Outcome::bound_ran_out, "the time limit ran out before the run was over: " + summary());
            return;
        }
        if (now >= look_for_signals) {
            look_for_signals = now + signal_look;
            std::vector<pid_t> named;
            if (const int stop = signals.take(scheduler_ ? &named : nullptr); stop != 0) {
                stopped_by(stop, signals.first_sender());
                return;
            }
            named_.insert(named.begin(), named.end());
        }
        int status = 0;
        const pid_t tid = next_stop(status);
        if (tid > 0) {
            holds_.stop_seen();
            on_stop(tid, status);
            if (ended_early_) {
                return;
            }
            continue;
        }
        if (tid < 0 && errno == ECHILD) {
            return;
        }
        if (tid < 0 && errno != EINTR) {
            end_early(Outcome::lost, std::string{"waitpid: "} + std::strerror(errno));
            return;
        }
        if (!wait_for_more(signals, deadline)) {
            return;
        }
    }
}

// The next stop or end of a task that has come, 0 where none has, or -1
// with errno. A wait for any task costs the kernel a look at every one, the
// held ones too: under an order, where only a few can stop (those of the
// process that runs, new ones, those asked to stop, waiters woken), each of
// those is asked for by its id, and so is each task a SIGCHLD names; a wait
// for any comes only now and then, and where no task is left.
pid_t Follower::next_stop(int& status)
{
    if (!scheduler_ || options_.step.on) {
        return ::waitpid(-1, &status, __WALL | WNOHANG);
    }
    const auto one = [&status](pid_t tid) { return ::waitpid(tid, &status, __WALL | WNOHANG) > 0; };
    while (!named_.empty()) {
        const pid_t tid = *named_.begin();
        named_.erase(named_.begin());
        if (one(tid)) {
            return tid;
        }
    }
    std::vector<pid_t> due{stopping_.begin(), stopping_.end()};
    due.insert(due.end(), first_stops_due_.begin(), first_stops_due_.end());
    for (const pid_t process : {current_, going_}) {
        const auto& tids = tasks_.of(process);
        due.insert(due.end(), tids.begin(), tids.end());
    }
    for (const pid_t process : scheduler_->waking()) {
        const auto& tids = tasks_.of(process);
        due.insert(due.end(), tids.begin(), tids.end());
    }
    for (const pid_t tid : due) {
        const Task* task = tasks_.find(tid);
        if ((task == nullptr || task->running || !task->first_stop_seen) && one(tid)) {
            return tid;
        }
    }
    const auto now = Clock::now();
    if (tasks_.all().empty() || now >= last_sweep_ + sweep_interval) {
        const pid_t tid = ::waitpid(-1, &status, __WALL | WNOHANG);
        if (tid <= 0) {
            last_sweep_ = now;
        }
        return tid;
    }
    return 0;
}

// A stop in: what it is, what it means to the run, what the order and the
// record make of it, and how the task goes on.
void Follower::on_stop(pid_t tid, int status)
{
    const Stop stop = classify(tid, status);
    Task* task = tasks_.find(tid);
    first_stops_due_.erase(tid);
    if (task != nullptr) {
        task->running = false;
        task->listening = false;
        if (task->interrupting) {
            task->interrupting = false;
            stopping_.erase(tid);
        }
        if (stop.kind == StopKind::interrupted) {
            // Taken out of a call that it slept in, which the kernel makes
            // again as it goes on.
            const auto again = arch::call_to_restart(tid);
            task->restarting = again ? static_cast<std::int64_t>(*again) : -1;
        }
    } else {
        stopping_.erase(tid);
    }
    const pid_t process = task == nullptr ? tid : task->process;
    point_ = SchedulingPoint{};
    Next next = dispatch(stop);
    if (point_.kind != PointKind::other && stop.kind != StopKind::gone && recorder_.runs_the_program(process)) {
        schedule_.reached(process, point_.kind);
    }
    if (scheduler_) {
        next = ordered(tid, process, stop, next);
    } else if (options_.record_schedule && stop.kind == StopKind::gone) {
        write_over(process);
    } else if (options_.record_schedule) {
        next = recorded(tid, process, next);
    }
    // Under --step the run is held after each event: the task stays where
    // it is, and the stepper lets it go on later.
    const bool goes = next.then == Then::resume || next.then == Then::listen;
    if (!stepper_.keeps(tid, process_at_exit(stop),
                        goes ? std::optional{Stepper::GoOn{next.then == Then::listen, next.signal}} : std::nullopt)) {
        go_on(tid, next);
    }
    if (Task* after = tasks_.find(tid); after != nullptr && stop.kind != StopKind::interrupted) {
        after->restarting = -1;
    }
    if (scheduler_) {
        finish_switch();
    }
}

// Between stops: pauses where the holds say so, then waits for a signal,
// for the line that ends the pause, or for the deadline. False where the
// run must end.
bool Follower::wait_for_more(const SignalInbox& signals, const std::optional<Clock::time_point>& deadline)
{
    stepper_.maybe_show();
    const bool settled = holds_.maybe_pause();
    const auto progress_due = holds_.tell_progress();
    const auto stall_due = holds_.let_go_if_stalled();
    pollfd fds[3] = {{signals.fd(), POLLIN, 0},
                     {holds_.awaiting_input() ? holds_.input() : -1, POLLIN, 0},
                     {stepper_.awaiting_input() ? stepper_.input() : -1, POLLIN, 0}};
    std::optional<Clock::time_point> until = deadline;
    const auto at_most = [&until](Clock::time_point at) {
        if (!until || at < *until) {
            until = at;
        }
    };
    if (!settled) {
        at_most(Clock::now() + recheck);
    }
    if (progress_due) {
        at_most(*progress_due);
    }
    if (stall_due) {
        at_most(*stall_due);
    }
    if (const auto order_due = ordered_between_stops()) {
        at_most(*order_due);
    }
    timespec timeout{};
    if (until) {
        timeout = timespec_until(*until);
    }
    const int ready = ::ppoll(fds, 3, until ? &timeout : nullptr, nullptr);
    if (ready == 0) {
        return true; // a recheck, the progress or the deadline is due: the loop sees which
    }
    std::vector<pid_t> named;
    if (const int stop = signals.take(scheduler_ ? &named : nullptr); stop != 0) {
        stopped_by(stop, signals.first_sender());
        return false;
    }
    named_.insert(named.begin(), named.end());
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && line_read()) {
        holds_.release_all();
    }
    if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !stepper_.take_answer()) {
        // "q": the run ends as at Ctrl-C, which the learner may not know
        // that the terminal sends.
        stopped_by(SIGINT);
        return false;
    }
    return true;
}

// Under an order, between stops: what the kernel says of the process that
// runs may let another go on. Returns when to look again.
std::optional<Clock::time_point> Follower::ordered_between_stops()
{
    if (!scheduler_) {
        return std::nullopt;
    }
    if (going_ != -1 && Clock::now() >= going_due_) {
        give_up_holding();
    }
    std::optional<Clock::time_point> due;
    switch_to(scheduler_->between_stops(due));
    const auto at_most = [&due](Clock::time_point at) {
        if (!due || at < *due) {
            due = at;
        }
    };
    if (going_ != -1) {
        at_most(going_due_);
    }
    if (!options_.step.on) {
        at_most(last_sweep_ + sweep_interval);
    }
    return due;
}

void Follower::end_all(const SignalInbox& signals)
{
    for (const auto& [pid, process] : run_.processes) {
        if (!process.ended) {
            ::kill(pid, SIGKILL);
        }
    }
    // A child whose first stop has come but whose parent died before the
    // event that names it is known only as a task; and a task whose stop
    // has been seen stays in it until it is let go.
    for (const auto& [tid, task] : tasks_.all()) {
        ::kill(tid, SIGKILL);
        ::ptrace(PTRACE_CONT, tid, nullptr, 0);
    }
    auto deadline = Clock::now() + teardown_bound;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, __WALL | WNOHANG);
        if (pid > 0) {
            deadline = Clock::now() + teardown_bound;
            if (WIFSTOPPED(status)) {
                // A process born while the others were being killed, or one
                // stopped at its exit: it too is to die now.
                ::kill(pid, SIGKILL);
                ::ptrace(PTRACE_CONT, pid, nullptr, 0);
            } else {
                on_gone(pid, status);
            }
            continue;
        }
        if (pid < 0 && errno == EINTR) {
            continue;
        }
        if (pid < 0 || Clock::now() >= deadline) {
            return;
        }
        pollfd fd{signals.fd(), POLLIN, 0};
        ::poll(&fd, 1, milliseconds_until(deadline));
        signals.take();
    }
}

Follower::Stop Follower::classify(pid_t tid, int status)
{
    Stop stop{StopKind::other, tid, status, 0, 0};
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        stop.kind = StopKind::gone;
        return stop;
    }
    if (!WIFSTOPPED(status)) {
        return stop;
    }
    stop.signal = WSTOPSIG(status);
    stop.event = status >> 16;
    if (!tasks_[tid].first_stop_seen) {
        stop.kind = StopKind::first_stop;
    } else if (stop.signal == (SIGTRAP | 0x80) || stop.event == PTRACE_EVENT_SECCOMP) {
        stop.kind = StopKind::system_call;
    } else if (stop.event == PTRACE_EVENT_STOP) {
        stop.kind = is_group_stop_signal(stop.signal) ? StopKind::group_stop : StopKind::interrupted;
    } else if (stop.signal == SIGTRAP && stop.event != 0) {
        stop.kind = StopKind::ptrace_event;
    } else {
        stop.kind = StopKind::signal;
    }
    return stop;
}

Follower::Next Follower::dispatch(const Stop& stop)
{
    switch (stop.kind) {
    case StopKind::gone:
        on_gone(stop.tid, stop.status);
        return {Then::stay};
    case StopKind::first_stop: {
        // A new task's first stop may come before the event of the call
        // that made it; it waits for that event.
        Task& task = tasks_[stop.tid];
        task.first_stop_seen = true;
        return {task.announced ? Then::resume : Then::stay};
    }
    case StopKind::system_call:
        return on_system_call(stop.tid, tasks_[stop.tid]);
    case StopKind::group_stop:
        return {Then::listen};
    case StopKind::interrupted:
        return {Then::resume};
    case StopKind::ptrace_event:
        return on_event(stop.tid, tasks_[stop.tid], stop.event);
    case StopKind::signal:
        // A signal on its way: it is delivered as it would be untraced.
        return {Then::resume, stop.signal};
    case StopKind::other:
        break;
    }
    return {Then::stay};
}

void Follower::go_on(pid_t tid, Next next)
{
    switch (next.then) {
    case Then::resume:
        tasks_.resume(tid, next.signal);
        break;
    case Then::listen:
        tasks_.listen(tid);
        break;
    case Then::stay:
    case Then::resumed:
        break;
    }
}

Follower::Next Follower::ordered(pid_t tid, pid_t process, const Stop& stop, Next next)
{
    if (ended_early_) {
        return next;
    }
    if (stop.kind == StopKind::gone) {
        if (const auto parked = parked_.find(process); parked != parked_.end()) {
            parked->second.erase(tid);
        }
        const Process* ended = recorder_.find(process);
        if (tid == process && ended != nullptr && ended->ended) {
            parked_.erase(process);
            switch_to(scheduler_->at(point_of(PointKind::ended, process)));
        }
        return next;
    }
    const Task* task = tasks_.find(tid);
    if (task == nullptr || !task->announced) {
        // A new task that its maker's event has not yet named is parked
        // when it is named.
        return next;
    }
    if (next.then == Then::listen) {
        // A group stop is left as it would be untraced; where the process
        // that ran is in it, another goes on.
        if (tid == process) {
            switch_to(scheduler_->at(point_of(PointKind::stopped, process)));
        }
        return next;
    }
    point_.process = process;
    const pid_t picked = scheduler_->at(point_);
    if (picked == process && current_ == process && going_ == -1) {
        return next;
    }
    parked_[process][tid] = next;
    switch_to(picked);
    return {Then::stay};
}

// Whether the tasks of a process may run now: it is the one the order
// lets go on, or runs loose.
bool Follower::may_run(pid_t process) const
{
    return (process == current_ && going_ == -1) || scheduler_->loose(process);
}

// The order lets `process` go on: every task of the one that ran before is
// stopped first, but those asleep in a call whose return is a stop (a
// wait, a write), which can run nothing of their own before it; the
// process goes on once they have stopped.
void Follower::switch_to(pid_t process)
{
    if (process == -1) {
        return;
    }
    if (going_ != -1) {
        going_ = process; // the tasks asked to stop are still on their way
        current_ = process;
        return;
    }
    if (current_ != -1 && current_ != process && !scheduler_->loose(current_)) {
        for (const pid_t tid : tasks_.of(current_)) {
            const Task* task = tasks_.find(tid);
            if (task != nullptr && task->running && !task->listening && !task->call.return_awaited &&
                !task->vfork_waits) {
                tasks_.interrupt(tid);
                if (tasks_.find(tid)->interrupting) {
                    stopping_.insert(tid);
                }
            }
        }
    }
    current_ = process;
    if (stopping_.empty()) {
        let_go(process);
        return;
    }
    going_ = process;
    going_due_ = Clock::now() + Scheduler::patience;
}

// Once the tasks asked to stop have stopped, the process picked goes on.
void Follower::finish_switch()
{
    if (going_ != -1 && stopping_.empty()) {
        const pid_t process = going_;
        going_ = -1;
        let_go(process);
    }
}

// Tasks that did not stop within the patience of being asked to (asleep
// where no signal reaches, say): their process runs beside the one picked,
// and the run says so.
void Follower::give_up_holding()
{
    std::map<pid_t, std::string> unstopped;
    for (const pid_t tid : stopping_) {
        const Task* task = tasks_.find(tid);
        if (task != nullptr) {
            std::string& tids = unstopped[task->process];
            tids += (tids.empty() ? "" : ", ") + std::to_string(tid);
        }
    }
    stopping_.clear();
    for (const auto& [process, tids] : unstopped) {
        scheduler_->could_not_hold(
            process, going_,
            "its task " + tids + " did not stop within " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Scheduler::patience).count()) +
                " ms of being asked to");
    }
    finish_switch();
}

// Lets every task of the process go on from where the order held it.
void Follower::let_go(pid_t process)
{
    if (process == -1) {
        return;
    }
    const auto parked = parked_.find(process);
    if (parked == parked_.end()) {
        return;
    }
    const std::map<pid_t, Next> tasks = std::move(parked->second);
    parked_.erase(parked);
    for (const auto& [tid, next] : tasks) {
        if (tasks_.find(tid) != nullptr) {
            go_on(tid, next);
        }
    }
}

namespace {

// What one task that the order does not hold does, as /proc says.
enum class TaskSleep {
    runs,            // or waits for a processor, or is at a stop on its way
    at_return,       // asleep in a call whose return is a stop of its own
    elsewhere,       // asleep in another call
    uninterruptible, // asleep in another call, where no signal reaches it
};

TaskSleep sleep_of(const Task& task, char state)
{
    const bool sleeps = state == 'S' || state == 'D';
    const bool awaits_others = task.call.kind == CallKind::wait || task.call.kind == CallKind::write;
    if (state == 'T' && task.listening) {
        return TaskSleep::at_return; // in its group stop: a SIGCONT brings it to a stop first
    }
    if (!sleeps || (task.call.return_awaited && (!awaits_others || state == 'D'))) {
        // Asleep inside a fork, or a write to a disk, ends by itself at its
        // event or return: as good as running.
        return TaskSleep::runs;
    }
    if (task.call.return_awaited) {
        return TaskSleep::at_return;
    }
    return state == 'D' ? TaskSleep::uninterruptible : TaskSleep::elsewhere;
}

std::chrono::milliseconds processor_time_of(unsigned long long ticks)
{
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    return ticks_per_second <= 0 ? std::chrono::milliseconds{0}
                                 : std::chrono::milliseconds{static_cast<std::int64_t>(
                                       ticks * 1000 / static_cast<unsigned long long>(ticks_per_second))};
}

} // namespace

// What the kernel says of the tasks of a process that the order does not
// hold in a stop.
Activity Follower::look_at(pid_t process) const
{
    Activity activity;
    bool any = false;
    bool all_asleep = true;
    bool all_at_return = true;
    for (const pid_t tid : tasks_.of(process)) {
        const Task* task = tasks_.find(tid);
        const auto now = task != nullptr && task->running ? task_activity(tid) : std::nullopt;
        if (!now) {
            continue; // held in a stop, or gone: its end is on its way
        }
        any = true;
        activity.switches += now->switches;
        activity.processor_time += processor_time_of(now->cpu_ticks);
        const TaskSleep sleep = sleep_of(*task, now->state);
        all_asleep = all_asleep && sleep != TaskSleep::runs;
        all_at_return = all_at_return && sleep == TaskSleep::at_return;
        activity.uninterruptible = activity.uninterruptible || sleep == TaskSleep::uninterruptible;
        if (sleep == TaskSleep::elsewhere) {
            const auto call = call_asleep_in(tid);
            activity.ends_by_itself = activity.ends_by_itself || !call || ends_by_itself(call->number, call->args);
        }
    }
    activity.gone = !any && tasks_.of(process).empty();
    activity.asleep = any && all_asleep;
    activity.stops_at_return = activity.asleep && all_at_return;
    return activity;
}

// Where the process sleeps, in words: the call of one of its tasks that
// sleeps and is not in a call whose return the tracer awaits.
std::string Follower::sleeps_in(pid_t process) const
{
    for (const pid_t tid : tasks_.of(process)) {
        const Task* task = tasks_.find(tid);
        if (task == nullptr || !task->running || task->call.return_awaited) {
            continue;
        }
        if (const auto call = call_asleep_in(tid)) {
            return "in " + sleeping_call_name(call->number);
        }
    }
    return "asleep";
}

Follower::Next Follower::recorded(pid_t tid, pid_t process, Next next)
{
    // Held at its exit or not, it has gone on from its last point: a hold
    // is no order that a replay keeps.
    if (point_.kind == PointKind::other) {
        return next;
    }
    if (point_.kind == PointKind::write) {
        if (writing_ != -1 && writing_ != process) {
            waiting_writes_.emplace_back(tid, next);
            return {Then::stay};
        }
        writing_ = process;
    }
    schedule_.went_on(process);
    if (point_.kind == PointKind::fork_made && !point_.vfork) {
        schedule_.went_on(point_.child);
    }
    return next;
}

// The write under way has returned, or its process is gone: the write that
// waited longest goes on.
void Follower::write_over(pid_t process)
{
    waiting_writes_.erase(std::remove_if(waiting_writes_.begin(), waiting_writes_.end(),
                                         [this, process](const auto& waiting) {
                                             const Task* task = tasks_.find(waiting.first);
                                             return task == nullptr || task->process == process;
                                         }),
                          waiting_writes_.end());
    if (process != writing_) {
        return;
    }
    writing_ = -1;
    if (waiting_writes_.empty()) {
        return;
    }
    const auto [tid, next] = waiting_writes_.front();
    waiting_writes_.erase(waiting_writes_.begin());
    writing_ = tasks_[tid].process;
    schedule_.went_on(writing_);
    go_on(tid, next);
}

// What a getppid returned, to the record: the process that made this one,
// or an adopter.
void Follower::getppid_returned(const Task& task, std::int64_t result)
{
    const Process* process = recorder_.find(task.process);
    if (process == nullptr || will_restart(result)) {
        return;
    }
    const pid_t parent = process->born_child_of.value_or(pid_of(run_, process->parent));
    schedule_.getppid_returned(task.process, result == parent ? ParentSeen::parent : ParentSeen::adopter);
}

// What a call's entry or return is to the order, where one is kept.
void Follower::note_point(pid_t tid, const Task& task, bool entry, std::int64_t result)
{
    if ((!scheduler_ && !options_.record_schedule) || !recorder_.runs_the_program(task.process)) {
        return;
    }
    if (entry) {
        note_entry(task.call);
    } else if (!will_restart(result)) {
        note_return(tid, task, result);
    }
}

// What a call's entry is to the order.
void Follower::note_entry(const Call& call)
{
    if (call.kind == CallKind::write) {
        point_.kind = PointKind::write;
    } else if (call.kind == CallKind::wait) {
        point_.kind = PointKind::wait;
    } else if (call.number.native == SYS_getppid) {
        point_.kind = PointKind::getppid;
    } else if (call.kind == CallKind::other && call.number.native >= 0) {
        // Stopped at only to be told apart (a read or a poll of another
        // descriptor than standard input): to the order it does nothing.
        point_.effect = Effect::idle;
        point_.call = sleeping_call_name(static_cast<long>(call.number.native));
    }
}

// What a call's return is to the order: a point, and whether it did
// anything.
void Follower::note_return(pid_t tid, const Task& task, std::int64_t result)
{
    const Call& call = task.call;
    const bool waitid = call.number.native == SYS_waitid;
    const std::uint64_t flags = waitid ? call.args[3] : call.args[2];
    const bool nohang = (flags & WNOHANG) != 0;
    if (call.kind == CallKind::fork && (call.failing || result < 0)) {
        point_.kind = PointKind::fork_failed;
    } else if (call.kind == CallKind::wait) {
        point_.kind = PointKind::wait_returned;
        point_.reaped = result > 0 || (waitid && result == 0 && !nohang);
        // waitid answers 0 whether or not it found a child: its siginfo says.
        point_.found_none = nohang && result == 0 && (!waitid || !reaped_by_wait(tid, call.number, call.args, result));
        point_.effect = point_.reaped && !point_.found_none ? Effect::progress : Effect::idle;
        point_.call = call_name(call.number);
    } else if (call.kind == CallKind::write) {
        point_.effect = result > 0 ? Effect::progress : Effect::idle;
        point_.call = "a write that wrote nothing";
    } else if (call.number.native == SYS_getppid) {
        // The same answer as the time before: it asks again and again.
        const auto [seen, first] = parent_seen_.try_emplace(task.process, result);
        point_.effect = !first && seen->second == result ? Effect::idle : Effect::progress;
        seen->second = result;
        point_.call = "getppid with the same answer";
    }
}

Follower::Next Follower::on_system_call(pid_t tid, Task& task)
{
    __ptrace_syscall_info call{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof call, &call) > 0) {
        if (call.op == PTRACE_SYSCALL_INFO_ENTRY || call.op == PTRACE_SYSCALL_INFO_SECCOMP) {
            // A seccomp stop carries its call as an entry does.
            if (auto why = calls_.entering(tid, task, call.arch, call.entry.nr, call.entry.args)) {
                // What the limit counted, before anything changes it.
                run_.live_at_limit = recorder_.alive();
                run_.forks_under_way_at_limit = calls_.forks_under_way();
                end_early(Outcome::too_many_processes, std::move(*why));
            }
            note_point(tid, task, true, 0);
            stepper_.reads_terminal(tid, task);
            if (point_.kind == PointKind::getppid && (options_.record_schedule || scheduler_)) {
                // What it returns says whether the parent was still there,
                // and whether it asks again and again.
                task.call.return_awaited = true;
            }
        } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && task.call.return_awaited) {
            // A new process's return from fork has no entry of its own: its
            // parent made the call, so no return is awaited for it.
            note_point(tid, task, false, call.exit.rval);
            if (task.call.number.native == SYS_getppid && options_.record_schedule) {
                getppid_returned(task, call.exit.rval);
            }
            if (task.call.kind == CallKind::write && options_.record_schedule && !scheduler_) {
                write_over(task.process);
            }
            calls_.leaving(tid, task, call.exit.rval);
        }
    }
    return {ended_early_ ? Then::stay : Then::resume};
}

Follower::Next Follower::on_event(pid_t tid, Task& task, int event)
{
    switch (event) {
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE: {
        unsigned long child = 0;
        ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child);
        if (task.call.kind == CallKind::unread_clone) {
            if (auto why = calls_.made_by_unread_clone(tid, task, static_cast<pid_t>(child))) {
                run_.live_at_limit = recorder_.alive();
                run_.forks_under_way_at_limit = calls_.forks_under_way();
                end_early(Outcome::too_many_processes, std::move(*why));
            }
        }
        if (task.call.kind == CallKind::thread) {
            on_thread_made(task, static_cast<pid_t>(child));
            break;
        }
        // Made: the call's return says nothing more, so the parent goes on
        // to its next watched call, and at once, as it would untraced,
        // before the bookkeeping; under an order, once it is picked.
        task.call.return_awaited = false;
        const bool vfork = event == PTRACE_EVENT_VFORK;
        const auto made = static_cast<pid_t>(child);
        if (scheduler_) {
            on_made(tid, task, made, vfork, buffered_in(task, made, vfork));
            point_ = made_point(made, vfork);
            return {Then::resume};
        }
        tasks_.resume(tid);
        task.vfork_waits = vfork;
        on_made(tid, task, made, vfork, buffered_in(task, made, vfork));
        point_ = made_point(made, vfork);
        return {Then::resumed};
    }
    case PTRACE_EVENT_VFORK_DONE:
        task.vfork_waits = false;
        if (const Process* parent = recorder_.find(task.process)) {
            holds_.vfork_done(*parent);
        }
        break;
    case PTRACE_EVENT_EXEC:
        on_exec(tid, task);
        point_.kind = PointKind::exec;
        break;
    case PTRACE_EVENT_EXIT:
        if (tid == task.process && !exec_in_another_thread(task.process)) {
            recorder_.at_exit(task.process);
            point_.kind = PointKind::exit;
            if (holds_.hold_at_exit(task.process)) {
                return {Then::stay};
            }
        }
        break;
    default:
        break;
    }
    return {Then::resume};
}

// A thread counts with its process: under an order it runs only while its
// process may.
void Follower::on_thread_made(const Task& maker, pid_t thread)
{
    const bool go = !scheduler_ || may_run(maker.process);
    if (scheduler_ && !tasks_[thread].first_stop_seen) {
        first_stops_due_.insert(thread);
    }
    if (!go && tasks_[thread].first_stop_seen) {
        parked_[maker.process][thread] = Next{Then::resume};
    }
    tasks_.announce(thread, maker.process, go);
}

// What the new child's stdout buffer holds unwritten, which its maker's
// held at the fork: read from the child, which has not run yet, so that
// the maker's other threads, which do run, cannot have changed it. A child
// that shares its maker's memory has no copy of its own.
std::optional<std::string> Follower::buffered_in(const Task& caller, pid_t child, bool vfork)
{
    if (vfork || !caller.call.copies_memory || !recorder_.runs_the_program(caller.process)) {
        return std::nullopt;
    }
    return stdout_buffers_.unwritten(caller.process, child);
}

void Follower::on_made(pid_t caller_tid, Task& caller, pid_t child, bool vfork, std::optional<std::string> buffered)
{
    calls_.fork_over(caller);
    recorder_.fork_made(caller.process, child, caller.call.pass, caller.call.sibling,
                        calls_.made(caller_tid, caller, child), std::move(buffered));
    stdout_buffers_.forked(caller.process, child);
    if (vfork) {
        holds_.vforked(child);
    }
    if (scheduler_) {
        // It goes on once the order picks it, from its first stop.
        tasks_.belongs_to(child, child);
        Task& made = tasks_[child];
        made.announced = true;
        if (made.first_stop_seen) {
            parked_[child][child] = Next{Then::resume};
        } else {
            first_stops_due_.insert(child);
        }
        return;
    }
    tasks_.announce(child, child);
}

void Follower::on_exec(pid_t tid, Task& task)
{
    unsigned long former = 0;
    ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former);
    if (static_cast<pid_t>(former) != tid) {
        // Another thread called exec: it has become the leader, and every
        // other thread is gone. Its call, whose return comes next, is the
        // leader's now.
        if (const Task* caller = tasks_.find(static_cast<pid_t>(former))) {
            task.call = caller->call;
        }
        tasks_.erase(static_cast<pid_t>(former));
    }
    stdout_buffers_.forget(task.process);
    const bool first_exec =
        recorder_.exec_done(task.process, task.call.kind == CallKind::exec ? task.call.path : std::string{});
    calls_.exec_done(task.process);
    if (first_exec) {
        // The filter is the launcher's last step before exec: where the
        // program has one filter more than the tracer, it is there.
        tasks_.set_filtered(seccomp_filters_of(std::to_string(tid)) > seccomp_filters_of("self"));
    }
}

// A task has ended: a thread, or a whole process with its leader.
void Follower::on_gone(pid_t tid, int status)
{
    Task* task = tasks_.find(tid);
    const pid_t process_pid = task == nullptr ? tid : task->process;
    if (task != nullptr) {
        calls_.fork_over(*task);
        tasks_.erase(tid);
    }
    // A thread's end is not the process's.
    if (tid != process_pid || !recorder_.ended(process_pid, status)) {
        return;
    }
    calls_.process_gone(process_pid);
    stdout_buffers_.forget(process_pid);
    holds_.ended(*recorder_.find(process_pid));
}

// Whether a thread of the process other than its leader is in exec: the
// kernel then ends every other thread, the leader among them, and the
// leader's exit stop is the exec's, while the process lives on.
bool Follower::exec_in_another_thread(pid_t process) const
{
    const auto& tids = tasks_.of(process);
    return std::any_of(tids.begin(), tids.end(), [this, process](pid_t tid) {
        const Task* task = tasks_.find(tid);
        return tid != process && task != nullptr && task->call.kind == CallKind::exec;
    });
}

// A process's own exit stop, in the program: not a thread's, nor the
// leader's stop where another thread's exec ends it.
bool Follower::process_at_exit(const Stop& stop) const
{
    if (stop.kind != StopKind::ptrace_event || stop.event != PTRACE_EVENT_EXIT) {
        return false;
    }
    const Task* task = tasks_.find(stop.tid);
    return task != nullptr && task->process == stop.tid && !exec_in_another_thread(stop.tid) &&
           recorder_.runs_the_program(stop.tid);
}

void Follower::stopped_by(int signal, pid_t sender)
{
    run_.stop_signal = signal;
    // A process of the run may signal its tracer, or its whole group.
    const bool from_the_run = sender > 0 && run_.processes.contains(sender);
    end_early(Outcome::stopped_by_signal,
              std::string{"stopped by SIG"} + ::sigabbrev_np(signal) +
                  (from_the_run ? " from process " + std::to_string(sender) + " of the run" : std::string{}) +
                  ": the processes still running were killed, and those held at their exit let go");
}

void Follower::end_early(Outcome outcome, std::string why)
{
    if (!ended_early_) {
        ended_early_ = true;
        run_.outcome = outcome;
        run_.problem = std::move(why);
    }
}

// Reads what has been typed; true once a whole line (or the end) is in.
bool Follower::line_read() const
{
    char buffer[256];
    const ssize_t n = ::read(holds_.input(), buffer, sizeof buffer);
    // EIO: the program holds the terminal's foreground; what is typed is its.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO)) {
        return false;
    }
    return n <= 0 || std::find(buffer, buffer + n, '\n') != buffer + n;
}

std::string Follower::summary() const
{
    const std::size_t ended = run_.end_order.size();
    return counted(run_.processes.size(), "process", "processes") + " seen, " + std::to_string(ended) + " ended, " +
           std::to_string(holds_.held()) + (holds_.held() == 1 ? " held at its exit" : " held at their exit");
}

} // namespace fanout_trace
