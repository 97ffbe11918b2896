// SPDX-License-Identifier: MIT
#include "tracer.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launch.hpp"
#include "program_run.hpp"
#include "reap.hpp"

namespace fanout_test {

namespace {

// Waits for `pid`'s next change of state, within the bound.
bool wait_for(pid_t pid, int& status, const Deadline& deadline)
{
    const ChildSignals signals;
    for (;;) {
        // With WNOHANG, waitpid returns 0 while the child has not changed state, and the loop then
        // sleeps in signals.wait. A negative result, such as ECHILD, ends the loop at once, so
        // false means either a failed wait or a deadline that ran out.
        const pid_t got = ::waitpid(pid, &status, __WALL | WNOHANG);
        if (got == pid) {
            return true;
        }
        if (got < 0 || !signals.wait(deadline)) {
            return false;
        }
    }
}

} // namespace

// Finds out by trying: a forked child asks to be traced and hands the answer back as its exit
// status, 0 for success or the errno of the refusal. If ptrace fails with EPERM, which is 1 on
// Linux, the child exits with 1 and that number goes to ptrace_refusal.
std::string ptrace_unavailable_reason()
{
    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::string{"fork: "} + std::strerror(errno);
    }
    // The child leaves by _exit, so it neither runs the test program's exit handlers nor flushes
    // stdio buffers copied from the parent.
    if (pid == 0) {
        ::_exit(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : errno);
    }
    int status = 0;
    // On failure the child is killed and then waited for without WNOHANG, so that no zombie is
    // left to be reaped by a later test.
    if (!wait_for(pid, status, Deadline::in(run_bound))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return "a child that only calls ptrace(PTRACE_TRACEME) did not end";
    }
    if (exited_with_status_zero(status)) {
        return {};
    }
    // A child ended by a signal has no exit status to carry an errno, so EPERM stands for it.
    return "this system refuses ptrace: " +
           fanout_trace::ptrace_refusal(WIFEXITED(status) ? WEXITSTATUS(status) : EPERM);
}

// The path is also argv[0]; trace_fanout appends the program's arguments after it.
fanout_trace::Options tracer_options(const std::string& path, const StandardStreams& streams)
{
    fanout_trace::Options options;
    options.path = path;
    options.argv = {path};
    options.env_overrides = {no_leak_check};
    options.streams[0] = streams.in;
    options.streams[1] = streams.out;
    options.streams[2] = streams.err;
    options.own_process_group = true;
    options.bound = run_bound;
    return options;
}

Trace trace_fanout(Stdout kind, const TraceOptions& options)
{
    // Orphans come back here, as they would to a shell's subreaper, so that
    // the tracer reaps every process of the run.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    RunStreams streams{kind, options.input};
    fanout_trace::Options trace_options =
        tracer_options(options.program.empty() ? program_path() : options.program, streams.for_program());
    trace_options.argv.insert(trace_options.argv.end(), options.args.begin(), options.args.end());
    trace_options.hold = options.hold;
    // The wrapper is set only where the test gave a predicate, so an empty one is never called. It
    // holds its own copy and passes on just the caller's lineage, which is how tests name a
    // process.
    if (options.fail_fork) {
        trace_options.fail = [fails = options.fail_fork](const fanout_trace::Process& caller, int pass) {
            return fails(caller.lineage, pass);
        };
    }
    trace_options.fail_errno = options.fail_errno;
    trace_options.watch_stdin = true;
    trace_options.watch_opens = true;
    trace_options.bound = options.bound;
    trace_options.order = options.order;
    trace_options.lines = options.lines;

    Trace trace;
    trace.run = fanout_trace::trace(trace_options);
    // Our copies of the program's ends must go before the drain: a pipe gives end of file only
    // once every write end is closed.
    streams.close_program_ends();

    trace.problem = trace.run.problem;
    // The tracer's own reason takes precedence; the general one is used only where it gave none.
    // An output left open is added to either.
    if (trace.problem.empty() && trace.run.outcome != fanout_trace::Outcome::ended) {
        trace.problem = "the run did not end by itself";
    }
    if (!streams.drain(Deadline::in(run_bound))) {
        trace.problem += " standard output or standard error still open after the run";
    }
    trace.err = streams.err();
    trace.out = streams.out();
    return trace;
}

// Takes the pid from each process, not from the map's key; a pid that occurs twice is in the set
// once.
std::set<pid_t> traced_pids(const Trace& trace)
{
    std::set<pid_t> pids;
    for (const auto& [key, process] : trace.run.processes) {
        pids.insert(process.pid);
    }
    return pids;
}

} // namespace fanout_test
