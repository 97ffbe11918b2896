// SPDX-License-Identifier: MIT
// The gate of --step: after each event of the run every task is held where
// it stopped, the event is shown, and the run goes on when the learner says.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <sys/types.h>

#include "run.hpp"
#include "tasks.hpp"

namespace fanout_trace {

// A process of the run, told from any other that had its pid before: keys
// change where a pid comes back, the moment it was made does not.
struct Who {
    pid_t pid = -1;
    Micros started_us = 0;
};
inline bool operator==(const Who& a, const Who& b)
{
    return a.pid == b.pid && a.started_us == b.started_us;
}
inline bool operator<(const Who& a, const Who& b)
{
    return a.pid != b.pid ? a.pid < b.pid : a.started_us < b.started_us;
}
inline Who who_of(const Process& process)
{
    return Who{process.pid, process.started_us};
}
const Process* find_process(const Run& run, const Who& who);

// One thing a process of the run did, as the learner is shown it.
struct StepEvent {
    // reads: it waits for input from the terminal that the answers come
    // from, which goes to it rather than to the stepper.
    enum class Kind { fork, failed_fork, write, end, adoption, reap, reads } kind = Kind::fork;
    // The process that acted: the maker, the writer, the one at its end,
    // the orphan, the reaper (or, reaped by an adopter from outside the
    // run, the one reaped).
    Who who;
    Who other;             // fork: the child; reap: the one reaped, where `who` reaped it
    pid_t adopter = -1;    // adoption
    std::size_t index = 0; // failed_fork, write: which of the process's
    int status = -1;       // end: the wait status it ends with
    bool at_exit = false;  // end: shown at its exit stop, alive, before it is gone
    pid_t task = -1;       // reads: the thread in the call that reads
};

// What the learner has been shown of each process: the tree drawn
// at a step holds only what the events up to that step made.
struct Shown {
    bool made = false; // its fork was shown (the first process is from the start)
    std::size_t children = 0;
    std::size_t failed_forks = 0;
    std::size_t writes = 0;
    bool adopted = false;
    bool end = false; // its end was shown, at its exit or once it was gone
    int end_status = -1;
    bool reaped = false;
};
using ShownRun = std::map<Who, Shown>;

// What a run under --step needs from the terminal.
struct Step {
    bool on = false;
    // Shows the n-th event (from 1), with the whole run held, and asks what
    // to do: `shown` already counts the event itself.
    std::function<void(const Run&, const ShownRun& shown, const StepEvent&, std::size_t n)> show;
    // Says that an answer was not understood, and what the answers are.
    std::function<void(const std::string& answer)> unknown;
    // The terminal's turns: fanout-trace's before it shows an event, the
    // program's once the run goes on (its mode and its foreground).
    std::function<void()> asking;
    std::function<void()> resumed;
    // Lines read from here: an empty one goes on to the next event, "c"
    // lets the rest of the run go on without stepping, "q" ends it. Its
    // end is taken as "c": no answer can come any more.
    int input = -1;
};

class Stepper {
public:
    Stepper(const Step& step, const Run& run, Tasks& tasks) : step_(step), run_(run), tasks_(tasks) {}

    // How a task goes on from a stop where the stepper keeps it.
    struct GoOn {
        bool listen = false; // PTRACE_LISTEN: it stays in its group stop
        int signal = 0;      // delivered as it goes on
    };

    // Called at every stop once the event loop has handled it. Finds the
    // events the stop made and, where any is still to be shown, holds the
    // whole run: every task that runs is interrupted, and this one is kept,
    // where it would go on (`go`), to be let go by the stepper later.
    // `at_exit`: the stop is a process's exit, which is an event itself.
    // Returns whether the task is kept.
    bool keeps(pid_t tid, bool at_exit, std::optional<GoOn> go);

    // At the entry of a call of `tid`: where it reads or waits on its
    // standard input and that is the terminal of the answers, the call is
    // an event, at which the reader alone is let go, to read what is
    // typed; its return is then awaited, to end the event.
    void reads_terminal(pid_t tid, Task& task);

    // Between stops: once every task of the run is held, shows the next
    // event. Only then is an answer awaited.
    void maybe_show();
    bool awaiting_input() const { return showing_; }
    int input() const { return step_.input; }

    // Reads the answer to the event shown and does what it asks. False
    // where the learner ends the run, which the caller does.
    bool take_answer();

private:
    void find_events(pid_t tid, bool at_exit);
    void find_events_of(const Process& process);
    void hold_the_rest();
    void next();
    void run_the_rest();
    void release_all();
    bool all_held() const;

    const Step& step_;
    const Run& run_;
    Tasks& tasks_;
    bool free_ = false;      // "c": the rest runs without stepping
    bool showing_ = false;   // the front of the queue is shown, and an answer awaited
    std::size_t number_ = 0; // of the events shown
    ShownRun seen_;          // what the events found so far hold, queued or shown
    ShownRun shown_;         // what the events shown hold
    std::deque<StepEvent> queue_;
    std::map<pid_t, GoOn> kept_;  // tasks held at a stop, and how each goes on
    std::set<pid_t> interrupted_; // interrupted, their stop not yet seen
    std::string answer_;          // what has been typed of the answer's line
    pid_t reading_ = -1;          // let go alone to read the terminal, until its call returns
};

} // namespace fanout_trace
