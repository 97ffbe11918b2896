// SPDX-License-Identifier: MIT
// The loader of --observe: the kernel side loaded from its skeleton, the
// program started and put in the kernel side's table before its exec, and
// the ring buffer read until the last process of the run has ended.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "child_setup.hpp"
#include "describe.hpp"
#include "fd.hpp"
#include "observe.hpp"
#include "observe.skel.h"
#include "observed_run.hpp"
#include "signal_inbox.hpp"
#include "time_left.hpp"

namespace fanout_trace {

namespace {

// Killed processes are gone within moments; this only bounds a machine that
// has stopped scheduling, between one end and the next.
constexpr auto teardown_bound = std::chrono::seconds(10);

// How often to look at the kernel side's counts where no record comes: a
// record that the full ring could not take wakes nobody.
constexpr int look_again_ms = 100;

// What libbpf said last, for the message of a refusal.
std::string& libbpf_said()
{
    static std::string said;
    return said;
}

int keep_libbpf_warning(libbpf_print_level level, const char* format, va_list args)
{
    if (level == LIBBPF_DEBUG) {
        return 0;
    }
    char line[512];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    std::string text{line, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1) : 0};
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (!text.empty()) {
        libbpf_said() = text;
    }
    return 0;
}

struct SkeletonDeleter {
    void operator()(observe_bpf* skeleton) const { observe_bpf__destroy(skeleton); }
};
struct RingDeleter {
    void operator()(ring_buffer* ring) const { ring_buffer__free(ring); }
};

// The entries of the kernel side's table, as it reads them.
struct Tracked {
    __u32 tgid;
    __u32 pad;
};

// Everything the child needs, made before fork: after it, the child makes
// only system calls.
struct Launch {
    std::vector<std::string> argv_strings;
    std::vector<std::string> env_strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
    Pipe go;     // one byte once the kernel side follows it
    Pipe report; // the errno of a failed exec
};

[[noreturn]] void run_child(const ObserveOptions& options, Launch& launch, const SignalInbox& signals)
{
    int error = 0;
    if (options.own_process_group && ::setpgid(0, 0) != 0) {
        error = errno;
    }
    if (signals.child_signal_ignored()) {
        ::signal(SIGCHLD, SIG_IGN);
    }
    ::sigprocmask(SIG_SETMASK, &signals.previous(), nullptr);
    if (error == 0) {
        error = install_streams(options.streams);
    }
    char go = 0;
    if (error == 0 && ::read(launch.go.read.get(), &go, 1) != 1) {
        ::_exit(127);
    }
    if (error == 0) {
        ::execve(options.path.c_str(), launch.argv.data(), launch.envp.data());
        error = errno;
    }
    [[maybe_unused]] const ssize_t written = ::write(launch.report.write.get(), &error, sizeof error);
    ::_exit(127);
}

// The table of the kernel side holds every thread of the run: room for as
// many as the process limit allows, with threads beside them.
std::uint32_t table_size(std::size_t max_processes)
{
    constexpr std::size_t least = 4096;
    constexpr std::size_t most = std::size_t{1} << 20;
    const std::size_t wanted = max_processes == 0 ? most : std::max(least, max_processes * 4);
    return static_cast<std::uint32_t>(std::min(wanted, most));
}

class Watcher {
public:
    Watcher(const ObserveOptions& options, Run& run)
        : options_(options), run_(run), observed_(run, options.max_write_bytes)
    {
    }

    // Loads and attaches the kernel side; false, with the run saying why,
    // where the kernel refuses it.
    bool load()
    {
        libbpf_set_print(keep_libbpf_warning);
        skeleton_.reset(observe_bpf__open());
        if (!skeleton_) {
            return refused("opening its eBPF object", errno);
        }
        if (bpf_map__set_max_entries(skeleton_->maps.tracked, table_size(options_.max_processes)) != 0) {
            return refused("sizing its table of processes", errno);
        }
        if (observe_bpf__load(skeleton_.get()) != 0) {
            return refused("loading its eBPF programs", errno);
        }
        if (observe_bpf__attach(skeleton_.get()) != 0) {
            return refused("attaching its eBPF programs to the kernel's tracepoints", errno);
        }
        ring_.reset(ring_buffer__new(bpf_map__fd(skeleton_->maps.events), &Watcher::on_record, this, nullptr));
        if (!ring_) {
            return refused("opening its ring buffer", errno);
        }
        return true;
    }

