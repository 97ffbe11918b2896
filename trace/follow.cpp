// SPDX-License-Identifier: MIT
#include "follow.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_setup.hpp"
#include "fd.hpp"
#include "proc.hpp"
#include "stop_filter.hpp"
#include "system_calls.hpp"
#include "time_left.hpp"

namespace fanout_trace {

namespace {

constexpr auto tracer_options = PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                                PTRACE_O_TRACEVFORKDONE | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                                PTRACE_O_TRACEEXIT | PTRACE_O_TRACESECCOMP;

// Killed processes are gone within moments; this only bounds a machine that
// has stopped scheduling.
constexpr auto teardown_bound = std::chrono::seconds(10);

void set_register(pid_t pid, std::size_t offset, long value)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the offset as an address
    ::ptrace(PTRACE_POKEUSER, pid, reinterpret_cast<void*>(offset), reinterpret_cast<void*>(value));
}

// The signals the tracer waits on, blocked while it runs so that none is
// lost between two waits, and read from a signalfd.
class Signals {
public:
    explicit Signals(const std::vector<int>& stops)
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        for (const int signal : stops) {
            sigaddset(&set, signal);
        }
        ::sigprocmask(SIG_BLOCK, &set, &previous_);
        fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    }
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;
    ~Signals()
    {
        fd_.reset();
        // A SIGCHLD still pending would be delivered once unblocked, to a
        // handler the caller may not expect; it has been seen already.
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        const timespec now{0, 0};
        while (::sigtimedwait(&child, nullptr, &now) == SIGCHLD) {
        }
        ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }

    const sigset_t& previous() const { return previous_; }
    int fd() const { return fd_.get(); }

    // Reads what has come; returns a stop signal among it, or 0.
    int take(const std::vector<int>& stops) const
    {
        int stop = 0;
        signalfd_siginfo info{};
        while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const auto signal = static_cast<int>(info.ssi_signo);
            if (std::find(stops.begin(), stops.end(), signal) != stops.end()) {
                stop = signal;
            }
        }
        return stop;
    }

private:
    sigset_t previous_{};
    UniqueFd fd_;
};

class Follower {
public:
    Follower(const Options& options, Run& run) : options_(options), run_(run) {}

    void follow_first(pid_t pid)
    {
        Task& task = tasks_[pid];
        task.process = pid;
        task.started = true;
        task.known = true;
        Process& first = run_.processes[pid];
        first.pid = pid;
        first.parent = run_.tracer;
        first.program = options_.path;
        run_.first = pid;
    }

    // Follows the run until no process of it is left, or it must end early.
    void follow(const Signals& signals, const std::optional<Clock::time_point>& deadline)
    {
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, __WALL | WNOHANG);
            if (pid > 0) {
                handle(pid, status);
                if (stop_) {
                    return;
                }
                continue;
            }
            if (pid < 0 && errno == ECHILD) {
                return;
            }
            if (pid < 0 && errno != EINTR) {
                end_early(Outcome::lost, std::string{"waitpid: "} + std::strerror(errno));
                return;
            }
            maybe_pause();
            pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {pausing() ? options_.pause.input : -1, POLLIN, 0}};
            const int ready = ::poll(fds, 2, milliseconds_until(deadline));
            if (ready == 0) {
                end_early(Outcome::bound_ran_out, "the run was not over when the bound ran out: " + summary());
                return;
            }
            if (const int stop = signals.take(options_.stop_signals); stop != 0) {
                run_.stop_signal = stop;
                end_early(Outcome::stopped_by_signal,
                          std::string{"stopped by SIG"} + ::sigabbrev_np(stop) +
                              ": the processes still running were killed, and those held at their exit let go");
                return;
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && line_read()) {
                release_all();
            }
        }
    }

    // Kills every process of the run, lets each one go from whatever stop
    // it is in so that it can die, and waits until none is left.
    void end_all(const Signals& signals)
    {
        for (const auto& [pid, process] : run_.processes) {
            if (!process.ended) {
                ::kill(pid, SIGKILL);
            }
        }
        // A child whose first stop has come but whose parent died before
        // the event that names it is known only as a task; and a task whose
        // stop has been seen stays in it until it is let go.
        for (const auto& [tid, task] : tasks_) {
            ::kill(tid, SIGKILL);
            ::ptrace(PTRACE_CONT, tid, nullptr, 0);
        }
        const auto deadline = Clock::now() + teardown_bound;
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, __WALL | WNOHANG);
            if (pid > 0) {
                if (WIFSTOPPED(status)) {
                    // A process born while the others were being killed,
                    // or one stopped at its exit: it too is to die now.
                    ::kill(pid, SIGKILL);
                    ::ptrace(PTRACE_CONT, pid, nullptr, 0);
                } else {
                    gone(pid, status);
                }
                continue;
            }
            if (pid < 0 && errno == EINTR) {
                continue;
            }
            if (pid < 0 || Clock::now() >= deadline) {
                return;
            }
            pollfd fd{signals.fd(), POLLIN, 0};
            ::poll(&fd, 1, milliseconds_until(deadline));
            signals.take({});
        }
    }

    bool stopped_early() const { return stop_; }

