// SPDX-License-Identifier: MIT
// The order of a run under --order: who goes on at each scheduling point.
#include "scheduler.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <utility>

#include <sys/syscall.h>
#include <unistd.h>

#include "proc.hpp"

namespace fanout_trace {

namespace {

bool contains(const std::vector<pid_t>& pids, pid_t pid)
{
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

void remove(std::vector<pid_t>& pids, pid_t pid)
{
    pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
}

// The name of a call that a process may sleep in without a stop, where it
// is one of the usual ones.
std::string sleeping_call(long number)
{
    using Named = std::pair<long, const char*>;
    static const Named names[] = {
        {SYS_read, "read"},
        {SYS_readv, "readv"},
        {SYS_write, "write"},
        {SYS_nanosleep, "nanosleep"},
        {SYS_clock_nanosleep, "clock_nanosleep"},
        {SYS_ppoll, "ppoll"},
        {SYS_pselect6, "pselect6"},
        {SYS_epoll_pwait, "epoll_pwait"},
        {SYS_futex, "futex"},
        {SYS_rt_sigsuspend, "rt_sigsuspend"},
        {SYS_rt_sigtimedwait, "rt_sigtimedwait"},
        {SYS_accept4, "accept4"},
        {SYS_recvfrom, "recvfrom"},
        {SYS_openat, "openat"},
        // A wait that may return before a child ends (WUNTRACED,
        // WCONTINUED) is not held, and may sleep.
        {SYS_wait4, "wait4"},
        {SYS_waitid, "waitid"},
#ifdef SYS_pause
        {SYS_pause, "pause"},
#endif
#ifdef SYS_poll
        {SYS_poll, "poll"},
#endif
#ifdef SYS_select
        {SYS_select, "select"},
#endif
#ifdef SYS_epoll_wait
        {SYS_epoll_wait, "epoll_wait"},
#endif
#ifdef SYS_accept
        {SYS_accept, "accept"},
#endif
    };
    const auto* found = std::find_if(std::begin(names), std::end(names),
                                     [number](const Named& named) { return named.first == number; });
    return found != std::end(names) ? std::string{found->second} : "system call " + std::to_string(number);
}

// Where a process sleeps, from /proc: nothing where it runs.
std::optional<std::string> sleeps_in_from_proc(pid_t pid)
{
    const auto stat = proc_stat(pid);
    // Running, or just now in a tracing stop that the tracer is yet to see.
    if (!stat || stat->state == 'R' || stat->state == 't') {
        return std::nullopt;
    }
    if (stat->state == 'T') {
        return std::string{"stopped by a signal"};
    }
    std::ifstream file{"/proc/" + std::to_string(pid) + "/syscall"};
    long number = -1;
    if (file >> number && number >= 0) {
        return "in " + sleeping_call(number);
    }
    return std::string{"asleep"};
}

std::optional<std::chrono::milliseconds> processor_time_from_proc(pid_t pid)
{
    const auto stat = proc_stat(pid);
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (!stat || ticks_per_second <= 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds{
        static_cast<std::int64_t>(stat->cpu_ticks * 1000 / static_cast<unsigned long long>(ticks_per_second))};
}

} // namespace

pid_t ParentFirst::pick(const Candidates& candidates, const Run& /*run*/)
{
    return candidates.running != -1 ? candidates.running : candidates.held.front();
}

pid_t ChildFirst::pick(const Candidates& candidates, const Run& /*run*/)
{
    if (candidates.point == PointKind::fork_made) {
        return candidates.child;
    }
    return candidates.running != -1 ? candidates.running : candidates.held.back();
}

std::uint64_t RandomOrder::below(std::uint64_t count)
{
    // The largest multiple of `count` that the generator reaches: draws at
    // or above it are drawn again, so that no number is likelier than
    // another. The generator's sequence is the standard's; a distribution
    // of the library would not be.
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t limit = top - (top % count + 1) % count;
    std::uint64_t drawn = generator_();
    while (drawn > limit) {
        drawn = generator_();
    }
    return drawn % count;
}

pid_t RandomOrder::pick(const Candidates& candidates, const Run& /*run*/)
{
    const std::uint64_t running = candidates.running != -1 ? 1 : 0;
    const std::uint64_t drawn = below(running + candidates.held.size());
    if (running == 1 && drawn == 0) {
        return candidates.running;
    }
    return candidates.held[drawn - running];
}

std::uint64_t fresh_seed()
{
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32U) ^ device();
}

std::unique_ptr<OrderPolicy> order_policy(Order order, std::uint64_t seed)
{
    switch (order) {
    case Order::parent_first:
        return std::make_unique<ParentFirst>();
    case Order::child_first:
        return std::make_unique<ChildFirst>();
    case Order::random:
        return std::make_unique<RandomOrder>(seed);
    }
    return nullptr;
}

Scheduler::Scheduler(OrderPolicy& policy, Run& run)
    : policy_(policy), run_(run), sleeps_in_(sleeps_in_from_proc), processor_time_(processor_time_from_proc)
{
    run_.order = RunOrder{policy.name(), policy.seed()};
}

void Scheduler::start(pid_t first)
{
    running_ = first;
    last_stop_ = Clock::now();
    computing_since_.reset();
}

pid_t Scheduler::at(const SchedulingPoint& point)
{
    const pid_t who = point.process;
    if (point.kind == PointKind::ended) {
        ended(who);
        if (who != running_) {
            // One let loose, or killed while it was held: where nothing runs,
            // a waiter it woke may go on.
            return running_ == -1 ? choose(PointKind::ended, -1) : -1;
        }
        running_ = -1;
        return choose(PointKind::ended, -1);
    }
    if (who != running_) {
        // A new process's first stop, or a stop of one let loose, which
        // comes back into the order here. Either waits to be picked.
        remove(loose_, who);
        if (!contains(held_, who) && !contains(waiting_, who) &&
            !std::any_of(vfork_parents_.begin(), vfork_parents_.end(),
                         [who](const auto& entry) { return entry.second == who; })) {
            held_.push_back(who);
        }
        held_at_.emplace(who, PointKind::other);
        // Where nothing runs (the others wait, or were let loose and sleep),
        // the order goes on from here.
        return running_ == -1 ? choose(PointKind::other, -1) : -1;
    }
    last_stop_ = Clock::now();
    computing_since_.reset();
    if (point.kind == PointKind::other) {
        return who;
    }
    switch (point.kind) {
    case PointKind::fork_made:
        if (point.vfork) {
            // Its parent sleeps in the kernel until the child has exec'd or
            // ended: the child goes on, and the parent waits for that.
            vfork_parents_[point.child] = who;
            held_at_[who] = point.kind;
            return go_on_with(point.child);
        }
        held_.push_back(point.child);
        return choose(point.kind, point.child);
    case PointKind::wait:
        if (blocks(who, point.may_return_early)) {
            waiting_.push_back(who);
            held_at_[who] = point.kind;
            running_ = -1;
            return choose(PointKind::wait, -1);
        }
        break;
    case PointKind::stopped:
        // It goes on only at a SIGCONT, which another must send: it runs
        // loose from here, and its next stop brings it back into the order.
        loose_.push_back(who);
        running_ = -1;
        return choose(PointKind::stopped, -1);
    case PointKind::wait_returned:
        return wait_returned(who, point);
    case PointKind::exec:
        if (const auto parent = vfork_parents_.find(who); parent != vfork_parents_.end()) {
            held_.push_back(parent->second);
            vfork_parents_.erase(parent);
        }
        break;
    default:
        break;
    }
    const pid_t chosen = choose(point.kind, -1);
    if (chosen == who) {
        running_ends_ = point.kind == PointKind::exit;
    }
    return chosen;
}

pid_t Scheduler::relax_if_stalled(std::optional<Clock::time_point>& due)
{
    due.reset();
    if (running_ == -1 || running_ends_ || held_.empty()) {
        return -1;
    }
    const auto now = Clock::now();
    if (now < last_stop_ + patience) {
        due = last_stop_ + patience;
        return -1;
    }
    const auto where = sleeps_in_(running_);
    std::string why;
    if (where) {
        why = "it slept " + *where + " for " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(patience).count()) +
              " ms with no call that the order explains";
    } else {
        // It runs: its next stop is coming, unless it computes on and on
        // with no call at all.
        const auto used = processor_time_(running_);
        if (!computing_since_ || computing_since_->first != running_) {
            computing_since_.emplace(running_, used.value_or(std::chrono::milliseconds{0}));
        }
        if (!used || *used - computing_since_->second < computing_bound) {
            last_stop_ = now;
            due = now + patience;
            return -1;
        }
        why =
            "it computed for " + std::to_string(computing_bound.count()) + " ms of processor time with no system call";
    }
    computing_since_.reset();
    const pid_t stalled = running_;
    loose_.push_back(stalled);
    running_ = -1;
    const pid_t next = choose(PointKind::other, -1);
    due = last_stop_ + patience; // the next one may sleep too
    run_.notes.push_back("the order was relaxed at process " + std::to_string(stalled) + ": " + why + ", so process " +
                         std::to_string(next) +
                         " went on beside it; from there the two ran at once until it stopped again");
    return next;
}

// Picks who goes on: the process that runs, where it may, or one held.
pid_t Scheduler::choose(PointKind point, pid_t child)
{
    if (running_ == -1 && held_.empty()) {
        return -1;
    }
    const Candidates candidates{point, running_, child, held_};
    pid_t picked = policy_.pick(candidates, run_);
    if (picked != running_ && !contains(held_, picked)) {
        // A policy that names no candidate (a record that does not fit the
        // run) leaves the choice to the one that runs, else the first held.
        picked = running_ != -1 ? running_ : held_.front();
    }
    if (picked == running_) {
        return picked;
    }
    if (running_ != -1) {
        held_.push_back(running_);
        held_at_[running_] = point;
    }
    return go_on_with(picked);
}

pid_t Scheduler::wait_returned(pid_t who, const SchedulingPoint& point)
{
    if (point.reaped && unreaped_[who] > 0) {
        --unreaped_[who];
    }
    if (!point.found_none || held_.empty()) {
        const pid_t chosen = choose(point.kind, -1);
        if (chosen == who) {
            running_ends_ = false;
        }
        return chosen;
    }
    // A parent that polls would otherwise poll for ever while the child it
    // polls for is held: another is chosen from those held, and it is held
    // in its turn.
    running_ = -1;
    const pid_t next = choose(point.kind, -1);
    held_.push_back(who);
    held_at_[who] = point.kind;
    return next;
}

pid_t Scheduler::go_on_with(pid_t process)
{
    remove(held_, process);
    const auto held_at = held_at_.find(process);
    running_ends_ = held_at != held_at_.end() && held_at->second == PointKind::exit;
    if (held_at != held_at_.end()) {
        held_at_.erase(held_at);
    }
    running_ = process;
    last_stop_ = Clock::now();
    computing_since_.reset();
    return process;
}

// Whether a wait about to run would block: it comes back only for a child's
// end, there is a child that has not ended, and none that has ended is
// still to be collected.
bool Scheduler::blocks(pid_t process, bool may_return_early) const
{
    const auto found = run_.processes.find(process);
    if (may_return_early || found == run_.processes.end()) {
        return false;
    }
    const auto unreaped = unreaped_.find(process);
    if (unreaped != unreaped_.end() && unreaped->second > 0) {
        return false;
    }
    return std::any_of(found->second.children.begin(), found->second.children.end(), [this](pid_t child) {
        const auto alive = run_.processes.find(child);
        return alive != run_.processes.end() && !alive->second.ended;
    });
}

void Scheduler::ended(pid_t process)
{
    remove(held_, process);
    remove(loose_, process);
    remove(waiting_, process);
    held_at_.erase(process);
    if (const auto parent = vfork_parents_.find(process); parent != vfork_parents_.end()) {
        held_.push_back(parent->second);
        vfork_parents_.erase(parent);
    }
    const auto found = run_.processes.find(process);
    if (found == run_.processes.end()) {
        return;
    }
    // Its parent can collect it now: a parent held in its wait goes on
    // when picked, and its wait returns at once.
    const pid_t parent = found->second.parent;
    ++unreaped_[parent];
    if (contains(waiting_, parent)) {
        remove(waiting_, parent);
        held_.push_back(parent);
        held_at_[parent] = PointKind::wait;
    }
}

} // namespace fanout_trace
