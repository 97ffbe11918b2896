// SPDX-License-Identifier: MIT
// How long a run of fanout takes, from its start to the end of its output
// (all sixteen processes have closed the pipe), beside the same for a program
// that only returns from main: exec, dynamic loading and libc's start-up and
// exit. The difference is the cost of the fan-out itself. And how long a run
// takes under fanout-trace, beside one under strace, and how many of fanout's
// orphans a traced run still shows, beside an untraced one and one watched
// by fanout-trace --observe.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char* what)
{
    std::perror(what);
    std::exit(1);
}

// Reaps every child there is and counts them. Each process of a run comes
// here: the benchmark is the adopter of orphans, and no process of a run
// waits.
long reap_all()
{
    long processes = 0;
    for (;;) {
        if (::waitpid(-1, nullptr, __WALL) > 0) {
            ++processes;
        } else if (errno == ECHILD) {
            return processes;
        } else if (errno != EINTR) {
            die("waitpid");
        }
    }
}

long high_water_kib(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    std::FILE* status = std::fopen(path, "r");
    long kib = 0;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        constexpr std::string_view label{"VmHWM:"};
        if (std::string_view{line}.starts_with(label)) {
            kib = std::strtol(line + label.size(), nullptr, 10);
            break;
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    return kib;
}

// The peak resident memory of the largest single process of one run, as its
// VmHWM says at its exit, under ptrace. Not from wait4's ru_maxrss: the
// kernel counts in it the memory of the process that exec'd the program,
// here the benchmark itself.
long peak_rss_kib(const char* program)
{
    const pid_t pid = ::fork();
    if (pid < 0) {
        die("fork");
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        // Stop until the tracer has set its options.
        ::kill(::getpid(), SIGSTOP);
        char* argv[] = {const_cast<char*>(program), nullptr};
        ::execv(program, argv);
        ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             PTRACE_O_EXITKILL | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                 PTRACE_O_TRACEEXIT);
    ::ptrace(PTRACE_CONT, pid, nullptr, 0);
    long peak = 0;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(-1, &status, __WALL);
        if (got < 0 && errno == ECHILD) {
            return peak;
        }
        if (got < 0 || !WIFSTOPPED(status)) {
            continue;
        }
        const int signal = WSTOPSIG(status);
        if (signal == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
            peak = std::max(peak, high_water_kib(got));
        }
        // Event stops and the first stop of each new process carry no signal
        // of the program's own.
        const bool own = signal != SIGTRAP && signal != SIGSTOP;
        ::ptrace(PTRACE_CONT, got, nullptr, own ? signal : 0);
    }
}

void start_to_end_of_output(benchmark::State& state, const char* program)
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        die("prctl(PR_SET_CHILD_SUBREAPER)");
    }
    long processes = 0;
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            die("pipe2");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>(program), nullptr};

        const auto started = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (::posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) {
            die("posix_spawn");
        }
        ::close(fds[1]);
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        }
        const auto ended = std::chrono::steady_clock::now();

        ::close(fds[0]);
        posix_spawn_file_actions_destroy(&actions);
        processes = reap_all();
        state.SetIterationTime(std::chrono::duration<double>(ended - started).count());
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["peak_rss_KiB"] = static_cast<double>(peak_rss_kib(program));
}

// What one run of a command left: the seconds from its start to its exit
// (and to the end of its output, where that is read), and that output.
struct TimedRun {
    double seconds = 0;
    std::string out;
};

// Runs a command with its standard error thrown away and its standard output
// thrown away too, or read to its end where `read_output`; reaps it, checks
// that it exited 0, and reaps the orphans of its run.
TimedRun timed_run(const std::vector<std::string>& command, bool read_output)
{
    int fds[2] = {-1, -1};
    if (read_output && ::pipe2(fds, O_CLOEXEC) != 0) {
        die("pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (read_output) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv(command.size() + 1, nullptr);
    std::transform(command.begin(), command.end(), argv.begin(),
                   [](const std::string& word) { return const_cast<char*>(word.c_str()); });

    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        die("posix_spawn");
    }
    TimedRun run;
    if (read_output) {
        ::close(fds[1]);
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n > 0) {
                run.out.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(fds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            die("waitpid");
        }
    }
    const auto ended = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed with wait status %d\n", argv[0], status);
        std::exit(1);
    }
    reap_all();
    run.seconds = std::chrono::duration<double>(ended - started).count();
    return run;
}

// Runs a command with its output thrown away: the seconds from its start to
// its exit.
double seconds_to_exit(const std::vector<std::string>& command)
{
    return timed_run(command, false).seconds;
}

