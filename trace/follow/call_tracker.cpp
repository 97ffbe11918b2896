// SPDX-License-Identifier: MIT
// What a system call means to the run, at its entry and at its return.
#include "call_tracker.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iterator>

#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "arch.hpp"
#include "calls_against_the_tracer.hpp"
#include "describe.hpp"
#include "proc.hpp"
#include "wait_result.hpp"

namespace fanout_trace {

namespace {

bool is_unseen_output(const CallNumber& call)
{
    const auto calls = unseen_output_calls();
    return std::find(calls.begin(), calls.end(), call.native) != calls.end();
}

// A waitid that may have reaped a child, with no siginfo to say which.
bool reaps_unnamed(const Call& call, std::int64_t result)
{
    return call.number.native == SYS_waitid && result == 0 && call.args[2] == 0 && (call.args[3] & WNOWAIT) == 0 &&
           (call.args[3] & WEXITED) != 0;
}

} // namespace

std::optional<std::string> CallTracker::entering(pid_t tid, Task& task, std::uint32_t arch, std::uint64_t nr,
                                                 const std::uint64_t (&args)[6])
{
    // The call that an interrupt took the task out of, made again: it is
    // the same call, and what it reads or opens is counted once.
    const bool again = task.restarting >= 0 && static_cast<std::uint64_t>(task.restarting) == nr;
    // Whatever call the task was in is over: a call whose return was not
    // stopped at (the filter's stops have no return stop of their own).
    fork_over(task);
    sites_of_calls_.erase(tid);
    task.call = Call{};
    Call& call = task.call;
    call.number = call_number(arch, nr);
    std::copy(std::begin(args), std::end(args), std::begin(call.args));
    if (call.number.narrow) {
        // The kernel reads only the low half of each register.
        std::transform(std::begin(call.args), std::end(call.args), std::begin(call.args),
                       [](std::uint64_t arg) { return static_cast<std::uint32_t>(arg); });
    }
    // A child that is not traced would outlive the run, unseen, and the
    // filter it inherits would fail its watched calls: every clone is made
    // traced.
    keep_traced(tid, call.number, call.args);
    const Process* process = recorder_.find(task.process);
    if (process == nullptr || !recorder_.runs_the_program(task.process)) {
        call = Call{};
        return std::nullopt;
    }
    call.kind = classify(tid, call.number, call.args);
    guard_the_tracer(tid, task);
    if (is_unseen_output(call.number)) {
        // Whether the kernel set it up is in the return.
        call.return_awaited = true;
    }
    switch (call.kind) {
    case CallKind::fork:
        return fork_entry(tid, task, *process);
    case CallKind::write:
        call.return_awaited = true;
        call.source = copy_source(tid, call.number, call.args);
        if (rules_.watch_stdin && copies_from_stdin(call.number, call.args)) {
            recorder_.read_stdin(task.process, call_name(call.number));
        }
        look_for_site(tid, task);
        break;
    case CallKind::stdin_use:
        if (rules_.watch_stdin && !again) {
            recorder_.read_stdin(task.process, call_name(call.number));
        }
        break;
    case CallKind::open:
        if (rules_.watch_opens && !again) {
            recorder_.opened(task.process, opened_path(tid, call.number, call.args));
        }
        break;
    case CallKind::wait:
        call.waiting = blocks_in_wait(*process, call);
        call.return_awaited = true;
        break;
    case CallKind::exec:
        // Its return says whether it failed: one that ran the program has
        // its event first, and one that failed has nothing else.
        call.path = exec_path(tid, call.number, call.args);
        call.return_awaited = true;
        break;
    case CallKind::thread:
    case CallKind::unread_clone:
    case CallKind::other:
        break;
    }
    return std::nullopt;
}

std::optional<std::string> CallTracker::made_by_unread_clone(pid_t caller_tid, Task& task, pid_t made)
{
    if (status_field(std::to_string(made), "Tgid") == std::to_string(task.process)) {
        task.call.kind = CallKind::thread;
        return std::nullopt;
    }
    // A process: its pass is counted now. It is made already, so it can
    // neither be made to fail nor kept from being made; where it is one too
    // many, the run ends here.
    task.call.kind = CallKind::fork;
    const Process* process = recorder_.find(task.process);
    if (process == nullptr) {
        return std::nullopt;
    }
    task.call.pass = recorder_.start_fork_call(task.process);
    look_for_site(caller_tid, task);
    // CLONE_PARENT, read from the child: its parent is not its maker.
    const std::string parent = status_field(std::to_string(made), "PPid");
    task.call.sibling = !parent.empty() && parent != std::to_string(task.process);
    task.call.forking = true;
    ++forks_under_way_;
    if (rules_.max_processes > 0 && recorder_.alive() + forks_under_way_ > rules_.max_processes) {
        return "the run had more than " + counted(rules_.max_processes, "process", "processes") + " at once (process " +
               std::to_string(caller_tid) + " made one with clone3, whose flags it did not let the tracer read)";
    }
    return std::nullopt;
}

std::optional<std::string> CallTracker::fork_entry(pid_t tid, Task& task, const Process& process)
{
    // The forks under way count too: many processes may be inside fork at
    // once, each of them checked before any child exists.
    if (const std::size_t live = recorder_.alive();
        rules_.max_processes > 0 && live + forks_under_way_ >= rules_.max_processes) {
        return "the run was about to have more than " + counted(rules_.max_processes, "process", "processes") +
               " at once: " + counted(live, "process", "processes") + " alive and " +
               counted(forks_under_way_, "fork", "forks") + " under way";
    }
    Call& call = task.call;
    look_for_site(tid, task);
    call.pass = recorder_.start_fork_call(task.process);
    const std::uint64_t flags = clone_flags(tid, call.number, call.args);
    call.sibling = (flags & CLONE_PARENT) != 0;
    call.copies_memory = (flags & CLONE_VM) == 0;
    if (rules_.fail && rules_.fail(process, call.pass)) {
        // No such system call: the kernel skips it, and its result is set
        // on the way out.
        arch::skip_call(tid);
        call.failing = true;
    } else {
        call.forking = true;
        ++forks_under_way_;
    }
    call.return_awaited = true;
    return std::nullopt;
}

void CallTracker::leaving(pid_t tid, Task& task, std::int64_t wide_result)
{
    fork_over(task);
    const Call call = task.call;
    if (will_restart(call.number.narrow ? static_cast<std::int32_t>(wide_result) : wide_result)) {
        // The same call comes again, and is looked into again.
        sites_of_calls_.erase(tid);
    }
    task.call = Call{};
    const std::int64_t result = call.number.narrow ? static_cast<std::int32_t>(wide_result) : wide_result;
    if (recorder_.find(task.process) == nullptr) {
        return;
    }
    if (will_restart(result)) {
        // Interrupted by a signal: the kernel runs the call again, and the
        // next entry is this same call, not a new one.
        if (call.kind == CallKind::fork) {
            recorder_.restart_fork_call(task.process, call.pass);
        }
        return;
    }
    if (call.refused != 0) {
        arch::set_result(tid, -call.refused);
        return;
    }
    if (call.own_filter && result == 0) {
        recorder_.note("process " + std::to_string(task.process) +
                       " installed a seccomp filter of its own that can kill, trap or fail calls: a call that it "
                       "stops never reaches fanout-trace, and is not in this report");
    }
    if (is_unseen_output(call.number) && result >= 0) {
        recorder_.note("process " + std::to_string(task.process) + " set up " +
                       (call.number.native == SYS_io_uring_setup ? "an io_uring" : "asynchronous I/O") +
                       ": what it writes through it is not seen, and is not in this report");
    }
    if (call.kind == CallKind::fork && call.failing) {
        arch::set_result(tid, -rules_.fail_errno);
        recorder_.fork_failed(task.process, call.pass, rules_.fail_errno, take_site(tid));
    } else if (call.kind == CallKind::fork && result < 0) {
        recorder_.fork_failed(task.process, call.pass, static_cast<int>(-result), take_site(tid));
    } else if (call.kind == CallKind::write) {
        const std::int64_t written = bytes_written(tid, call.number, call.args, result);
        recorder_.wrote(
            task.process, written_fd(call.number, call.args), written,
            [&](const std::function<void(std::string_view)>& take) {
                return read_written(tid, call.number, call.args, call.source, written, take);
            },
            take_site(tid));
    } else if (call.kind == CallKind::wait) {
        if (const auto reaped = reaped_by_wait(tid, call.number, call.args, result)) {
            recorder_.reaped(task.process, reaped->child, reaped->status);
        } else if (reaps_unnamed(call, result)) {
            recorder_.reaped_unnamed(task.process, (call.args[3] & WNOHANG) == 0);
        }
    } else if (call.kind == CallKind::exec && result < 0) {
        recorder_.exec_failed(task.process, call.path, static_cast<int>(-result));
    }
}

// A signal to the tracer that would stop it or kill it, and a seccomp
// filter that would hand the program's calls to a supervisor before the
// tracer's stop, are refused as the kernel refuses what it does not allow:
// with them the run would go on with no time limit, no process limit, no
// --fail and no report. Each refusal is noted.
void CallTracker::guard_the_tracer(pid_t tid, Task& task)
{
    Call& call = task.call;
    const std::string who = "process " + std::to_string(task.process);
    if (const auto signal = signal_to_the_tracer(tid, call.number, call.args);
        signal && switches_the_tracer_off(*signal)) {
        call.refused = EPERM;
        recorder_.note(who + " sent SIG" + ::sigabbrev_np(*signal) + " to fanout-trace, which would " +
                       (*signal == SIGKILL ? "end it with no report" : "stop it, and its time limit with it") +
                       ": the call was refused with EPERM");
    } else if (const auto filter = filter_installed(tid, call.number, call.args)) {
        if (filter->hands_calls_away) {
            call.refused = EPERM;
            recorder_.note(who +
                           " asked for a seccomp filter with a listener, which would hand its calls to another "
                           "process before fanout-trace sees them (its forks unlimited, unfailed and unseen): the "
                           "call was refused with EPERM");
        } else {
            call.own_filter = filter->refuses_calls;
        }
    }
    if (call.refused != 0) {
        arch::skip_call(tid);
    } else if (const Process* process = recorder_.find(task.process)) {
        if (auto sent = signal_to_another(tid, process->pid, call.number, call.args)) {
            recorder_.signalled(task.process, std::move(*sent));
        }
    }
    call.return_awaited = call.return_awaited || call.refused != 0 || call.own_filter;
}

void CallTracker::fork_over(Task& task)
{
    if (task.call.forking) {
        task.call.forking = false;
        --forks_under_way_;
    }
}

// Whether a wait call about to run will block: it does not ask WNOHANG, and
// the process has a child that has not ended (held children never do, until
// they are let go).
bool CallTracker::blocks_in_wait(const Process& process, const Call& call) const
{
    const std::uint64_t flags = call.number.native == SYS_waitid ? call.args[3] : call.args[2];
    return (flags & WNOHANG) == 0 && std::any_of(process.children.begin(), process.children.end(), [this](pid_t child) {
               const Process* found = recorder_.find(child);
               return found != nullptr && !found->ended;
           });
}

void CallTracker::look_for_site(pid_t tid, const Task& task)
{
    auto site = sites_.find(task.process, tid, call_name(task.call.number));
    if (!site) {
        return;
    }
    if (!site->file.empty()) {
        const SourceLines::Found found = sources_.line_of(site->file, site->line, site->program);
        if (found.shown) {
            recorder_.source_line(site->file, site->line, found.text);
        } else {
            recorder_.source_not_shown(site->file, found.text);
        }
    }
    sites_of_calls_[tid] = std::move(*site);
}

std::optional<CallSite> CallTracker::take_site(pid_t tid)
{
    const auto found = sites_of_calls_.find(tid);
    if (found == sites_of_calls_.end()) {
        return std::nullopt;
    }
    CallSite site = std::move(found->second);
    sites_of_calls_.erase(found);
    return site;
}

std::optional<CallSite> CallTracker::made(pid_t tid, const Task& task, pid_t child)
{
    sites_.forked(task.process, child);
    return take_site(tid);
}

void CallTracker::exec_done(pid_t process)
{
    const Process* found = recorder_.find(process);
    if (found == nullptr) {
        return;
    }
    if (auto note = sites_.program_started(process, found->program)) {
        recorder_.note(std::move(*note));
    }
}

void CallTracker::process_gone(pid_t process)
{
    sites_.gone(process);
}

} // namespace fanout_trace
