// SPDX-License-Identifier: MIT
// Who is held at their exit, when each is let go, and when the run pauses.
#include "hold_policy.hpp"

#include <algorithm>
#include <string>

#include <sys/wait.h>

#include "proc.hpp"

namespace fanout_trace {

namespace {

// How long the pause may stay away before the terminal says why, and how
// long all may sleep, with some held, before the holds are let go: long
// beside a call, short for a learner who waits.
constexpr std::chrono::steady_clock::duration patience = std::chrono::seconds(1);

// Whether a stop or an end of a traced task has come and not been taken:
// looked at, and left for the event loop.
bool stop_pending()
{
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT | __WALL) == 0 &&
           info.si_pid != 0;
}

} // namespace

bool HoldPolicy::hold_at_exit(pid_t pid)
{
    if (!must_hold(pid)) {
        return false;
    }
    held_.insert(pid);
    return true;
}

void HoldPolicy::vfork_done(const Process& parent)
{
    for (const pid_t child : parent.children) {
        vforked_.erase(child);
    }
}

void HoldPolicy::ended(const Process& process)
{
    if (hold_ == Hold::parents) {
        if (held_.contains(process.parent) && !must_hold(process.parent)) {
            release(process.parent);
        }
    }
    if (hold_ == Hold::children && process.pid == run_.first) {
        release_all();
    }
}

bool HoldPolicy::maybe_pause()
{
    if (!pauses(hold_) || paused_ || released_ || held_.empty()) {
        return true;
    }
    std::vector<pid_t> waiting;
    for (const auto& [pid, process] : run_.processes) {
        if (process.ended || held_.contains(pid)) {
            continue;
        }
        const Task* leader = tasks_.find(pid);
        if (leader == nullptr || !leader->call.waiting) {
            return true; // it runs on, and its next stop comes
        }
        waiting.push_back(pid);
    }
    // Entering the wait is not yet sleeping in it: until each one sleeps,
    // ps would still show it running.
    if (!std::all_of(waiting.begin(), waiting.end(), [this](pid_t pid) { return asleep(pid); })) {
        return false;
    }
    // A parent that a child's end has just woken may already be stopped
    // on the way out of its wait, looking asleep to /proc: its stop, not
    // yet taken, says that the run still moves.
    if (stop_pending()) {
        return false;
    }
    paused_ = true;
    if (pause_.asking) {
        pause_.asking();
    }
    if (pause_.prompt) {
        pause_.prompt(run_, waiting);
    }
    if (pause_.input < 0) {
        release_all();
    }
    return true;
}

std::optional<std::chrono::steady_clock::time_point> HoldPolicy::tell_progress()
{
    if (!pauses(hold_) || paused_ || released_ || !pause_.progress) {
        return std::nullopt;
    }
    const auto due = started_ + patience;
    if (!told_ && std::chrono::steady_clock::now() < due) {
        return due;
    }
    std::vector<pid_t> running;
    for (const auto& [pid, process] : run_.processes) {
        if (!process.ended && !held_.contains(pid)) {
            running.push_back(pid);
        }
    }
    if (!told_ || running != told_running_) {
        told_ = true;
        told_running_ = running;
        pause_.progress(run_, held_.size(), running);
    }
    return std::nullopt;
}

std::optional<std::chrono::steady_clock::time_point> HoldPolicy::let_go_if_stalled()
{
    // Under --pause the prompt, or the progress while it cannot come, says
    // what is there; the learner decides.
    if (hold_ == Hold::nothing || pauses(hold_) || held_.empty()) {
        return std::nullopt;
    }
    const auto due = last_stop_ + patience;
    if (std::chrono::steady_clock::now() < due) {
        return due;
    }
    std::string sleeping;
    for (const auto& [pid, process] : run_.processes) {
        if (process.ended || held_.contains(pid)) {
            continue;
        }
        const auto stat = proc_stat(pid);
        if (!stat || stat->state != 'S') {
            stop_seen(); // it runs, or is stopped by a signal: look again later
            return last_stop_ + patience;
        }
        sleeping += (sleeping.empty() ? "" : ", ") + std::to_string(pid);
    }
    std::string held_pids;
    for (const pid_t pid : held_) {
        held_pids += (held_pids.empty() ? "" : ", ") + std::to_string(pid);
    }
    run_.notes.push_back("let go " + held_pids + ", held at " + (held_.size() == 1 ? "its exit" : "their exit") +
                         ", since " + (sleeping.empty() ? std::string{"nothing else ran"} : sleeping + " slept") +
                         " with no call for " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(patience).count()) +
                         " ms: a process that waits for its parent's end (PR_SET_PDEATHSIG, a pipe it holds open) "
                         "can never end while the parent is held");
    release_all();
    return std::nullopt;
}

bool HoldPolicy::asleep(pid_t pid) const
{
    char state = '?';
    if (pause_.state_of) {
        state = pause_.state_of(pid);
    } else if (const auto stat = proc_stat(pid)) {
        state = stat->state;
    }
    // Sleeping, or stopped by a signal or the tracer inside the call.
    return state == 'S' || state == 'T' || state == 't';
}

void HoldPolicy::release_all()
{
    if (!released_ && pause_.resumed) {
        pause_.resumed();
    }
    released_ = true;
    while (!held_.empty()) {
        release(*held_.begin());
    }
}

bool HoldPolicy::has_live_child(const Process& process) const
{
    return std::any_of(process.children.begin(), process.children.end(), [this](pid_t child) {
        const auto found = run_.processes.find(child);
        return found != run_.processes.end() && !found->second.ended;
    });
}

// Made by it, or given to it: a child made with CLONE_PARENT, or an orphan
// it adopted as a subreaper.
bool HoldPolicy::has_children(pid_t pid, const Process& process) const
{
    return !process.children.empty() ||
           std::any_of(run_.processes.begin(), run_.processes.end(), [pid](const auto& entry) {
               const Process& other = entry.second;
               return other.born_child_of == pid || other.adopted_by == pid;
           });
}

bool HoldPolicy::must_hold(pid_t pid) const
{
    if (vforked_.contains(pid)) {
        return false;
    }
    const auto process = run_.processes.find(pid);
    if (process == run_.processes.end()) {
        return false;
    }
    switch (hold_) {
    case Hold::nothing:
        return false;
    case Hold::parents:
        return has_live_child(process->second);
    case Hold::children: {
        const auto first = run_.processes.find(run_.first);
        return pid != run_.first && first != run_.processes.end() && !first->second.ended;
    }
    case Hold::all:
        return !released_;
    case Hold::zombies:
        return !released_ && has_children(pid, process->second);
    }
    return false;
}

void HoldPolicy::release(pid_t pid)
{
    if (held_.erase(pid) != 0) {
        tasks_.resume(pid);
    }
}

} // namespace fanout_trace
