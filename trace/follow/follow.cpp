// SPDX-License-Identifier: MIT
// The entry of a run: starts the program under ptrace and hands it to the
// event loop.
#include "follow.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "calls_against_the_tracer.hpp"
#include "child_setup.hpp"
#include "event_loop.hpp"
#include "fd.hpp"
#include "signal_inbox.hpp"
#include "stop_filter.hpp"
#include "system_calls.hpp"
#include "time_left.hpp"

namespace fanout_trace {

namespace {

constexpr auto tracer_options = PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                                PTRACE_O_TRACEVFORKDONE | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                                PTRACE_O_TRACEEXIT | PTRACE_O_TRACESECCOMP;

// Everything the child needs, made before fork: after it, the child makes
// only system calls.
struct Launch {
    std::vector<std::string> argv_strings;
    std::vector<std::string> env_strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
    StopFilter filter;
    Pipe go;     // one byte once the child is traced
    Pipe report; // the errno of a failed exec
};

[[noreturn]] void run_child(const Options& options, Launch& launch, const SignalInbox& signals)
{
    int error = 0;
    if (options.own_process_group && ::setpgid(0, 0) != 0) {
        error = errno;
    }
    if (signals.child_signal_ignored()) {
        // The program gets the dispositions that fanout-trace was given.
        ::signal(SIGCHLD, SIG_IGN);
    }
    ::sigprocmask(SIG_SETMASK, &signals.previous(), nullptr);
    if (error == 0) {
        error = install_streams(options.streams);
    }
    char go = 0;
    if (error == 0 && ::read(launch.go.read.get(), &go, 1) != 1) {
        // The tracer gave up on it.
        ::_exit(127);
    }
    if (error == 0) {
        launch.filter.install();
        ::execve(options.path.c_str(), launch.argv.data(), launch.envp.data());
        error = errno;
    }
    [[maybe_unused]] const ssize_t written = ::write(launch.report.write.get(), &error, sizeof error);
    ::_exit(127);
}

std::vector<int> watched_calls(const Options& options)
{
    std::vector<int> calls = fork_calls();
    const auto add = [&calls](const std::vector<int>& more) { calls.insert(calls.end(), more.begin(), more.end()); };
    add(write_calls());
    add(unseen_output_calls());
    // A program may try to stop its tracer, or to take its calls from it.
    add(calls_against_the_tracer());
    // Under --step a read of the terminal is an event of its own.
    if (options.watch_stdin || options.step.on) {
        add(stdin_calls());
    }
    if (options.watch_opens) {
        add(open_calls());
    }
    // Every reap is recorded, and under --pause a parent asleep in its
    // wait is told from one that runs.
    add(wait_calls());
    // Every exec is recorded, and one that fails shows only at its return.
    // Besides, a thread's exec ends the process's leader: that exit stop is
    // the exec's, not the process's end, and must not be held.
    add(exec_calls());
    if (options.order || options.record_schedule) {
        // Each is a point where the order may pass to another process. A
        // record counts the same points, so that its counts are a replay's.
        calls.push_back(SYS_getppid);
    }
    return calls;
}

} // namespace

Run trace(const Options& options)
{
    const SignalInbox signals{options.stop_signals};
    return trace(options, signals);
}

Run trace(const Options& options, const SignalInbox& signals)
{
    Run run;
    run.program = options.path;
    run.tracer = ::getpid();

    Launch launch{
        options.argv, environment_with(options.env_overrides), {}, {}, StopFilter{watched_calls(options)}, {}, {}};
    launch.argv = pointers_to(launch.argv_strings);
    launch.envp = pointers_to(launch.env_strings);
    auto go_pipe = open_pipe();
    auto report_pipe = open_pipe();
    if (!go_pipe || !report_pipe) {
        run.outcome = Outcome::cannot_start;
        run.start_error = errno;
        run.problem = std::string{"pipe: "} + std::strerror(errno);
        return run;
    }
    launch.go = std::move(*go_pipe);
    launch.report = std::move(*report_pipe);

    const pid_t pid = ::fork();
    if (pid < 0) {
        run.outcome = Outcome::cannot_start;
        run.start_error = errno;
        run.problem = std::string{"fork: "} + std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        run_child(options, launch, signals);
    }
    launch.go.read.reset();
    launch.report.write.reset();
    if (options.own_process_group) {
        // Here too, so that the group exists whatever the order in which
        // parent and child run.
        ::setpgid(pid, pid);
    }

    Follower follower{options, run};
    follower.follow_first(pid);
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, tracer_options) != 0) {
        run.outcome = Outcome::cannot_start;
        run.start_error = errno;
        run.problem = "cannot trace " + options.path + ": " + ptrace_refusal(errno);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        run.processes.clear();
        return run;
    }
    const char go = 1;
    if (::write(launch.go.write.get(), &go, 1) != 1) {
        run.outcome = Outcome::lost;
        run.problem = std::string{"starting the program: "} + std::strerror(errno);
        follower.end_all(signals);
        return run;
    }
    launch.go.write.reset();

    std::optional<Clock::time_point> deadline;
    if (options.bound) {
        deadline = Clock::now() + *options.bound;
    }
    follower.follow(signals, deadline);
    if (follower.ended_early()) {
        follower.end_all(signals);
    }

    int error = 0;
    if (::read(launch.report.read.get(), &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
        run.outcome = Outcome::cannot_run;
        run.start_error = error;
        run.problem = "cannot run " + options.path + ": " + std::strerror(error);
        run.processes.clear();
        run.end_order.clear();
    }
    return run;
}

} // namespace fanout_trace
