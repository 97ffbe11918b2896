#include "tracer.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include <linux/sched.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ptrace.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launch.hpp"
#include "reap.hpp"
#include "run.hpp"

namespace fanout_test {

namespace {

constexpr auto tracer_options = PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                                PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT;

bool is_write(std::uint64_t nr)
{
    return nr == SYS_write || nr == SYS_writev || nr == SYS_pwrite64 || nr == SYS_pwritev || nr == SYS_pwritev2;
}

std::string read_memory(pid_t pid, std::uint64_t address, std::size_t size)
{
    std::string bytes(size, '\0');
    iovec local{bytes.data(), size};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the tracee
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// A string that ends at its NUL, read a page at most at a time: a read that
// crossed into an unmapped page would fail whole.
std::string read_string(pid_t pid, std::uint64_t address)
{
    constexpr std::uint64_t page = 4096;
    constexpr std::size_t limit = PATH_MAX;
    std::string text;
    while (text.size() < limit) {
        const auto chunk = static_cast<std::size_t>(page - address % page);
        const std::string bytes = read_memory(pid, address, chunk);
        const auto end = bytes.find('\0');
        text += bytes.substr(0, end);
        if (end != std::string::npos || bytes.size() < chunk) {
            break;
        }
        address += chunk;
    }
    return text;
}

// The fds that a system call about to run reads from or waits on.
std::vector<int> fds_read_or_awaited(pid_t pid, std::uint64_t nr, const std::uint64_t* args)
{
    switch (nr) {
    case SYS_read:
    case SYS_readv:
    case SYS_pread64:
    case SYS_preadv:
    case SYS_preadv2:
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_recvmmsg:
    case SYS_splice:
    case SYS_tee:
    case SYS_copy_file_range:
        return {static_cast<int>(args[0])};
    case SYS_sendfile:
        return {static_cast<int>(args[1])};
    case SYS_epoll_ctl:
        return args[1] == EPOLL_CTL_DEL ? std::vector<int>{} : std::vector<int>{static_cast<int>(args[2])};
    case SYS_poll:
    case SYS_ppoll: {
        constexpr std::uint64_t most = 4096;
        const std::string bytes = read_memory(pid, args[0], std::min(args[1], most) * sizeof(pollfd));
        std::vector<int> fds;
        for (std::size_t at = 0; at + sizeof(pollfd) <= bytes.size(); at += sizeof(pollfd)) {
            pollfd entry{};
            std::memcpy(&entry, bytes.data() + at, sizeof entry);
            fds.push_back(entry.fd);
        }
        return fds;
    }
    case SYS_select:
    case SYS_pselect6: {
        // The read, write and exception sets: bit k of each names fd k.
        const auto count = static_cast<int>(std::min<std::uint64_t>(args[0], FD_SETSIZE));
        std::vector<int> fds;
        for (int set = 1; set <= 3; ++set) {
            if (args[set] == 0) {
                continue;
            }
            const std::string bytes = read_memory(pid, args[set], static_cast<std::size_t>((count + 7) / 8));
            for (int fd = 0; fd < count && static_cast<std::size_t>(fd / 8) < bytes.size(); ++fd) {
                if ((static_cast<unsigned char>(bytes[static_cast<std::size_t>(fd / 8)]) >> (fd % 8) & 1U) != 0) {
                    fds.push_back(fd);
                }
            }
        }
        return fds;
    }
    default:
        return {};
    }
}

// The path that an open call about to run names, if it is one.
std::optional<std::string> path_opened(pid_t pid, std::uint64_t nr, const std::uint64_t* args)
{
    switch (nr) {
    case SYS_open:
    case SYS_creat:
        return read_string(pid, args[0]);
    case SYS_openat:
    case SYS_openat2:
        return read_string(pid, args[1]);
    default:
        return std::nullopt;
    }
}

// The kernel's internal results for a call that a signal interrupted and
// that it will restart by itself; the program never sees them.
bool will_restart(std::int64_t result)
{
    constexpr std::int64_t restartsys = 512;
    constexpr std::int64_t restart_restartblock = 516;
    return result <= -restartsys && result >= -restart_restartblock;
}

// Whether a system call about to run makes a process, rather than a thread.
bool is_fork(pid_t pid, std::uint64_t nr, const std::uint64_t* args)
{
    if (nr == SYS_fork || nr == SYS_vfork) {
        return true;
    }
    if (nr == SYS_clone) {
        return (args[0] & CLONE_THREAD) == 0;
    }
    if (nr == SYS_clone3) {
        const std::string flags = read_memory(pid, args[0], sizeof(std::uint64_t));
        std::uint64_t value = 0;
        std::memcpy(&value, flags.data(), std::min(flags.size(), sizeof value));
        return (value & CLONE_THREAD) == 0;
    }
    return false;
}

void set_register(pid_t pid, std::size_t offset, long value)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the offset as an address
    ::ptrace(PTRACE_POKEUSER, pid, reinterpret_cast<void*>(offset), reinterpret_cast<void*>(value));
}

// Lets a stopped tracee go on to its next system call, with the signal it
// stopped for, if any, still to be delivered.
void resume(pid_t pid, int signal = 0)
{
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
}

class Tracer {
public:
    Tracer(const TraceOptions& options, Trace& trace) : options_(options), trace_(trace) {}

