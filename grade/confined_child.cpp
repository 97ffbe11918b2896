// SPDX-License-Identifier: MIT
// A program that fanout-grade runs for a submission, on fair terms, and the
// killing and reaping of whatever it leaves behind.
#include "confined_child.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fanout_grade {

namespace {

using Clock = std::chrono::steady_clock;

bool stopped = false; // a SIGTERM came

// A descriptor closed at the end of its scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

struct Pipe {
    Fd read;
    Fd write;
};

bool make_pipe(Pipe& pipe)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    pipe.read.reset(ends[0]);
    pipe.write.reset(ends[1]);
    return true;
}

// What the child says through its error pipe when it cannot exec: the step
// that failed and its errno.
struct StartFault {
    char step[48];
    int error;
};

[[noreturn]] void fail_start(int report, const char* step)
{
    StartFault fault{};
    std::strncpy(fault.step, step, sizeof fault.step - 1);
    fault.error = errno;
    [[maybe_unused]] const auto written = ::write(report, &fault, sizeof fault);
    ::_exit(127);
}

// In the child, between fork and exec.
[[noreturn]] void start_child(const ChildPlan& plan, int out, int err, int report, const std::vector<char*>& argv,
                              const std::vector<char*>& env)
{
    // A session and process group of its own: no terminal's signals reach
    // it, and its group can be killed whole.
    if (::setsid() < 0) {
        fail_start(report, "a session of its own");
    }
    const int input = ::open(plan.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        fail_start(report, "its standard input");
    }
    if (::dup2(input, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        fail_start(report, "its standard streams");
    }
    // A crash leaves no core file behind in the folder it ran in.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (plan.as) {
        const gid_t group = plan.as->gid;
        if (::setgroups(1, &group) != 0 || ::setgid(plan.as->gid) != 0 || ::setuid(plan.as->uid) != 0) {
            fail_start(report, "the user it runs as");
        }
        if (::setuid(0) == 0) {
            errno = EPERM;
            fail_start(report, "giving up root for good");
        }
    }
    if (::chdir(plan.dir.c_str()) != 0) {
        fail_start(report, "the folder it runs in");
    }
    // No descriptor of the grader's but the error pipe, which closes at exec.
    ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    ::execve(argv[0], argv.data(), env.data());
    fail_start(report, "exec");
}

std::vector<char*> c_strings(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), pointers.begin(),
                   [](const std::string& string) { return const_cast<char*>(string.c_str()); });
    return pointers;
}

// The fields of /proc/PID/stat that say where a process stands.
struct Standing {
    pid_t parent = 0;
    pid_t session = 0;
};

std::optional<Standing> standing_of(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) {
        return std::nullopt;
    }
    // The command's name, in parentheses, may hold anything: the fields
    // start after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields{stat.substr(close + 1)};
    char state = 0;
    pid_t group = 0;
    Standing standing;
    fields >> state >> standing.parent >> group >> standing.session;
    return fields ? std::optional{standing} : std::nullopt;
}

// The processes that are the caller's children, or in the session that the
// program made.
std::set<pid_t> left_of(pid_t session)
{
    std::set<pid_t> left;
    const pid_t self = ::getpid();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const pid_t pid = std::stoi(name);
        const auto standing = standing_of(pid);
        if (pid != self && standing && (standing->parent == self || standing->session == session)) {
            left.insert(pid);
        }
    }
    return left;
}

void reap_all_ended()
{
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Kills whatever of the program's is still there: its group, its session,
// and whatever came back to the caller as their subreaper, until none is
// left; each is reaped. Returns how many there were, and how many could
// not be ended.
std::pair<std::size_t, std::size_t> end_what_is_left(pid_t session)
{
    std::set<pid_t> killed;
    ::kill(-session, SIGKILL);
    // Each round kills what it sees and reaps one ended child at least; the
    // bound is for a process that the kernel will not end.
    for (int round = 0; round < 10000; ++round) {
        reap_all_ended();
        const std::set<pid_t> left = left_of(session);
        if (left.empty()) {
            return {killed.size(), 0};
        }
        for (const pid_t pid : left) {
            ::kill(pid, SIGKILL);
            killed.insert(pid);
        }
        // A killed child of ours ends, and its end is ours to reap; one of
        // another parent's is reaped there.
        siginfo_t info{};
        ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
    }
    return {killed.size(), left_of(session).size()};
}

double seconds_left(Clock::time_point deadline)
{
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// Reads what is there on `fd`: false at its end.
bool take(int fd, std::string& kept, std::size_t keep, std::size_t& total)
{
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    if (got == 0) {
        return false;
    }
    const auto size = static_cast<std::size_t>(got);
    total += size;
    if (kept.size() < keep) {
        kept.append(buffer, std::min(size, keep - kept.size()));
    }
    return true;
}

// What is left in a pipe whose writers are gone, or that one that could not
// be ended still holds: what is there now, without waiting for more.
void drain(int fd, std::string& kept, std::size_t keep)
{
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::size_t total = 0;
    for (std::size_t before = 1; before != total;) {
        before = total;
        if (!take(fd, kept, keep, total)) {
            return;
        }
    }
}

} // namespace

std::optional<Identity> identity_of(const std::string& name, std::string& why)
{
    errno = 0;
    const passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr) {
        why = "there is no user '" + name + "' on this machine";
        return std::nullopt;
    }
    if (entry->pw_uid == 0) {
        why = "the user '" + name + "' is root";
        return std::nullopt;
    }
    return Identity{name, entry->pw_uid, entry->pw_gid};
}