// fanout-trace against strace -f stopping at the same calls, run by turns
// so that both see the same machine: each iteration is one traced run, and
// the counter is the median of the ratios of the pairs.
void tracer_against_strace(benchmark::State& state)
{
    if (std::string_view{FANOUT_STRACE}.empty()) {
        state.SkipWithError("strace was not found when the benchmark was configured");
        return;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        die("prctl(PR_SET_CHILD_SUBREAPER)");
    }
    const std::vector<std::string> traced{FANOUT_TRACE_EXECUTABLE, "-o", "/dev/null", FANOUT_EXECUTABLE};
    const std::vector<std::string> straced{FANOUT_STRACE,       "-f", "-qq",       "-e",
                                           "trace=clone,write", "-o", "/dev/null", FANOUT_EXECUTABLE};
    std::vector<double> ratios;
    ratios.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
        const bool strace_first = ratios.size() % 2 == 1;
        const double strace_before = strace_first ? seconds_to_exit(straced) : 0;
        const double ours = seconds_to_exit(traced);
        const double theirs = strace_first ? strace_before : seconds_to_exit(straced);
        state.SetIterationTime(ours);
        ratios.push_back(ours / theirs); // NOLINT(performance-inefficient-vector-operation): reserved above
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["median_ratio_to_strace"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

// What naming the line of each fork and write costs a traced run: each
// iteration is a pair of runs of the same program under fanout-trace, with
// the stacks unwound at each fork and write (--lines) and without
// (--lines=never), by turns so that both see the same machine; the time is
// the run's with lines, and the counter the median of the pairs' ratios.
// The program is fanout (16 processes, 15 forks, 17 writes), or a run of
// 1,000 forks, each child writing a line, built with -g. Where that run's
// median reaches twice the time without lines, the benchmark fails: the
// bound is kept here, where runs are timed in pairs, and not in the suite,
// whose tests do not pass or fail by the machine's load.
void lines_against_none(benchmark::State& state, const char* program, const char* argument, bool bounded)
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        die("prctl(PR_SET_CHILD_SUBREAPER)");
    }
    std::vector<std::string> with{
        FANOUT_TRACE_EXECUTABLE, "--lines", "--max-processes=4096", "-o", "/dev/null", program};
    std::vector<std::string> without = with;
    without[1] = "--lines=never";
    if (*argument != '\0') {
        with.emplace_back(argument);
        without.emplace_back(argument);
    }
    std::vector<double> ratios;
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
        const bool without_first = ratios.size() % 2 == 1;
        const double without_before = without_first ? seconds_to_exit(without) : 0;
        const double lines = seconds_to_exit(with);
        const double none = without_first ? without_before : seconds_to_exit(without);
        state.SetIterationTime(lines);
        ratios.push_back(lines / none);
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["median_ratio_to_no_lines"] = median;
    if (bounded && median >= 2) {
        std::fprintf(stderr, "a traced run of 1,000 forks took %.2f times as long with lines as without, 2 at most\n",
                     median);
        std::exit(1);
    }
}

// Finish lines of fanout, and how many of them name an adopter: a parent_pid
// that is neither another process of the same run nor the one that started
// that run.
struct Output {
    long finish_lines = 0;
    long orphans = 0;
};

// Reads the two ids of a line that begins with head ("|START| pid: " or
// "FINISH| pid: ").
bool read_ids(std::string_view line, std::string_view head, pid_t& pid, pid_t& parent)
{
    constexpr std::string_view middle{" parent_pid: "};
    if (!line.starts_with(head)) {
        return false;
    }
    const char* const end = line.data() + line.size();
    const auto [after_pid, error] = std::from_chars(line.data() + head.size(), end, pid);
    if (error != std::errc{} || !std::string_view{after_pid, end}.starts_with(middle)) {
        return false;
    }
    return std::from_chars(after_pid + middle.size(), end, parent).ec == std::errc{};
}

Output count_orphans(const std::string& text)
{
    std::set<pid_t> pids;
    std::vector<pid_t> parents;
    pid_t starter = -1;
    const std::string_view all{text};
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\n', at), all.size());
        const std::string_view line = all.substr(at, end - at);
        at = end + 1;
        pid_t pid = 0;
        pid_t parent = 0;
        if (read_ids(line, "|START| pid: ", pid, parent)) {
            starter = parent;
        } else if (read_ids(line, "FINISH| pid: ", pid, parent)) {
            parents.push_back(parent);
        } else {
            continue;
        }
        pids.insert(pid);
    }
    if (starter < 0) {
        std::fprintf(stderr, "no start line in fanout's output:\n%s", text.c_str());
        std::exit(1);
    }
    const auto orphans = std::count_if(parents.begin(), parents.end(),
                                       [&](pid_t parent) { return parent != starter && !pids.contains(parent); });
    return {static_cast<long>(parents.size()), static_cast<long>(orphans)};
}

// Runs a command with its output in a pipe, read to its end: the seconds
// from its start to then, and what fanout printed.
std::pair<double, Output> run_for_output(const std::vector<std::string>& command)
{
    const TimedRun run = timed_run(command, true);
    return {run.seconds, count_orphans(run.out)};
}

