// SPDX-License-Identifier: MIT
// How long a run of fanout takes, from its start to the end of its output
// (all sixteen processes have closed the pipe), beside the same for a program
// that only returns from main: exec, dynamic loading and libc's start-up and
// exit. The difference is the cost of the fan-out itself. And how long a run
// takes under fanout-trace, beside one under strace.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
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

// Runs a command with its output thrown away and returns the seconds from
// its start to its exit; then reaps the orphans of its run.
double seconds_to_exit(const std::vector<std::string>& command)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv(command.size() + 1, nullptr);
    std::transform(command.begin(), command.end(), argv.begin(),
                   [](const std::string& word) { return const_cast<char*>(word.c_str()); });

    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        die("posix_spawn");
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
    return std::chrono::duration<double>(ended - started).count();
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

} // namespace

BENCHMARK(tracer_against_strace)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(start_to_end_of_output, fanout, FANOUT_EXECUTABLE)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(start_to_end_of_output, floor, FANOUT_FLOOR_EXECUTABLE)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