    // Puts the first process in the kernel side's table, before it execs.
    bool follow_first(pid_t pid)
    {
        first_ = pid;
        const auto key = static_cast<__u32>(pid);
        const Tracked entry{key, 0};
        if (bpf_map__update_elem(skeleton_->maps.tracked, &key, sizeof key, &entry, sizeof entry, BPF_ANY) != 0) {
            return false;
        }
        skeleton_->bss->live = 1;
        skeleton_->bss->most_alive = static_cast<std::int64_t>(options_.max_processes);
        observed_.first_process(pid, options_.path);
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        return true;
    }

    void follow(const SignalInbox& signals, const std::optional<Clock::time_point>& deadline)
    {
        for (;;) {
            if (deadline && Clock::now() >= *deadline) {
                end_early(Outcome::bound_ran_out, "the time limit ran out before the run was over: " + summary());
                return;
            }
            int wait_ms = milliseconds_until(deadline);
            wait_ms = wait_ms < 0 ? look_again_ms : std::min(wait_ms, look_again_ms);
            pollfd fds[3] = {
                {ring_buffer__epoll_fd(ring_.get()), POLLIN, 0}, {signals.fd(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
            ::poll(fds, 3, wait_ms);
            consume();
            reap_first();
            if (const int stop = signals.take(); stop != 0) {
                run_.stop_signal = stop;
                end_early(Outcome::stopped_by_signal, std::string{"stopped by SIG"} + ::sigabbrev_np(stop) +
                                                          ": the processes still running were killed");
                return;
            }
            const std::size_t alive = observed_.recorder().alive();
            if (options_.max_processes > 0 && alive > options_.max_processes) {
                run_.live_at_limit = alive;
                end_early(Outcome::too_many_processes, "the run had more than " +
                                                           counted(options_.max_processes, "process", "processes") +
                                                           " at once (" + std::to_string(alive) +
                                                           " were alive after a fork that --observe cannot refuse)");
                return;
            }
            if (over()) {
                return;
            }
        }
    }

    // Kills every process of the run, again as more are seen, until none
    // is left or none has ended for a while.
    void end_all(const SignalInbox& signals)
    {
        auto deadline = Clock::now() + teardown_bound;
        std::int64_t last = live();
        while (last > 0 && Clock::now() < deadline) {
            kill_tracked();
            pollfd fds[2] = {{ring_buffer__epoll_fd(ring_.get()), POLLIN, 0}, {first_pidfd(), POLLIN, 0}};
            ::poll(fds, 2, 10);
            consume();
            reap_first();
            signals.take();
            if (const std::int64_t now_live = live(); now_live < last) {
                last = now_live;
                deadline = Clock::now() + teardown_bound;
            }
        }
        consume();
    }

    // The first process is this process's child: it is reaped here, as
    // soon as it has ended, whatever its descendants do.
    void reap_first()
    {
        if (first_reaped_ || first_ < 0) {
            return;
        }
        int status = 0;
        const pid_t got = ::waitpid(first_, &status, WNOHANG);
        if (got == first_ || (got < 0 && errno == ECHILD)) {
            first_reaped_ = true;
        }
    }

    bool ended_early() const { return ended_early_; }

    void finish()
    {
        if (!first_reaped_ && first_ > 0) {
            // Killed by now where the run ended early.
            ::waitpid(first_, nullptr, 0);
            first_reaped_ = true;
        }
        consume();
        observed_.finish(skeleton_->bss->lost);
    }

private:
    static int on_record(void* watcher, void* data, size_t size)
    {
        static_cast<Watcher*>(watcher)->observed_.take(data, size);
        return 0;
    }

    void consume() { ring_buffer__consume(ring_.get()); }

    // The pidfd to wait on for the first process's end; none once it is
    // reaped, when it would be ready for ever.
    int first_pidfd() const { return first_reaped_ ? -1 : pidfd_.get(); }

    std::int64_t live() const { return __atomic_load_n(&skeleton_->bss->live, __ATOMIC_RELAXED); }

    // No process of the run is left, and every end is read: an end is
    // counted a moment before its record is in the ring, so the reader
    // waits for those it has not read, unless facts were lost and they may
    // never come.
    bool over()
    {
        if (live() > 0) {
            return false;
        }
        consume();
        return observed_.recorder().alive() == 0 || __atomic_load_n(&skeleton_->bss->lost, __ATOMIC_RELAXED) > 0;
    }

    bool refused(const std::string& doing, int error)
    {
        run_.outcome = Outcome::cannot_start;
        run_.start_error = error;
        run_.problem = "--observe: the kernel refused it, " + doing + " (" + std::strerror(error) +
                       (libbpf_said().empty() ? std::string{} : "; libbpf: " + libbpf_said()) +
                       "); leave out --observe to trace with ptrace";
        return false;
    }

    void end_early(Outcome outcome, std::string why)
    {
        if (!ended_early_) {
            ended_early_ = true;
            run_.outcome = outcome;
            run_.problem = std::move(why);
        }
    }

    // Sends SIGKILL to each process in the kernel side's table, through a
    // pidfd, taken only once the table still holds the pid, so that a pid
    // given to a process outside the run in the meantime is left alone.
    void kill_tracked()
    {
        const int table = bpf_map__fd(skeleton_->maps.tracked);
        std::set<__u32> processes;
        __u32 key = 0;
        __u32 next = 0;
        for (const __u32* at = nullptr; bpf_map_get_next_key(table, at, &next) == 0; at = &key) {
            key = next;
            Tracked entry{};
            if (bpf_map_lookup_elem(table, &key, &entry) == 0) {
                processes.insert(entry.tgid);
            }
        }
        for (const __u32 process : processes) {
            const UniqueFd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, process, 0))};
            Tracked entry{};
            if (pidfd && bpf_map_lookup_elem(table, &process, &entry) == 0) {
                ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
            }
        }
    }