// Whether fanout-trace --observe can watch a run here: it needs root (or
// CAP_BPF and CAP_PERFMON) and a kernel with BTF, and a build with it.
bool can_observe()
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(FANOUT_TRACE_EXECUTABLE),
                    const_cast<char*>("--observe"),
                    const_cast<char*>("-o"),
                    const_cast<char*>("/dev/null"),
                    const_cast<char*>(FANOUT_FLOOR_EXECUTABLE),
                    nullptr};
    pid_t pid = 0;
    int status = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0) {
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    reap_all();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The share of fanout's finish lines that name an adopter, untraced, watched
// by fanout-trace --observe, under fanout-trace's ptrace tracer and under
// strace -f, run by turns (each iteration in another order) so that the load
// of the machine falls on all alike; and, from the same runs, the wall time
// of the ptrace tracer against strace -f, tracing every call, and of a
// watched run against an untraced one. Each iteration is one run of each;
// the time is the traced one's.
void orphans_traced_and_untraced(benchmark::State& state)
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        die("prctl(PR_SET_CHILD_SUBREAPER)");
    }
    // Untraced, fanout's parent is a shell that waits for it, as when a
    // learner runs it: the benchmark adopts the orphans, and were it the
    // parent too, its pid on a finish line would not tell them apart.
    // Traced, the tracer is that parent.
    const std::vector<std::string> untraced{"/bin/sh", "-c", "\"$0\"; :", FANOUT_EXECUTABLE};
    const std::vector<std::string> traced{FANOUT_TRACE_EXECUTABLE, "-o", "/dev/null", FANOUT_EXECUTABLE};
    const std::vector<std::string> observed{FANOUT_TRACE_EXECUTABLE, "--observe", "-o", "/dev/null", FANOUT_EXECUTABLE};
    const std::vector<std::string> straced{FANOUT_STRACE, "-f", "-o", "/dev/null", FANOUT_EXECUTABLE};
    const bool with_strace = !std::string_view{FANOUT_STRACE}.empty();
    const bool with_observe = can_observe();
    if (!with_observe) {
        std::fprintf(stderr, "orphans_traced_and_untraced: fanout-trace --observe cannot run here (not root, no BTF, "
                             "or built without it): its columns are left out\n");
    }
    Output alone;
    Output ours;
    Output watched;
    Output theirs;
    const auto add = [](Output& sum, const Output& run) {
        sum.finish_lines += run.finish_lines;
        sum.orphans += run.orphans;
    };
    std::vector<double> strace_ratios;
    std::vector<double> observe_ratios;
    // Each kind of run, the sums it adds to, and its time in this iteration.
    struct Kind {
        const std::vector<std::string>* command;
        Output* sum;
        bool on;
        double seconds = 0;
    };
    Kind kinds[] = {{&untraced, &alone, true},
                    {&traced, &ours, true},
                    {&observed, &watched, with_observe},
                    {&straced, &theirs, with_strace}};
    constexpr std::size_t count = sizeof kinds / sizeof kinds[0];
    std::size_t iteration = 0;
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
        for (std::size_t turn = 0; turn < count; ++turn) {
            Kind& kind = kinds[(turn + iteration) % count];
            if (kind.on) {
                const auto [seconds, output] = run_for_output(*kind.command);
                add(*kind.sum, output);
                kind.seconds = seconds;
            }
        }
        ++iteration;
        state.SetIterationTime(kinds[1].seconds);
        if (with_strace) {
            strace_ratios.push_back(kinds[1].seconds / kinds[3].seconds);
        }
        if (with_observe) {
            observe_ratios.push_back(kinds[2].seconds / kinds[0].seconds);
        }
    }
    const auto share = [](const Output& sum) {
        return sum.finish_lines == 0 ? 0 : static_cast<double>(sum.orphans) / static_cast<double>(sum.finish_lines);
    };
    const auto of_untraced = [&](const Output& sum) { return share(alone) == 0 ? 0 : share(sum) / share(alone); };
    state.counters["orphan_share_untraced"] = share(alone);
    state.counters["orphan_share_traced"] = share(ours);
    state.counters["orphan_share_ratio"] = of_untraced(ours);
    if (with_observe) {
        state.counters["orphan_share_observed"] = share(watched);
        state.counters["orphan_share_observed_ratio"] = of_untraced(watched);
        state.counters["median_wall_ratio_observed_to_untraced"] = median_of(observe_ratios);
    }
    if (with_strace) {
        state.counters["orphan_share_strace"] = share(theirs);
        state.counters["orphan_share_strace_ratio"] = of_untraced(theirs);
        state.counters["median_wall_ratio_to_strace_f"] = median_of(strace_ratios);
    }
}

} // namespace

BENCHMARK(orphans_traced_and_untraced)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(tracer_against_strace)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(lines_against_none, fanout, FANOUT_EXECUTABLE, "", false)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(lines_against_none, forks_1000, FANOUT_FORKS_EXECUTABLE, "1000", true)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(start_to_end_of_output, fanout, FANOUT_EXECUTABLE)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(start_to_end_of_output, floor, FANOUT_FLOOR_EXECUTABLE)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
