// SPDX-License-Identifier: MIT
// Who is held at their exit, when each one is let go, and when a run
// pauses for the learner to look at it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "run.hpp"
#include "tasks.hpp"

namespace fanout_trace {

// Which processes are kept at their exit (after their last write, before
// they are gone), and until when. A process stopped at its exit still has
// its place in the tree: its children are not yet orphans.
enum class Hold {
    nothing,
    // each process until all of its children have ended, so that no child
    // is orphaned before it has printed
    parents,
    // every process but the first until the first has ended
    children,
    // every process until all have reached their exit, or wait for a
    // child; then the pause prompt, and all go on once a line is read
    all,
    // each process that has children, until the pause: the others end,
    // and stay zombies under their live parents. The pause comes once
    // only held parents, and parents asleep in a wait, are left; all go on
    // once a line is read
    zombies,
};

// Whether the run pauses for a line, as Hold::all and Hold::zombies do.
constexpr bool pauses(Hold hold)
{
    return hold == Hold::all || hold == Hold::zombies;
}

// What a run under Hold::all or Hold::zombies does once every process that
// it holds is held.
struct Pause {
    // Says that all are there, and how to look: the held ones are the live
    // processes that are not among `waiting`, those blocked in a wait for a
    // child (which, held, can never end until they are let go).
    std::function<void(const Run&, const std::vector<pid_t>& waiting)> prompt;
    int input = -1; // a line read from here lets them go
    // The terminal's turns: fanout-trace's before the prompt, the
    // program's once all go on.
    std::function<void()> asking;
    std::function<void()> resumed;
    // Says, while the pause has not come, how many are held and which still
    // run: first after a second, then each time that changes.
    std::function<void(const Run&, std::size_t held, const std::vector<pid_t>& running)> progress;
    // The state letter of a task as /proc/PID/stat gives it ('R', 'S', …);
    // by default read from there.
    std::function<char(pid_t)> state_of;
};

class HoldPolicy {
public:
    HoldPolicy(Hold hold, const Pause& pause, Run& run, Tasks& tasks)
        : hold_(hold), pause_(pause), run_(run), tasks_(tasks)
    {
    }

    // A stop has come: the run still moves.
    void stop_seen() { last_stop_ = std::chrono::steady_clock::now(); }

    // Where processes are held and every other one has slept, with no stop,
    // for a second, nothing can move again (a child that waits for
    // its held parent's end, with PR_SET_PDEATHSIG for instance): the holds
    // are let go, with a note that says which and why. Returns when to look
    // again, where that is still to come.
    std::optional<std::chrono::steady_clock::time_point> let_go_if_stalled();

    // At a process's exit stop: whether it is to stay there. A held process
    // is let go by the policy itself, never by the caller.
    bool hold_at_exit(pid_t pid);

    // A child made by vfork: its parent is stopped until the child execs or
    // is gone, so holding the child would hold both for ever.
    void vforked(pid_t child) { vforked_.insert(child); }
    void vfork_done(const Process& parent);

    // A process has ended: lets go those that waited for that.
    void ended(const Process& process);

    // Where the run pauses: once every process that is still there is held, or
    // sleeps in a wait for a child (a parent that waits could never reach
    // its exit while its children are held), prompts once. Returns false
    // where a parent has entered its wait but does not sleep there yet: no
    // stop will say when it does, so the caller asks again shortly.
    bool maybe_pause();
    // Paused, and waiting for the line that lets them all go.
    // Enter lets them go at the prompt, and also before it comes, where
    // it cannot.
    bool awaiting_input() const { return pauses(hold_) && !released_; }
    int input() const { return pause_.input; }

    void release_all();
    std::size_t held() const { return held_.size(); }

    // Where the pause is still to come: says what is there and what still
    // runs, once it is time. Returns when to say it next, where a clock
    // rather than a stop decides.
    std::optional<std::chrono::steady_clock::time_point> tell_progress();

private:
    bool must_hold(pid_t pid) const;
    bool asleep(pid_t pid) const;
    bool has_live_child(const Process& process) const;
    bool has_children(pid_t pid, const Process& process) const;
    void release(pid_t pid);

    Hold hold_;
    const Pause& pause_;
    Run& run_;
    Tasks& tasks_;
    std::chrono::steady_clock::time_point last_stop_ = std::chrono::steady_clock::now();
    std::set<pid_t> held_;
    std::set<pid_t> vforked_; // made by vfork, and their parent still waits for them
    bool paused_ = false;
    bool released_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    bool told_ = false;
    std::vector<pid_t> told_running_;
};

} // namespace fanout_trace