    std::string summary() const
    {
        return std::to_string(run_.processes.size()) + " processes seen, " + std::to_string(run_.end_order.size()) +
               " ended";
    }

    const ObserveOptions& options_;
    Run& run_;
    ObservedRun observed_;
    std::unique_ptr<observe_bpf, SkeletonDeleter> skeleton_;
    std::unique_ptr<ring_buffer, RingDeleter> ring_;
    pid_t first_ = -1;
    bool first_reaped_ = false;
    UniqueFd pidfd_;
    bool ended_early_ = false;
};

} // namespace

bool observe_built()
{
    return true;
}

Run observe(const ObserveOptions& options)
{
    const SignalInbox signals{options.stop_signals};
    return observe(options, signals);
}

Run observe(const ObserveOptions& options, const SignalInbox& signals)
{
    Run run;
    run.program = options.path;
    run.tracer = ::getpid();

    Watcher watcher{options, run};
    if (!watcher.load()) {
        return run;
    }
    Launch launch{options.argv, environment_with(options.env_overrides), {}, {}, {}, {}};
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
        ::setpgid(pid, pid);
    }
    if (!watcher.follow_first(pid)) {
        run.outcome = Outcome::cannot_start;
        run.start_error = errno;
        run.problem =
            std::string{"--observe: the kernel side's table refused the first process: "} + std::strerror(errno);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        run.processes.clear();
        return run;
    }
    const char go = 1;
    if (::write(launch.go.write.get(), &go, 1) != 1) {
        run.outcome = Outcome::lost;
        run.problem = std::string{"starting the program: "} + std::strerror(errno);
        watcher.end_all(signals);
        watcher.finish();
        return run;
    }
    launch.go.write.reset();

    std::optional<Clock::time_point> deadline;
    if (options.bound) {
        deadline = Clock::now() + *options.bound;
    }
    watcher.follow(signals, deadline);
    if (watcher.ended_early()) {
        watcher.end_all(signals);
    }
    watcher.finish();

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
