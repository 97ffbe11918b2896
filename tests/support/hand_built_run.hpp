// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

#include "printed_parent.hpp"
#include "run.hpp"

namespace fanout_test {

// Makes a fanout_trace::Run by hand, one event at a time, so that a test of
// the reports can say in a few lines the run whose report it knows: the
// first process, each child made or fork failed in its pass, each write and
// exec, each end and adoption. Every process starts as the first one's
// program; a pid that the run has not made is a fault of the test, thrown.
// A pid names the process that has it last: a fork may make a child with
// the pid of one that has ended, which is then a process of its own.
class HandBuiltRun {
public:
    // The first process, made by the tracer and started at 0 us.
    HandBuiltRun(pid_t tracer, pid_t first, const std::string& program);

    // `parent`'s fork of `pass` made `child`, which starts at `at_us`.
    HandBuiltRun& fork(pid_t parent, int pass, pid_t child, fanout_trace::Micros at_us);
    // `parent`'s fork of `pass` made no process and returned `error`.
    HandBuiltRun& failed_fork(pid_t parent, int pass, int error, fanout_trace::Micros at_us);
    // All of `bytes` written on `fd`; the first `copied` of them were in
    // the process's stdout buffer when it was made (see `buffered`).
    HandBuiltRun& write(pid_t pid, int fd, const std::string& bytes, fanout_trace::Micros at_us,
                        std::size_t copied = 0);
    // `child`'s stdout buffer held `bytes` unwritten when it was made, a
    // copy of its parent's, as the tracer read it.
    HandBuiltRun& buffered(pid_t child, const std::string& bytes);
    // A write on `fd` that failed with `error` and wrote nothing.
    HandBuiltRun& failed_write(pid_t pid, int fd, int error, fanout_trace::Micros at_us);
    // `pid` ran `program` (a path) by an exec call at `at_us`, and was
    // running it at its end.
    HandBuiltRun& exec(pid_t pid, const std::string& program, fanout_trace::Micros at_us);
    // `pid`'s exec call of `path` failed with `error`.
    HandBuiltRun& failed_exec(pid_t pid, const std::string& path, int error, fanout_trace::Micros at_us);
    HandBuiltRun& exit(pid_t pid, int code, fanout_trace::Micros at_us);
    HandBuiltRun& killed(pid_t pid, int signal, fanout_trace::Micros at_us);
    // `pid`'s parent ended first, and `adopter` became its parent.
    HandBuiltRun& adopted(pid_t pid, pid_t adopter, fanout_trace::Micros at_us);
    // The ended `pid` was reaped by `reaper` (-1 for an adopter outside the
    // run, the tracer's pid for the first process), which received `status`
    // (as waitpid gives it).
    HandBuiltRun& reaped(pid_t pid, pid_t reaper, int status, fanout_trace::Micros at_us);
    // `pid` went on from a scheduling point of `kind` (`other`: it
    // started), after those added before; a getppid's says what it returned.
    HandBuiltRun& point(pid_t pid, fanout_trace::PointKind kind,
                        std::optional<fanout_trace::ParentSeen> seen = std::nullopt);
    // Where the call that made `child` was made; where the last failed fork
    // or the last write of `pid` was made.
    HandBuiltRun& made_at(pid_t child, const fanout_trace::CallSite& site);
    HandBuiltRun& failed_at(pid_t pid, const fanout_trace::CallSite& site);
    HandBuiltRun& written_at(pid_t pid, const fanout_trace::CallSite& site);
    // The text of a source line that a call site names, or why the lines of
    // its file are not shown.
    HandBuiltRun& source_line(const std::string& file, int line, const std::string& text);
    HandBuiltRun& source_not_shown(const std::string& file, const std::string& why);
    // The run was ended early, and why; its processes that had not ended
    // are left as they are.
    HandBuiltRun& ended_early(fanout_trace::Outcome outcome, const std::string& problem);

    const fanout_trace::Run& run() const { return run_; }

private:
    fanout_trace::Process& process(pid_t pid);
    void end(pid_t pid, int status, fanout_trace::Micros at_us);

    fanout_trace::Run run_;
    std::map<pid_t, fanout_trace::PrintedParent> printed_; // each process's, from its standard output
    std::map<pid_t, int> steps_;                           // the points each process has reached
};

} // namespace fanout_test