    void adopt_first(pid_t pid)
    {
        auto& first = state(pid);
        first.info.parent = trace_.tracer;
        first.known_parent = true;
        first.started = true;
    }

    void follow(const Deadline& deadline)
    {
        const ChildSignals signals;
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, __WALL | WNOHANG);
            if (pid > 0) {
                handle(pid, status);
            } else if (pid == 0) {
                if (!signals.wait(deadline)) {
                    trace_.problem = "the run was not over when the bound ran out: " + summary();
                    return;
                }
            } else if (errno == ECHILD) {
                return;
            } else if (errno != EINTR) {
                trace_.problem = std::string{"waitpid: "} + std::strerror(errno);
                return;
            }
        }
    }

    // Kills every process that is still there, then reaps until none is left.
    void end_all()
    {
        for (const auto& [pid, s] : states_) {
            if (!s.info.ended) {
                ::kill(pid, SIGKILL);
            }
        }
        kill_and_reap_group(trace_.first);
    }

    void publish()
    {
        for (auto& [pid, s] : states_) {
            trace_.processes[pid] = s.info;
        }
    }

private:
    struct State {
        TracedProcess info;
        bool known_parent = false; // its parent's fork event has come
        bool started = false;      // its first stop has come
        bool waiting = false;      // stopped, waiting for its parent's fork event
        bool exec_done = false;    // it runs the program, not the launcher
        int next_pass = 0;
        int current_pass = -1; // of the fork call it is in
        bool in_call = false;
        bool forking = false;  // the call in progress makes a process
        bool skipping = false; // the call in progress is made to fail
        std::uint64_t nr = 0;
        std::uint64_t args[6] = {};
        bool held = false;
    };

    State& state(pid_t pid)
    {
        auto& s = states_[pid];
        s.info.pid = pid;
        return s;
    }