private:
    // A thread of a process: the process's leader, or another thread.
    struct Task {
        pid_t process = -1;
        bool started = false; // its first stop has come
        bool known = false;   // the event of the call that made it has come
        bool in_call = false; // it is in a call whose return is awaited
        CallKind kind = CallKind::other;
        std::uint64_t nr = 0;
        std::uint64_t args[6] = {};
        int pass = -1;        // of the fork call it is in
        bool failing = false; // the fork call it is in is made to fail
        bool forking = false; // in a fork call whose process is not yet reported
        bool waiting = false; // in a call that waits for a child to end
    };

    // What the tracer keeps of a process beyond what the report shows.
    struct Extra {
        int next_pass = 0;
        bool exec_done = false; // it runs the program, not the launcher
        bool held = false;
        bool vforked = false; // made by vfork, and its parent still waits for it
    };

    bool pausing() const { return options_.hold == Hold::all && paused_ && !released_; }

    Micros now_us() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
    }

    void end_early(Outcome outcome, std::string why)
    {
        if (!stop_) {
            stop_ = true;
            run_.outcome = outcome;
            run_.problem = std::move(why);
        }
    }

    void resume(pid_t tid, int signal = 0)
    {
        const Task& task = tasks_[tid];
        const bool syscall_stops = task.in_call || !filtered_;
        ::ptrace(syscall_stops ? PTRACE_SYSCALL : PTRACE_CONT, tid, nullptr, signal);
    }

    void handle(pid_t tid, int status)
    {
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            gone(tid, status);
            return;
        }
        if (!WIFSTOPPED(status)) {
            return;
        }
        Task& task = tasks_[tid];
        const int signal = WSTOPSIG(status);
        const int event = status >> 16;
        if (!task.started) {
            // A new task's first stop, which may come before the event of
            // the call that made it; it waits for that event.
            task.started = true;
            if (task.known) {
                resume(tid);
            }
            return;
        }
        if (signal == (SIGTRAP | 0x80) || event == PTRACE_EVENT_SECCOMP) {
            system_call(tid, task);
            if (!stop_) {
                resume(tid);
            }
        } else if (event == PTRACE_EVENT_STOP) {
            if (signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU) {
                // A group stop: it stays stopped, as it would untraced,
                // until a SIGCONT comes.
                ::ptrace(PTRACE_LISTEN, tid, nullptr, 0);
            } else {
                resume(tid);
            }
        } else if (signal == SIGTRAP && event != 0) {
            event_stop(tid, task, event);
        } else {
            // A signal on its way: it is delivered as it would be untraced.
            resume(tid, signal);
        }
    }

    Process* process_of(const Task& task)
    {
        const auto found = run_.processes.find(task.process);
        return found == run_.processes.end() ? nullptr : &found->second;
    }

    void system_call(pid_t tid, Task& task)
    {
        __ptrace_syscall_info call{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof call, &call) <= 0) {
            return;
        }
        if (call.op == PTRACE_SYSCALL_INFO_ENTRY || call.op == PTRACE_SYSCALL_INFO_SECCOMP) {
            // A seccomp stop carries its call as an entry does.
            entering(tid, task, call.entry.nr, call.entry.args);
        } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && task.in_call) {
            // A new process's return from fork has no entry of its own: its
            // parent made the call, so in_call is false for it.
            leaving(tid, task, call.exit.rval);
        }
    }

    void entering(pid_t tid, Task& task, std::uint64_t nr, const std::uint64_t (&args)[6])
    {
        task.in_call = false;
        task.failing = false;
        fork_over(task);
        Process* process = process_of(task);
        if (process == nullptr || !extras_[task.process].exec_done) {
            return;
        }
        Extra& extra = extras_[task.process];
        task.nr = nr;
        std::copy(std::begin(args), std::end(args), std::begin(task.args));
        task.kind = classify(tid, nr, task.args);
        switch (task.kind) {
        case CallKind::fork:
            // The forks under way count too: many processes may be inside
            // fork at once, each of them checked before any child exists.
            if (options_.max_processes > 0 &&
                run_.processes.size() - run_.end_order.size() + forks_under_way_ >= options_.max_processes) {
                end_early(Outcome::too_many_processes,
                          "the run was about to have more than " + std::to_string(options_.max_processes) +
                              (options_.max_processes == 1 ? " process" : " processes") + " at once");
                return;
            }
            task.pass = extra.next_pass++;
            ++process->fork_calls;
            if (options_.fail && options_.fail(*process, task.pass)) {
                // No such system call: the kernel skips it, and its result
                // is set on the way out.
                set_register(tid, offsetof(user_regs_struct, orig_rax), -1);
                task.failing = true;
            } else {
                task.forking = true;
                ++forks_under_way_;
            }
            task.in_call = true;
            break;
        case CallKind::write:
            task.in_call = true;
            break;
        case CallKind::stdin_use:
            if (options_.watch_stdin) {
                process->stdin_calls.push_back(call_name(nr));
            }
            break;
        case CallKind::open:
            if (options_.watch_opens) {
                process->opened.push_back(opened_path(tid, nr, task.args));
            }
            break;
        case CallKind::wait:
            task.waiting = blocks_in_wait(*process, nr, task.args);
            task.in_call = true;
            break;
        case CallKind::thread:
        case CallKind::other:
            break;
        }
    }

    void leaving(pid_t tid, Task& task, std::int64_t result)
    {
        task.in_call = false;
        task.waiting = false;
        fork_over(task);
        Process* process = process_of(task);
        if (process == nullptr) {
            return;
        }
        if (will_restart(result)) {
            // Interrupted by a signal: the kernel runs the call again, and
            // the next entry is this same call, not a new one.
            if (task.kind == CallKind::fork) {
                extras_[task.process].next_pass = task.pass;
                --process->fork_calls;
            }
            return;
        }
        if (task.kind == CallKind::fork && task.failing) {
            set_register(tid, offsetof(user_regs_struct, rax), -options_.fail_errno);
            process->failed_forks.push_back(FailedFork{task.pass, options_.fail_errno, now_us()});
        } else if (task.kind == CallKind::fork && result < 0) {
            process->failed_forks.push_back(FailedFork{task.pass, static_cast<int>(-result), now_us()});
        } else if (task.kind == CallKind::write) {
            process->writes.push_back(Write{static_cast<int>(task.args[0]), result,
                                            written_bytes(tid, task.nr, task.args, result), now_us()});
        }
    }

    void event_stop(pid_t tid, Task& task, int event)
    {
        switch (event) {
        case PTRACE_EVENT_FORK:
        case PTRACE_EVENT_VFORK:
        case PTRACE_EVENT_CLONE: {
            unsigned long child = 0;
            ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child);
            if (task.kind == CallKind::thread) {
                new_thread(task.process, static_cast<pid_t>(child));
            } else {
                made(task, static_cast<pid_t>(child), event == PTRACE_EVENT_VFORK);
            }
            break;
        }
        case PTRACE_EVENT_VFORK_DONE:
            for (const pid_t child : run_.processes[task.process].children) {
                extras_[child].vforked = false;
            }
            break;
        case PTRACE_EVENT_EXEC:
            exec_done(tid, task);
            break;
        case PTRACE_EVENT_EXIT:
            if (tid == task.process && must_hold(task.process)) {
                extras_[task.process].held = true;
                return;
            }
            break;
        default:
            break;
        }
        resume(tid);
    }

    void exec_done(pid_t tid, Task& task)
    {
        unsigned long former = 0;
        ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former);
        if (static_cast<pid_t>(former) != tid) {
            // Another thread called exec: it has become the leader, and
            // every other thread is gone.
            tasks_.erase(static_cast<pid_t>(former));
        }
        Extra& extra = extras_[task.process];
        Process& process = run_.processes[task.process];
        process.program = executable_of(tid);
        if (task.process == run_.first && !extra.exec_done) {
            start_ = Clock::now();
            // The filter is the launcher's last step before exec: where the
            // program has one filter more than the tracer, it is there.
            filtered_ = seccomp_filters_of(std::to_string(tid)) > seccomp_filters_of("self");
        }
        extra.exec_done = true;
    }

    void new_thread(pid_t process, pid_t tid)
    {
        Task& thread = tasks_[tid];
        thread.process = process;
        thread.known = true;
        if (thread.started) {
            resume(tid);
        }
    }

    // Whether a wait call about to run will block: it does not ask WNOHANG,
    // and the process has a child that has not ended (held children never
    // do, until they are let go).
    bool blocks_in_wait(const Process& process, std::uint64_t nr, const std::uint64_t (&args)[6])
    {
        const std::uint64_t flags = nr == SYS_waitid ? args[3] : args[2];
        return (flags & WNOHANG) == 0 && std::any_of(process.children.begin(), process.children.end(),
                                                     [this](pid_t child) { return !run_.processes[child].ended; });
    }

    // The fork of `task` has made its process, or has failed.
    void fork_over(Task& task)
    {
        if (task.forking) {
            task.forking = false;
            --forks_under_way_;
        }
    }

    void made(Task& caller, pid_t child_pid, bool vfork)
    {
        fork_over(caller);
        ++run_.fork_events;
        Process& parent = run_.processes[caller.process];
        parent.children.push_back(child_pid);
        Process& child = run_.processes[child_pid];
        child.pid = child_pid;
        child.parent = parent.pid;
        child.pass = caller.pass;
        child.lineage = parent.lineage | (caller.pass >= 0 && caller.pass < 32 ? 1U << caller.pass : 0U);
        child.program = parent.program;
        child.started_us = now_us();
        Extra& extra = extras_[child_pid];
        extra.next_pass = caller.pass + 1;
        extra.exec_done = extras_[caller.process].exec_done;
        extra.vforked = vfork;

        Task& task = tasks_[child_pid];
        task.process = child_pid;
        task.known = true;
        if (task.started) {
            resume(child_pid);
        }
    }

    // A task has ended: a thread, or a whole process with its leader.
    void gone(pid_t tid, int status)
    {
        const auto found = tasks_.find(tid);
        const pid_t process_pid = found == tasks_.end() ? tid : found->second.process;
        if (found != tasks_.end()) {
            fork_over(found->second);
            tasks_.erase(found);
        }
        const auto process = run_.processes.find(process_pid);
        // A process that is not this tracer's child is reported twice: once
        // to its tracer when it ends, once more when its zombie comes here to
        // be reaped, where this tracer adopts orphans. The first report
        // counts; a thread's end is not the process's.
        if (process == run_.processes.end() || process->second.ended || tid != process_pid) {
            return;
        }
        Process& ended = process->second;
        ended.ended = true;
        ended.status = status;
        ended.ended_us = now_us();
        run_.end_order.push_back(ended.pid);
        for (const pid_t child : ended.children) {
            Process& orphan = run_.processes[child];
            if (!orphan.ended) {
                const auto stat = proc_stat(child);
                if (stat && stat->parent > 0) {
                    orphan.adopted_by = stat->parent;
                    orphan.adopted_at_us = ended.ended_us;
                }
            }
        }
        release_those_free_to_go(ended);
    }

    bool must_hold(pid_t pid)
    {
        const Process& process = run_.processes[pid];
        if (extras_[pid].vforked) {
            // Its parent is stopped until it is gone: holding it would hold
            // both for ever.
            return false;
        }
        switch (options_.hold) {
        case Hold::nothing:
            return false;
        case Hold::parents:
            return std::any_of(process.children.begin(), process.children.end(),
                               [this](pid_t child) { return !run_.processes[child].ended; });
        case Hold::children:
            return pid != run_.first && !run_.processes[run_.first].ended;
        case Hold::all:
            return !released_;
        }
        return false;
    }

    void release(pid_t pid)
    {
        Extra& extra = extras_[pid];
        if (extra.held) {
            extra.held = false;
            resume(pid);
        }
    }

    void release_those_free_to_go(const Process& ended)
    {
        if (options_.hold == Hold::parents) {
            const auto parent = run_.processes.find(ended.parent);
            if (parent != run_.processes.end() && extras_[parent->first].held && !must_hold(parent->first)) {
                release(parent->first);
            }
        }
        if (options_.hold == Hold::children && ended.pid == run_.first) {
            release_all();
        }
    }

    void release_all()
    {
        released_ = true;
        for (const auto& [pid, process] : run_.processes) {
            release(pid);
        }
    }

    // Under Hold::all: once every process that is still there is held, or
    // waits for a child (a parent that waits could never reach its exit
    // while its children are held), prompt once and wait for the line that
    // lets them go.
    void maybe_pause()
    {
        if (options_.hold != Hold::all || paused_ || released_) {
            return;
        }
        std::size_t held = 0;
        std::vector<pid_t> waiting;
        for (const auto& [pid, process] : run_.processes) {
            if (process.ended) {
                continue;
            }
            const auto leader = tasks_.find(pid);
            if (extras_[pid].held) {
                ++held;
            } else if (leader != tasks_.end() && leader->second.waiting) {
                waiting.push_back(pid);
            } else {
                return;
            }
        }
        if (held == 0) {
            return;
        }
        paused_ = true;
        if (options_.pause.prompt) {
            options_.pause.prompt(run_, waiting);
        }
        if (options_.pause.input < 0) {
            release_all();
        }
    }

    // Reads what has been typed; true once a whole line (or the end) is in.
    bool line_read() const
    {
        char buffer[256];
        const ssize_t n = ::read(options_.pause.input, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return false;
        }
        return n <= 0 || std::find(buffer, buffer + n, '\n') != buffer + n;
    }

    std::string summary() const
    {
        std::size_t ended = 0;
        std::size_t held = 0;
        for (const auto& [pid, process] : run_.processes) {
            ended += process.ended ? 1 : 0;
            const auto extra = extras_.find(pid);
            held += extra != extras_.end() && extra->second.held ? 1 : 0;
        }
        return std::to_string(run_.processes.size()) + " processes seen, " + std::to_string(ended) + " ended, " +
               std::to_string(held) + " held at their exit";
    }

    const Options& options_;
    Run& run_;
    std::map<pid_t, Task> tasks_;
    std::map<pid_t, Extra> extras_;
    Clock::time_point start_ = Clock::now();
    bool filtered_ = true; // it stops only at the calls of the filter
    bool stop_ = false;
    bool paused_ = false;
    bool released_ = false;
    std::size_t forks_under_way_ = 0;
};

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

[[noreturn]] void run_child(const Options& options, Launch& launch, const sigset_t& mask)
{
    int error = 0;
    if (options.own_process_group && ::setpgid(0, 0) != 0) {
        error = errno;
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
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
    if (options.watch_stdin) {
        add(stdin_calls());
    }
    if (options.watch_opens) {
        add(open_calls());
    }
    if (options.hold == Hold::all) {
        add(wait_calls());
    }
    return calls;
}

} // namespace

Run trace(const Options& options)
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
    const Signals signals{options.stop_signals};

    const pid_t pid = ::fork();
    if (pid < 0) {
        run.outcome = Outcome::cannot_start;
        run.start_error = errno;
        run.problem = std::string{"fork: "} + std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        run_child(options, launch, signals.previous());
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
    if (follower.stopped_early()) {
        follower.end_all(signals);
    }

    int error = 0;
    if (::read(launch.report.read.get(), &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
        run.outcome = Outcome::cannot_start;
        run.start_error = error;
        run.problem = "cannot run " + options.path + ": " + std::strerror(error);
        run.processes.clear();
        run.end_order.clear();
    }
    return run;
}

} // namespace fanout_trace
