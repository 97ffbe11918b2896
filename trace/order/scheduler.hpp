// SPDX-License-Identifier: MIT
// The order of a run under --order: one process of the run goes on at a
// time, and at each scheduling point a policy picks which.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "point_kind.hpp"
#include "run.hpp"

namespace fanout_trace {

struct SchedulingPoint {
    PointKind kind = PointKind::other;
    pid_t process = -1; // the key of the process that stopped
    pid_t child = -1;   // fork_made: the new process
    bool vfork = false; // fork_made: the parent cannot go on until the child execs or ends
    // wait: it may come back before a child ends (WNOHANG, or a child's
    // stop or continue asked for too), so whether it blocks is not foretold
    bool may_return_early = false;
    bool reaped = false; // wait_returned: it collected a child's status
    // wait_returned: under WNOHANG, no child had ended yet. It will only
    // ask again, so the order lets another go on first.
    bool found_none = false;
};

// What a policy chooses among: the process that runs, where it may go on,
// and the processes held, in the order they were held.
struct Candidates {
    PointKind point = PointKind::other; // what `running` reached; ended where none runs
    pid_t running = -1;                 // -1 where it cannot go on: it ended, or blocks
    pid_t child = -1;                   // at fork_made: the new process, among `held`
    // A process's count of points reached is its Process::points, which
    // with its place in the tree tells it apart in another run of the same
    // program, whatever its pid.
    std::vector<pid_t> held;
};

// Picks which process goes on: `running`, or one of `held`.
class OrderPolicy {
public:
    OrderPolicy() = default;
    OrderPolicy(const OrderPolicy&) = delete;
    OrderPolicy& operator=(const OrderPolicy&) = delete;
    virtual ~OrderPolicy() = default;

    // The name that the reports give it, as --order takes it.
    virtual std::string name() const = 0;
    // The seed it was given or chose, where it draws at random.
    virtual std::optional<std::uint64_t> seed() const { return std::nullopt; }

    // One of the candidates: `running` where it is not -1, or one of `held`,
    // of which there is at least one where `running` is -1.
    virtual pid_t pick(const Candidates& candidates, const Run& run) = 0;
};

// After a fork the parent goes on; the child starts once the parent blocks
// or ends. Of the processes held, the one held longest goes on first.
class ParentFirst final : public OrderPolicy {
public:
    std::string name() const override { return "parent-first"; }
    pid_t pick(const Candidates& candidates, const Run& run) override;
};

// After a fork the child goes on until it blocks or ends, then the parent:
// of the processes held, the one held last goes on first.
class ChildFirst final : public OrderPolicy {
public:
    std::string name() const override { return "child-first"; }
    pid_t pick(const Candidates& candidates, const Run& run) override;
};

// At each point, one of the candidates drawn at random from a seeded
// generator whose sequence the C++ standard fixes, so that the same seed
// gives the same run on any machine and library.
class RandomOrder final : public OrderPolicy {
public:
    explicit RandomOrder(std::uint64_t seed) : seed_(seed), generator_(seed) {}
    std::string name() const override { return "random"; }
    std::optional<std::uint64_t> seed() const override { return seed_; }
    pid_t pick(const Candidates& candidates, const Run& run) override;

    // A number from 0 to `count` - 1, each as likely as the others.
    std::uint64_t below(std::uint64_t count);

private:
    std::uint64_t seed_;
    std::mt19937_64 generator_;
};

// A seed for a random order where none is given.
std::uint64_t fresh_seed();

// The policies that --order names.
enum class Order { parent_first, child_first, random };

// The policy of `order`; a random one draws from `seed`.
std::unique_ptr<OrderPolicy> order_policy(Order order, std::uint64_t seed);

// Keeps every process of the run but one in its stop, and says at each of
// their stops which process goes on.
class Scheduler {
public:
    using Clock = std::chrono::steady_clock;

    // How long the process that runs may sleep with no stop, in a call that
    // no point explains (a read of a pipe, a sleep), before the next one
    // goes on too.
    static constexpr Clock::duration patience = std::chrono::milliseconds(200);
    // How much processor time the process that runs may use with no stop
    // (a loop with no call in it) before the next one goes on too: a
    // process that waits for the processor uses none, so a busy machine
    // does not relax the order.
    static constexpr std::chrono::milliseconds computing_bound{1000};

    Scheduler(OrderPolicy& policy, Run& run);

    // The first process, which runs from the start.
    void start(pid_t first);

    // A process of the run has stopped at `point`, or ended. Returns the
    // process that goes on now: the one that stopped, another that was
    // held (which the caller lets go from the stop it was held in, or as it
    // comes to its first stop), or -1 for none. Every other process that has
    // stopped stays in its stop.
    pid_t at(const SchedulingPoint& point);

    // Where a process sleeps, in words ("in read"), or nothing where it
    // runs; by default read from /proc.
    using SleepsIn = std::function<std::optional<std::string>(pid_t)>;
    // The processor time a process has used, in milliseconds, or nothing
    // where it is gone; by default read from /proc.
    using ProcessorTime = std::function<std::optional<std::chrono::milliseconds>(pid_t)>;

    // Between stops: where the process that runs has had no stop for the
    // patience and sleeps, lets the next one go on, noting in the run where
    // and why the order was relaxed. Returns the process that goes on, or
    // -1, and sets `due` to when to look again, where that is still to come.
    pid_t relax_if_stalled(std::optional<Clock::time_point>& due);
    void set_sleeps_in(SleepsIn sleeps_in) { sleeps_in_ = std::move(sleeps_in); }
    void set_processor_time(ProcessorTime processor_time) { processor_time_ = std::move(processor_time); }

    pid_t running() const { return running_; }

private:
    pid_t choose(PointKind point, pid_t child);
    pid_t wait_returned(pid_t who, const SchedulingPoint& point);
    pid_t go_on_with(pid_t process);
    bool blocks(pid_t process, bool may_return_early) const;
    void ended(pid_t process);

    OrderPolicy& policy_;
    Run& run_;
    SleepsIn sleeps_in_;
    ProcessorTime processor_time_;
    // The processor time of the process that runs, when it was first seen
    // running with no stop; unset at each stop.
    std::optional<std::pair<pid_t, std::chrono::milliseconds>> computing_since_;
    pid_t running_ = -1;
    bool running_ends_ = false; // it has gone on from its exit: nothing runs until it is gone
    Clock::time_point last_stop_ = Clock::now();
    std::vector<pid_t> held_; // in the order they were held
    std::map<pid_t, PointKind> held_at_;
    std::vector<pid_t> waiting_;           // held in a wait until a child of theirs ends
    std::map<pid_t, pid_t> vfork_parents_; // by child: held until it execs or ends
    std::vector<pid_t> loose_;             // let run without order where the order was relaxed
    std::map<pid_t, int> unreaped_;        // children ended and not yet collected, by parent
};

} // namespace fanout_trace