    void handle(pid_t pid, int status)
    {
        auto& s = state(pid);
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            // A process that is not this tracer's child is reported twice:
            // once to its tracer when it ends, once more when its zombie,
            // orphaned, comes here to be reaped. The first report counts.
            if (!s.info.ended) {
                s.info.ended = true;
                s.info.status = status;
                trace_.end_order.push_back(pid);
                ended(s);
            }
            return;
        }
        if (!WIFSTOPPED(status)) {
            return;
        }
        if (!s.started) {
            // A new process's first stop, from the SIGSTOP that the kernel
            // gives every process that it attaches to its tracer at birth.
            s.started = true;
            if (s.known_parent) {
                resume(pid);
            } else {
                s.waiting = true;
            }
            return;
        }
        const int signal = WSTOPSIG(status);
        const int event = status >> 16;
        if (signal == (SIGTRAP | 0x80)) {
            system_call(s);
            resume(pid);
        } else if (signal == SIGTRAP && event != 0) {
            event_stop(s, event);
        } else {
            resume(pid, signal);
        }
    }

    void event_stop(State& s, int event)
    {
        const pid_t pid = s.info.pid;
        switch (event) {
        case PTRACE_EVENT_FORK:
        case PTRACE_EVENT_VFORK:
        case PTRACE_EVENT_CLONE: {
            unsigned long child = 0;
            ::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
            made(s, static_cast<pid_t>(child));
            resume(pid);
            break;
        }
        case PTRACE_EVENT_EXEC:
            s.exec_done = true;
            resume(pid);
            break;
        case PTRACE_EVENT_EXIT:
            if (must_hold(s)) {
                s.held = true;
            } else {
                resume(pid);
            }
            break;
        default:
            resume(pid);
            break;
        }
    }

    void made(State& parent, pid_t child_pid)
    {
        ++trace_.fork_events;
        parent.info.children.push_back(child_pid);
        auto& child = state(child_pid);
        if (child.known_parent) {
            trace_.problem = "pid " + std::to_string(child_pid) + " came twice in one run";
            return;
        }
        child.known_parent = true;
        child.info.parent = parent.info.pid;
        child.info.pass = parent.current_pass;
        if (parent.current_pass >= 0 && parent.current_pass < 32) {
            child.info.lineage = parent.info.lineage | (1U << parent.current_pass);
        }
        child.next_pass = parent.current_pass + 1;
        child.exec_done = parent.exec_done;
        if (child.waiting) {
            child.waiting = false;
            resume(child_pid);
        }
    }

    void system_call(State& s)
    {
        if (!s.exec_done) {
            return;
        }
        __ptrace_syscall_info call{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, s.info.pid, sizeof call, &call) <= 0) {
            return;
        }
        if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
            entering(s, call);
        } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && s.in_call) {
            // A new process's return from fork has no entry of its own: its
            // parent made it, so in_call is false for it.
            leaving(s, call);
        }
    }

    void entering(State& s, const __ptrace_syscall_info& call)
    {
        s.in_call = true;
        s.skipping = false;
        s.nr = call.entry.nr;
        std::memcpy(s.args, call.entry.args, sizeof s.args);
        s.forking = is_fork(s.info.pid, s.nr, s.args);
        if (s.forking) {
            s.current_pass = s.next_pass++;
            ++s.info.fork_calls;
            if (options_.fail_fork && options_.fail_fork(s.info.lineage, s.current_pass)) {
                // No such system call: the kernel skips it, and its result
                // is set on the way out.
                set_register(s.info.pid, offsetof(user_regs_struct, orig_rax), -1);
                s.skipping = true;
            }
        }
        const auto fds = fds_read_or_awaited(s.info.pid, s.nr, s.args);
        s.info.read_fds.insert(s.info.read_fds.end(), fds.begin(), fds.end());
        if (auto path = path_opened(s.info.pid, s.nr, s.args)) {
            s.info.opened.push_back(std::move(*path));
        }
    }

    void leaving(State& s, const __ptrace_syscall_info& call) const
    {
        s.in_call = false;
        if (will_restart(call.exit.rval)) {
            // Interrupted by a signal: the kernel runs the call again, and
            // the next entry is this same call, not a new one.
            if (s.forking) {
                s.next_pass = s.current_pass;
                --s.info.fork_calls;
            }
            return;
        }
        if (s.skipping) {
            set_register(s.info.pid, offsetof(user_regs_struct, rax), -options_.fail_errno);
        }
        if (is_write(s.nr)) {
            WriteCall write{static_cast<int>(s.args[0]), call.exit.rval, {}};
            if ((s.nr == SYS_write || s.nr == SYS_pwrite64) && call.exit.rval > 0) {
                write.bytes = read_memory(s.info.pid, s.args[1], static_cast<std::size_t>(call.exit.rval));
            }
            s.info.writes.push_back(std::move(write));
        }
    }

    bool must_hold(const State& s)
    {
        switch (options_.hold) {
        case Hold::nothing:
            return false;
        case Hold::parents:
            return std::any_of(s.info.children.begin(), s.info.children.end(),
                               [this](pid_t child) { return !states_[child].info.ended; });
        case Hold::children:
            return s.info.pid != trace_.first && !states_[trace_.first].info.ended;
        }
        return false;
    }

    static void release(State& s)
    {
        if (s.held) {
            s.held = false;
            resume(s.info.pid);
        }
    }

    void ended(const State& s)
    {
        if (options_.hold == Hold::parents) {
            const auto parent = states_.find(s.info.parent);
            if (parent != states_.end() && parent->second.held && !must_hold(parent->second)) {
                release(parent->second);
            }
        }
        if (options_.hold == Hold::children && s.info.pid == trace_.first) {
            for (auto& [pid, other] : states_) {
                release(other);
            }
        }
    }

    std::string summary() const
    {
        std::size_t gone = 0;
        std::size_t held = 0;
        for (const auto& [pid, s] : states_) {
            gone += s.info.ended ? 1 : 0;
            held += s.held ? 1 : 0;
        }
        return std::to_string(states_.size()) + " processes seen, " + std::to_string(gone) + " ended, " +
               std::to_string(held) + " held at their exit";
    }

    const TraceOptions& options_;
    Trace& trace_;
    std::map<pid_t, State> states_;
};

