// SPDX-License-Identifier: MIT
// The order of a run under --order: who goes on at each scheduling point,
// and between points, from what the kernel says the process that runs does.
#include "scheduler.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <utility>

#include "process_keys.hpp"

namespace fanout_trace {

namespace {

// How soon to look first at a process that has just gone on, with no stop
// since: a wait that blocks sleeps within microseconds. The looks then
// come less and less often, up to the patience.
constexpr Scheduler::Clock::duration first_look = std::chrono::microseconds(100);

// How long a process must be seen asleep, not put on a processor between
// two looks, to be taken as asleep: far longer than a check before a sleep,
// far shorter than any wait that matters.
constexpr Scheduler::Clock::duration confirm = std::chrono::microseconds(250);

// How long a parent asleep in its wait may take to be woken by a child's
// end, where it does not run at all before: the kernel wakes it at once,
// on another processor within microseconds.
constexpr Scheduler::Clock::duration wake_bound = std::chrono::milliseconds(20);

std::string milliseconds(Scheduler::Clock::duration span)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) + " ms";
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
    return candidates.held.at(drawn - running);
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
    : policy_(policy), run_(run), look_([](pid_t) { return Activity{}; }),
      sleeps_in_([](pid_t) { return std::string{"asleep"}; })
{
    run_.order = RunOrder{policy.name(), policy.seed()};
}

void Scheduler::start(pid_t first)
{
    go_on_with(first);
}

pid_t Scheduler::at(const SchedulingPoint& point)
{
    const pid_t who = point.process;
    if (point.kind == PointKind::ended) {
        ended(who);
        if (who == running_) {
            running_ = -1;
        }
        // Where nothing runs, a waiter it woke, or one held, may go on.
        return running_ == -1 ? choose(PointKind::ended, -1) : -1;
    }
    if (who != running_) {
        // It made a child, or exec'd, while it did not run (let loose, or
        // asleep in its fork): what it made waits to be picked too.
        if (point.kind == PointKind::fork_made && point.vfork) {
            vfork_parents_[point.child] = who;
            held_.push_back(point.child);
        } else if (point.kind == PointKind::fork_made) {
            held_.push_back(point.child);
        } else if (point.kind == PointKind::exec) {
            release_vfork_parent(who);
        }
        return came_back(who);
    }
    seen_at_a_stop();
    count_effect(who, point);
    if (idle_in_a_row_ >= poll_bound && can_stall()) {
        return stall(Stall::polled, "it made " + std::to_string(idle_in_a_row_) +
                                        " calls in a row that changed nothing (" + idle_calls_ +
                                        "), as a loop that polls does");
    }
    switch (point.kind) {
    case PointKind::other:
        return who;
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
    case PointKind::stopped:
        // It goes on only at a SIGCONT, which another must send: it runs
        // loose from here, and its next stop brings it back into the order.
        loose_.insert(who);
        running_ = -1;
        wake_parents_of(who);
        return choose(PointKind::stopped, -1);
    case PointKind::wait_returned:
        return wait_returned(who, point);
    case PointKind::exec:
        release_vfork_parent(who);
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

// A stop of a process that does not run: a new process's first, one let
// loose, one that slept in a call and has come back from it, or a thread
// of a held process. It waits to be picked.
pid_t Scheduler::came_back(pid_t who)
{
    loose_.erase(who);
    asleep_.erase(who);
    const bool awaited = waking_.erase(who) != 0;
    const bool vfork_parent = std::any_of(vfork_parents_.begin(), vfork_parents_.end(),
                                          [who](const auto& entry) { return entry.second == who; });
    if (!held_.contains(who) && !stalled_.contains(who) && !vfork_parent) {
        held_.push_back(who);
    }
    held_at_.emplace(who, PointKind::other);
    if (running_ != -1) {
        return -1;
    }
    // Where nothing runs (the others wait, or were let loose and sleep),
    // the order goes on from here; where a choice waited for this stop,
    // it is made now.
    return choose(awaited && pending_choice_ ? *pending_choice_ : PointKind::other, -1);
}

// Between stops, what the process that runs does, as the kernel says.
pid_t Scheduler::between_stops(std::optional<Clock::time_point>& due)
{
    due.reset();
    const auto now = Clock::now();
    if (settle_waking(now, due) && running_ == -1) {
        return choose(pending_choice_.value_or(PointKind::other), -1);
    }
    if (running_ == -1 || running_ends_ || !can_stall()) {
        return -1;
    }
    if (now < next_look_) {
        due = next_look_;
        return -1;
    }
    const Activity activity = look_(running_);
    // Looked at again after an eighth of the time it has run since its last
    // stop: soon after a stop, rarely in a long computation.
    next_look_ = now + std::clamp<Clock::duration>((now - stopped_at_) / 8, first_look, patience);
    if (activity.gone) {
        return -1; // its end comes as a stop
    }
    if (!activity.asleep) {
        asleep_since_.reset();
        if (!processor_time_at_progress_) {
            processor_time_at_progress_ = activity.processor_time;
        } else if (activity.processor_time - *processor_time_at_progress_ >= computing_bound) {
            return stall(Stall::computed, "it ran for " + std::to_string(computing_bound.count()) +
                                              " ms of processor time with no call that the order sees");
        }
        due = next_look_;
        return -1;
    }
    // Asleep, and not on a processor since the look before, at least a
    // while ago: a task that checks whether it must sleep shows asleep
    // already while it runs, and so may one that the machine preempted.
    if (!asleep_since_ || activity.switches != asleep_switches_) {
        asleep_since_ = now;
        asleep_switches_ = activity.switches;
        next_look_ = now + confirm;
        due = next_look_;
        return -1;
    }
    if (now < *asleep_since_ + confirm) {
        next_look_ = *asleep_since_ + confirm;
        due = next_look_;
        return -1;
    }
    if (activity.stops_at_return) {
        // Blocked in a wait, or in a write to a full pipe: the kernel wakes
        // it when a child ends or the pipe has room, and it stops at the
        // call's return before it can do anything else. It is left there,
        // and another goes on.
        asleep_.insert(running_);
        running_ = -1;
        return choose(PointKind::wait, -1);
    }
    const Clock::duration bound =
        std::max(confirm, activity.uninterruptible ? patience : settle_for(running_, activity.ends_by_itself));
    if (now < *asleep_since_ + bound) {
        next_look_ = *asleep_since_ + bound;
        due = next_look_;
        return -1;
    }
    const std::string where = sleeps_in_(running_);
    return stall(Stall::slept, bound == confirm ? "it slept " + where + ", a call that no point of the order explains"
                                                : "it slept " + where + " for " + milliseconds(bound) +
                                                      " with no call that the order explains");
}

std::vector<pid_t> Scheduler::waking() const
{
    std::vector<pid_t> processes(waking_.size());
    std::transform(waking_.begin(), waking_.end(), processes.begin(), [](const auto& entry) { return entry.first; });
    return processes;
}

void Scheduler::could_not_hold(pid_t process, pid_t beside, const std::string& why)
{
    stalled_.remove(process);
    held_.remove(process);
    loose_.insert(process);
    note("loose " + why,
         "the order was relaxed at process " + std::to_string(pid_of(run_, process)) + ": " + why +
             ", so it ran beside process " + std::to_string(pid_of(run_, beside)) + " until it stopped again",
         process);
}

// Picks who goes on: the process that runs, where it may, or one held.
pid_t Scheduler::choose(PointKind point, pid_t child)
{
    if (running_ == -1 && !waking_.empty()) {
        // A child's end has woken a waiter, whose stop is on its way: the
        // choice waits for it, so that it is made among the same processes
        // whatever the time the kernel takes.
        pending_choice_ = point;
        return -1;
    }
    pending_choice_.reset();
    if (running_ == -1 && held_.empty()) {
        if (stalled_.empty()) {
            return -1;
        }
        // Only those held where they could not go on are left: each in its
        // turn, the one held longest first.
        return go_on_with(stalled_.front());
    }
    const Candidates candidates{point, running_, child, held_};
    pid_t picked = policy_.pick(candidates, run_);
    if (picked != running_ && !held_.contains(picked)) {
        // A policy that names no candidate (a record that does not fit the
        // run) leaves the choice to the one that runs, else the first held.
        picked = running_ != -1 ? running_ : held_.front();
    }
    if (picked == running_) {
        return picked;
    }
    if (running_ != -1) {
        hold(running_, point);
    }
    return go_on_with(picked);
}

pid_t Scheduler::wait_returned(pid_t who, const SchedulingPoint& point)
{
    if (!point.found_none || (held_.empty() && stalled_.empty())) {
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
    hold(who, point.kind);
    return next;
}

pid_t Scheduler::go_on_with(pid_t process)
{
    held_.remove(process);
    stalled_.remove(process);
    const auto held_at = held_at_.find(process);
    running_ends_ = held_at != held_at_.end() && held_at->second == PointKind::exit;
    if (held_at != held_at_.end()) {
        held_at_.erase(held_at);
    }
    running_ = process;
    seen_at_a_stop();
    processor_time_at_progress_.reset();
    idle_in_a_row_ = 0;
    idle_calls_.clear();
    return process;
}

// The process that runs, held where it is: it has slept, computed or
// polled with nothing done, and another goes on in its place.
pid_t Scheduler::stall(Stall kind, const std::string& why)
{
    const pid_t who = running_;
    running_ = -1;
    const pid_t next = choose(PointKind::other, -1);
    ++stalls_[who];
    stalled_.push_back(who);
    held_at_[who] = PointKind::other;
    static constexpr const char* kinds[] = {"slept", "computed", "polled"};
    const std::string where = kind == Stall::slept ? sleeps_in_(who) : std::string{};
    note(std::string{kinds[static_cast<int>(kind)]} + " " + where,
         "the order was relaxed at process " + std::to_string(pid_of(run_, who)) + ": " + why +
             ", so it was held there and process " + std::to_string(pid_of(run_, next)) + " went on in its place",
         who);
    return next;
}

// Whether another could go on in place of the one that runs: one is held,
// and no choice waits for a waiter's stop.
bool Scheduler::can_stall() const
{
    return (!held_.empty() || !stalled_.empty()) && waking_.empty();
}

void Scheduler::hold(pid_t process, PointKind at)
{
    held_.push_back(process);
    held_at_[process] = at;
}

// The process that runs has just stopped, or gone on: whatever it slept
// in before, it has run since, and is looked at again soon.
void Scheduler::seen_at_a_stop()
{
    asleep_since_.reset();
    stopped_at_ = Clock::now();
    next_look_ = stopped_at_ + first_look;
}

// Counts the calls that changed nothing, in a row; a point that did
// something starts the count again, and the processor time too.
void Scheduler::count_effect(pid_t who, const SchedulingPoint& point)
{
    const bool progress =
        point.effect == Effect::progress ||
        (point.effect == Effect::none && (point.kind == PointKind::fork_made || point.kind == PointKind::fork_failed ||
                                          point.kind == PointKind::exec || point.kind == PointKind::exit));
    if (progress) {
        idle_in_a_row_ = 0;
        idle_calls_.clear();
        processor_time_at_progress_.reset();
        stalls_.erase(who);
    } else if (point.effect == Effect::idle) {
        ++idle_in_a_row_;
        if (idle_calls_.find(point.call) == std::string::npos) {
            idle_calls_ += (idle_calls_.empty() ? "" : ", ") + point.call;
        }
    }
}

// A process has ended or stopped: a parent asleep in its wait may have
// been woken by it, and then comes to the wait's return. Until the kernel
// says whether it has been, no choice is made, so that the choice is the
// same whatever the time the wake takes.
void Scheduler::wake_parents_of(pid_t process)
{
    const auto found = run_.processes.find(process);
    if (found == run_.processes.end()) {
        return;
    }
    const Process& child = found->second;
    for (const pid_t parent : {child.parent, child.born_child_of.value_or(-1), child.adopted_by.value_or(-1)}) {
        if (parent == -1 || !asleep_.contains(parent)) {
            continue;
        }
        const std::uint64_t switches = look_(parent).switches;
        waking_[parent] = Waking{switches, Clock::now() + wake_bound, switches, std::nullopt};
    }
}

// The waiters that a child's end may have woken: each one's stop comes,
// or it sleeps on (it has run and slept again, or has not run since: the
// end was not one that it waited for). True where a choice waited for
// them, and none is left to wait for.
bool Scheduler::settle_waking(Clock::time_point now, std::optional<Clock::time_point>& due)
{
    for (auto entry = waking_.begin(); entry != waking_.end();) {
        Waking& wake = entry->second;
        const Activity activity = look_(entry->first);
        if (!activity.asleep) {
            wake.asleep_since.reset();
        } else if (!wake.asleep_since || activity.switches != wake.last_switches) {
            wake.asleep_since = now;
        }
        wake.last_switches = activity.switches;
        // Asleep on with no run since a while ago: it has woken and slept
        // again, or has not woken in the time a wake takes.
        const bool sleeps_on = wake.asleep_since && now >= *wake.asleep_since + confirm &&
                               (activity.switches != wake.switches || now >= wake.until);
        if (activity.gone || sleeps_on) {
            entry = waking_.erase(entry);
        } else {
            ++entry;
        }
    }
    if (!waking_.empty()) {
        due = now + first_look;
        return false;
    }
    return pending_choice_.has_value();
}

// How long the process that runs may sleep before it is held there. One
// held again and again for sleeping, with nothing done in between, is given
// longer each time, up to the patience: a sleep that ends by itself (a
// timer) ends, and one that does not costs little.
Scheduler::Clock::duration Scheduler::settle_for(pid_t process, bool ends_by_itself) const
{
    const auto found = stalls_.find(process);
    const int times = found == stalls_.end() ? 0 : std::min(found->second, 16) + (ends_by_itself ? 1 : 0);
    if (times == 0 && !ends_by_itself) {
        return Clock::duration::zero();
    }
    return std::min<Clock::duration>(settle * (1 << std::max(times - 1, 0)), patience);
}

// A child made by vfork has exec'd or ended: its parent can go on, once
// picked.
void Scheduler::release_vfork_parent(pid_t child)
{
    if (const auto parent = vfork_parents_.find(child); parent != vfork_parents_.end()) {
        held_.push_back(parent->second);
        vfork_parents_.erase(parent);
    }
}

void Scheduler::ended(pid_t process)
{
    held_.remove(process);
    stalled_.remove(process);
    stalls_.erase(process);
    loose_.erase(process);
    asleep_.erase(process);
    waking_.erase(process);
    held_at_.erase(process);
    release_vfork_parent(process);
    wake_parents_of(process);
}

// A note of the run, once for each way the order was relaxed: where the
// same comes about again, the note counts it rather than repeat it.
void Scheduler::note(const std::string& kind, const std::string& text, pid_t at)
{
    auto [tally, added] = notes_.try_emplace(kind);
    if (added) {
        tally->second = Tally{run_.notes.size(), 1, text};
        run_.notes.push_back(text);
        return;
    }
    const int times = ++tally->second.times;
    run_.notes[tally->second.index] = tally->second.first + "; the same came about " +
                                      (times == 2 ? std::string{"twice"} : std::to_string(times) + " times") +
                                      ", the last time at process " + std::to_string(pid_of(run_, at));
}

} // namespace fanout_trace
