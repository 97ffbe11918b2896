// SPDX-License-Identifier: MIT
// The record of a run: everything that goes into its Run, as it happens,
// on the clock that starts at the program's exec.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "printed_parent.hpp"
#include "process_lookup.hpp"
#include "run.hpp"

namespace fanout_trace {

class Recorder {
public:
    using Clock = std::chrono::steady_clock;

    // Keeps at most `max_write_bytes` of each write (0 keeps all), and asks
    // `lookup` what it needs to know of a process at the moment it records.
    Recorder(Run& run, std::size_t max_write_bytes, const ProcessLookup& lookup = proc_lookup())
        : run_(run), max_write_bytes_(max_write_bytes), lookup_(lookup)
    {
    }

    // What is recorded from here on happened at `when`, on the clock of
    // steady_clock (the kernel's monotonic clock), rather than now: for a
    // follower that is told of each event after it happened.
    void at(Clock::time_point when) { told_ = when; }

    const Run& run() const { return run_; }
    Process* find(pid_t pid);
    const Process* find(pid_t pid) const;

    void first_process(pid_t pid, const std::string& program);

    // The process has exec'd `path` (as its call named it); the first exec
    // of the first process, the launcher's, starts the clock and says so.
    bool exec_done(pid_t pid, std::string path);
    // Its exec call of `path` failed with `error`: it runs what it ran.
    void exec_failed(pid_t pid, std::string path, int error);
    // It runs the traced program, not the launcher that starts it.
    bool runs_the_program(pid_t pid) const;

    // The pass of the fork call that a process starts now, counted as a
    // call; undone where the kernel restarts the call.
    int start_fork_call(pid_t pid);
    void restart_fork_call(pid_t pid, int pass);

    // `sibling`: made with CLONE_PARENT, a child of its maker's parent.
    // `site`: where in the program the call was made, where it was looked for.
    // `buffered`: what the child's stdout buffer held unwritten, a copy of
    // its maker's, where the tracer could read it.
    void fork_made(pid_t maker, pid_t child, int pass, bool sibling, std::optional<CallSite> site = std::nullopt,
                   std::optional<std::string> buffered = std::nullopt);
    void fork_failed(pid_t caller, int pass, int error, std::optional<CallSite> site = std::nullopt);
    // A write call of `pid` on `fd` returned `result`. `read` hands the
    // bytes it wrote to the function it is given, in order and in pieces,
    // and returns how many it could not read: each piece is counted and
    // looked at as it comes, and kept only as far as the bound allows.
    using ReadWritten = std::function<std::size_t(const std::function<void(std::string_view)>&)>;
    void wrote(pid_t pid, int fd, std::int64_t result, const ReadWritten& read,
               std::optional<CallSite> site = std::nullopt);
    // The text of a line of a source file that a call site names; or why
    // the lines of that file are not shown.
    void source_line(const std::string& file, int line, const std::string& text);
    void source_not_shown(const std::string& file, const std::string& why);
    void read_stdin(pid_t pid, std::string call);
    // Something the run did that the tracer could not follow, said once.
    void note(std::string text);
    // A getppid of `pid` returned `result`.
    void asked_parent(pid_t pid, pid_t result);
    void opened(pid_t pid, std::string path);
    // `pid` signalled another process, by the call in words.
    void signalled(pid_t pid, std::string call);

    // A process is at its exit stop, alive: where its parent is no longer
    // the process that made it, that one ended first and it was adopted.
    void at_exit(pid_t pid);

    // A process has ended: true the first time only, since one that is
    // not this tracer's child is reported again when its zombie is reaped
    // here. Its children still alive have been adopted, and those that
    // were zombies go to their adopter, which reaps them.
    bool ended(pid_t pid, int status);
    void adopted(pid_t orphan, pid_t adopter, Micros at_us);

    // A wait call of the process `reaper` (a key) has reaped the ended
    // process `child_pid`, and received `status`; where it gave no place
    // for the status, the one the tracer saw is taken.
    void reaped(pid_t reaper, pid_t child_pid, std::optional<int> status);
    // A wait call of `reaper` may have reaped a child without saying which
    // (waitid with no siginfo), or `surely` has (it did not ask WNOHANG): the
    // one of its zombies that is gone now.
    void reaped_unnamed(pid_t reaper, bool surely);

    // Processes seen that have not yet ended.
    std::size_t alive() const { return run_.processes.size() - run_.end_order.size(); }

    Micros now_us() const;

private:
    Clock::time_point now() const { return told_.value_or(Clock::now()); }
    // The pid of the process that would reap it now: its adopter, the
    // parent it was born a child of, or its maker.
    pid_t reaper_pid(const Process& process) const;
    // Gone once the tracer has collected its end: no zombie was left for
    // its parent, and the kernel has reaped it.
    bool gone(pid_t pid) const;
    // It has not ended: neither a zombie nor gone.
    bool lives(pid_t pid) const;
    // It is a zombie whose reaper is not a live process of the run: the
    // adopter outside reaps it, at `at_us` as far as the tracer can tell.
    void reaped_outside_if_handed_over(pid_t key, Micros at_us);
    void hand_over_zombies_of(pid_t pid, const Process& process);
    void drop_zombie(pid_t key);

    // What the tracer keeps of a process beyond what the report shows.
    struct Progress {
        int next_pass = 0;
        bool runs_the_program = false;
        PrintedParent printed_parent; // from its standard output
        // Of the bytes its stdout buffer held when it was made, those not
        // yet seen written: its first writes on standard output begin with
        // them, where they are a flush of that buffer.
        std::string copy_to_come;
    };

    Run& run_;
    std::size_t max_write_bytes_;
    const ProcessLookup& lookup_;
    std::optional<Clock::time_point> told_;
    std::map<pid_t, Progress> progress_;
    // The keys of the processes that have ended and are not yet reaped, and
    // of those among them whose reaper is not their maker (an adopter, or
    // the parent it was born a child of).
    std::set<pid_t> zombies_;
    std::set<pid_t> zombies_elsewhere_;
    Clock::time_point start_ = Clock::now();
};

} // namespace fanout_trace