// Waits for `pid`'s next change of state, within the bound.
bool wait_for(pid_t pid, int& status, const Deadline& deadline)
{
    const ChildSignals signals;
    for (;;) {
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

std::string ptrace_unavailable_reason()
{
    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::string{"fork: "} + std::strerror(errno);
    }
    if (pid == 0) {
        ::_exit(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : errno);
    }
    int status = 0;
    if (!wait_for(pid, status, Deadline::in(run_bound))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return "a child that only calls ptrace(PTRACE_TRACEME) did not end";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return {};
    }
    std::string why = std::string{"this system refuses ptrace(PTRACE_TRACEME): "} +
                      std::strerror(WIFEXITED(status) ? WEXITSTATUS(status) : EPERM);
    std::ifstream yama{"/proc/sys/kernel/yama/ptrace_scope"};
    int scope = 0;
    if (yama >> scope) {
        why += " (Yama ptrace_scope is " + std::to_string(scope) + ")";
    }
    return why;
}

Trace trace_fanout(Stdout kind, const TraceOptions& options)
{
    Trace trace;
    trace.tracer = ::getpid();
    RunStreams streams{kind, options.input};

    LaunchOptions launch_options;
    launch_options.env = {no_leak_check};
    launch_options.before_exec = [] {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            return errno;
        }
        ::raise(SIGSTOP);
        return 0;
    };
    Started started =
        start(options.program.empty() ? program_path() : options.program, streams.for_program(), launch_options);
    trace.first = started.pid;
    GroupGuard guard{started.pid};
    streams.close_program_ends();

    const auto deadline = Deadline::in(run_bound);
    int status = 0;
    if (!wait_for(started.pid, status, deadline) || !WIFSTOPPED(status)) {
        trace.problem = "the started process did not stop before exec";
        return trace;
    }
    Tracer tracer{options, trace};
    tracer.adopt_first(started.pid);
    if (::ptrace(PTRACE_SETOPTIONS, started.pid, nullptr, tracer_options) != 0) {
        trace.problem = std::string{"PTRACE_SETOPTIONS: "} + std::strerror(errno);
        return trace;
    }
    // Up to exec without system-call stops: the exec report's end of file
    // comes as exec closes it, and the exec event then waits in the queue.
    ::ptrace(PTRACE_CONT, started.pid, nullptr, 0);
    await_exec(started);

    tracer.follow(deadline);
    if (!trace.problem.empty()) {
        tracer.end_all();
    }
    tracer.publish();
    guard.release();

    if (!streams.drain(Deadline::in(run_bound))) {
        trace.problem += " standard output or standard error still open after the run";
    }
    trace.err = streams.err();
    trace.out = streams.out();
    return trace;
}

} // namespace fanout_test
