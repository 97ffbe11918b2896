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
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "held_queue.hpp"
#include "point_kind.hpp"
#include "run.hpp"

namespace fanout_trace {

// What a stop says of the work of the process since its last point.
enum class Effect {
    none,
    progress, // it changed something: a write that wrote, a new answer, a child collected
    // it changed nothing, as a loop that polls does: a write that wrote
    // nothing, a getppid with the answer of the one before, a wait that
    // found no child ended, a call stopped at only to be told apart
    idle,
};

struct SchedulingPoint {
    PointKind kind = PointKind::other;
    pid_t process = -1;  // the key of the process that stopped
    pid_t child = -1;    // fork_made: the new process
    bool vfork = false;  // fork_made: the parent cannot go on until the child execs or ends
    bool reaped = false; // wait_returned: it collected a child's status
    // wait_returned: under WNOHANG, no child had ended yet. It will only
    // ask again, so the order lets another go on first.
    bool found_none = false;
    Effect effect = Effect::none;
    std::string call; // the call that stopped it, where the effect is idle: "write"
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
    const HeldQueue& held;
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

// What the kernel says that a process of the run does between its stops,
// taken together over its threads that are not held in a stop.
struct Activity {
    bool gone = false;   // no thread of it is left
    bool asleep = false; // every one of them sleeps in the kernel (none runs, or waits for a processor)
    // Each of them sleeps in a call whose return is a stop of its own (a
    // wait, a write): it may be left asleep, for it can run no code of its
    // own before that stop.
    bool stops_at_return = false;
    bool uninterruptible = false; // one of them sleeps where no signal wakes it (D)
    // One of them sleeps in a call that ends by itself after a time (a
    // sleep, a poll with a timeout), or in one the tracer cannot see.
    bool ends_by_itself = false;
    // How many times its threads have been put on a processor: the same
    // at two looks where it slept all along between them.
    std::uint64_t switches = 0;
    std::chrono::milliseconds processor_time{0};
};

// Keeps every process of the run but one in its stop, and says at each of
// their stops which process goes on. What a process does between its stops
// is not foretold: the scheduler looks at what the kernel says of it.
class Scheduler {
public:
    using Clock = std::chrono::steady_clock;

    // How long the process that runs may sleep where no signal wakes it
    // (a disk, a page in) before another goes on in its place; also the
    // longest time it may sleep elsewhere, once it has been held for
    // sleeping again and again with nothing done in between, and how long
    // the threads of a process may take to stop once asked to.
    static constexpr Clock::duration patience = std::chrono::milliseconds(200);
    // How long the process that runs may sleep in a call that no point
    // explains and that ends by itself (a sleep, a poll with a timeout)
    // before it is held there and another goes on: it is asleep at two
    // looks this far apart, and has not run between them. One asleep in a
    // call that only another process can end (a read of a pipe that a held
    // process is to fill) is held as soon as it is seen asleep, the first
    // time: every process that blocks so costs a look, not a wait.
    static constexpr Clock::duration settle = std::chrono::milliseconds(2);
    // How much processor time the process that runs may use with no
    // point (a loop with no call that the order sees) before it is held
    // and another goes on: a process that waits for the processor uses
    // none, so a busy machine does not relax the order.
    static constexpr std::chrono::milliseconds computing_bound{1000};
    // How many calls in a row that change nothing (Effect::idle) make a
    // process that polls: it is held, and another goes on.
    static constexpr int poll_bound = 100;

    Scheduler(OrderPolicy& policy, Run& run);

    // The first process, which runs from the start.
    void start(pid_t first);

    // A process of the run has stopped at `point`, or ended. Returns the
    // process that goes on now: the one that stopped, another that was
    // held (which the caller lets go from the stop it was held in, or as it
    // comes to its first stop), or -1 for none. Every other process that has
    // stopped stays in its stop.
    pid_t at(const SchedulingPoint& point);

    // What the kernel says of a process, and where it sleeps in words
    // ("in read"): given by the caller, which knows its threads.
    using Look = std::function<Activity(pid_t)>;
    using SleepsIn = std::function<std::string(pid_t)>;
    void set_look(Look look, SleepsIn sleeps_in)
    {
        look_ = std::move(look);
        sleeps_in_ = std::move(sleeps_in);
    }