void become_keeper()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
}

bool stop_asked()
{
    return stopped;
}

namespace {

// A started child, its pipes and the signals that say it ended.
struct Watched {
    pid_t pid = -1;
    Pipe out;
    Pipe err;
    Fd signals;
    bool out_open = true;
    bool err_open = true;
    std::size_t written = 0;
    Clock::time_point deadline;
};

// Forks the child; false, with why in `end`, where it could not.
bool start(const ChildPlan& plan, Watched& watched, ChildEnd& end)
{
    Pipe report;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGCHLD);
    sigaddset(&signals, SIGTERM);
    watched.signals.reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!make_pipe(watched.out) || !make_pipe(watched.err) || !make_pipe(report) || watched.signals.get() < 0) {
        end.start_error = std::string{"cannot make its pipes: "} + std::strerror(errno);
        return false;
    }
    const auto argv = c_strings(plan.argv);
    const auto env = c_strings(plan.env);
    watched.pid = ::fork();
    if (watched.pid < 0) {
        end.start_error = std::string{"cannot fork: "} + std::strerror(errno);
        return false;
    }
    if (watched.pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        start_child(plan, watched.out.write.get(), watched.err.write.get(), report.write.get(), argv, env);
    }
    watched.out.write.reset();
    watched.err.write.reset();
    report.write.reset();
    StartFault fault{};
    if (::read(report.read.get(), &fault, sizeof fault) == static_cast<ssize_t>(sizeof fault)) {
        end.start_error = std::string{fault.step} + ": " + std::strerror(fault.error);
    } else {
        end.started = true;
    }
    watched.deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.seconds));
    return true;
}

// Reads what its pipes hold; ends it at the output cap.
void read_output(const ChildPlan& plan, Watched& watched, ChildEnd& end)
{
    pollfd ready[] = {{watched.signals.get(), POLLIN, 0},
                      {watched.out_open ? watched.out.read.get() : -1, POLLIN, 0},
                      {watched.err_open ? watched.err.read.get() : -1, POLLIN, 0}};
    const double left = seconds_left(watched.deadline);
    const int wait_ms = left <= 0 ? 0 : static_cast<int>(std::min(left * 1000 + 1, 3.6e6));
    ::poll(ready, 3, wait_ms);
    if ((ready[1].revents & (POLLIN | POLLHUP)) != 0) {
        watched.out_open = take(watched.out.read.get(), end.out, plan.kept, watched.written);
    }
    if ((ready[2].revents & (POLLIN | POLLHUP)) != 0) {
        watched.err_open = take(watched.err.read.get(), end.err, plan.kept, watched.written);
    }
    if (watched.written > plan.output_cap && !end.over_output && !end.timed_out) {
        end.over_output = true;
        ::kill(watched.pid, plan.cap_signal);
    }
}

// Takes the signals that came: a SIGTERM ends the child at once. Reaps
// every child that has ended; true once the child itself has.
bool reap_ended(Watched& watched, ChildEnd& end)
{
    signalfd_siginfo info{};
    while (::read(watched.signals.get(), &info, sizeof info) > 0) {
        if (info.ssi_signo == SIGTERM && !stopped) {
            stopped = true;
            ::kill(watched.pid, SIGKILL);
        }
    }
    bool reaped = false;
    for (int status = 0;;) {
        const pid_t gone = ::waitpid(-1, &status, WNOHANG);
        if (gone <= 0) {
            return reaped;
        }
        if (gone == watched.pid) {
            end.status = status;
            reaped = true;
        }
    }
}

} // namespace

ChildEnd run_confined(const ChildPlan& plan)
{
    ChildEnd end;
    Watched watched;
    if (!start(plan, watched, end)) {
        return end;
    }
    for (bool reaped = false; !reaped;) {
        read_output(plan, watched, end);
        reaped = reap_ended(watched, end);
        if (!reaped && !end.timed_out && seconds_left(watched.deadline) <= 0) {
            end.timed_out = true;
            ::kill(watched.pid, SIGKILL);
        }
    }
    std::tie(end.left_behind, end.still_there) = end_what_is_left(watched.pid);
    // Every writer is gone: what is left in the pipes is read to its end.
    if (watched.out_open) {
        drain(watched.out.read.get(), end.out, plan.kept);
    }
    if (watched.err_open) {
        drain(watched.err.read.get(), end.err, plan.kept);
    }
    return end;
}

} // namespace fanout_grade