    // Between stops: looks at what the process that runs does. Where it
    // sleeps in a call whose return is a stop, it is left there and another
    // goes on; where it has slept for `settle` elsewhere, polled, or
    // computed for `computing_bound`, it is held and another goes on, with a
    // note in the run. Returns the process that goes on, or -1, and sets
    // `due` to when to look again, where that is still to come.
    pid_t between_stops(std::optional<Clock::time_point>& due);

    // The process whose threads may run: -1 for none.
    pid_t running() const { return running_; }
    // Whether a process runs without the order: let loose where it stopped
    // at a signal, or where it could not be held.
    bool loose(pid_t process) const { return loose_.contains(process); }
    // The processes whose stop is awaited before the next choice: woken in
    // their wait by a child's end, or about to be.
    std::vector<pid_t> waking() const;

    // The threads of `process` did not all stop within `patience` of being
    // asked to: it runs loose beside `beside`, and the run says so.
    void could_not_hold(pid_t process, pid_t beside, const std::string& why);

private:
    enum class Stall { slept, computed, polled };
    pid_t choose(PointKind point, pid_t child);
    pid_t wait_returned(pid_t who, const SchedulingPoint& point);
    pid_t go_on_with(pid_t process);
    pid_t came_back(pid_t who);
    pid_t stall(Stall kind, const std::string& why);
    bool can_stall() const;
    void hold(pid_t process, PointKind at);
    void seen_at_a_stop();
    void count_effect(pid_t who, const SchedulingPoint& point);
    void wake_parents_of(pid_t process);
    bool settle_waking(Clock::time_point now, std::optional<Clock::time_point>& due);
    Clock::duration settle_for(pid_t process, bool ends_by_itself) const;
    void release_vfork_parent(pid_t child);
    void ended(pid_t process);
    void note(const std::string& kind, const std::string& text, pid_t at);

    OrderPolicy& policy_;
    Run& run_;
    Look look_;
    SleepsIn sleeps_in_;
    pid_t running_ = -1;
    bool running_ends_ = false; // it has gone on from its exit: nothing runs until it is gone
    HeldQueue held_;            // in the order they were held
    // Held where they slept, computed or polled with nothing done since:
    // they go on only where none of `held_` can, the one held longest
    // first, so that each has its turn.
    HeldQueue stalled_;
    std::map<pid_t, int> stalls_; // by process: times held so since its last point that did something
    std::map<pid_t, PointKind> held_at_;
    std::set<pid_t> asleep_; // asleep in a call whose return is a stop: they come back by themselves
    // Of those, the ones that a child's end may have woken, with how many
    // times they had run then, and until when they may take to wake: the
    // next choice waits for their stop, or for the kernel to say that they
    // sleep on.
    struct Waking {
        std::uint64_t switches = 0; // when the child ended
        Clock::time_point until;
        std::uint64_t last_switches = 0; // at the last look
        std::optional<Clock::time_point> asleep_since;
    };
    std::map<pid_t, Waking> waking_;
    std::optional<PointKind> pending_choice_; // a choice that waits for `waking_`
    std::map<pid_t, pid_t> vfork_parents_;    // by child: held until it execs or ends
    std::set<pid_t> loose_;                   // let run without order

    // What is known of the process that runs since it went on.
    Clock::time_point next_look_ = Clock::now();
    Clock::time_point stopped_at_ = Clock::now(); // its last stop, or when it went on
    std::optional<Clock::time_point> asleep_since_;
    std::uint64_t asleep_switches_ = 0;
    std::optional<std::chrono::milliseconds> processor_time_at_progress_;
    int idle_in_a_row_ = 0;
    std::string idle_calls_;

    // The notes of relaxed orders, by what relaxed them: where in the run
    // each stands, and how many times it came about.
    struct Tally {
        std::size_t index = 0;
        int times = 0;
        std::string first;
    };
    std::map<std::string, Tally> notes_;
};

} // namespace fanout_trace
