// SPDX-License-Identifier: MIT
// How long fanout-grade takes to grade a class, and how much memory it
// takes: 40 and 400 submissions of the right program, and 40 and 400 of a
// mix of fourteen kinds (right, a wrong tree, no flush, a crash, a fork
// bomb, a hang, a grandchild that spins in a session of its own, waits
// once, sleeps in place of waiting, reads standard input, prints to
// standard error, needs plain cc, prints without end, does not compile);
// and what one runaway costs, graded alone. The memory of a grading is the
// peak, over samples every 20 ms, of the resident memory of all the
// processes below fanout-grade at once, itself counted; of one run, the
// same for fanout-trace and the program's processes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string class_dir()
{
    return std::string{FANOUT_SOURCE_DIR} + "/tests/fixtures/class";
}

// The fourteen kinds of the mix, by the file each one is.
std::vector<std::string> kinds()
{
    const std::string folder = class_dir();
    return {folder + "/right.c",         folder + "/wrong_tree.c",
            folder + "/no_flush.c",      folder + "/crash.c",
            folder + "/fork_bomb.c",     std::string{FANOUT_SOURCE_DIR} + "/docs/grading/hang.c",
            folder + "/busy_setsid.c",   folder + "/waits_once.c",
            folder + "/sleeps.c",        folder + "/reads_stdin.c",
            folder + "/prints_stderr.c", folder + "/plain_cc.c",
            folder + "/loud.c",          folder + "/does_not_compile.c"};
}

// The resident memory of each process, and its parent.
struct Seen {
    pid_t parent = 0;
    long rss_kib = 0;
};

std::map<pid_t, Seen> processes_now()
{
    std::map<pid_t, Seen> seen;
    const long page_kib = ::sysconf(_SC_PAGESIZE) / 1024;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file{entry.path() / "stat"};
        std::string stat;
        if (!std::getline(file, stat) || stat.rfind(')') == std::string::npos) {
            continue;
        }
        std::istringstream fields{stat.substr(stat.rfind(')') + 2)};
        std::string field;
        Seen process;
        for (int at = 3; fields >> field; ++at) {
            if (at == 4) {
                process.parent = std::stoi(field);
            } else if (at == 24) {
                process.rss_kib = std::stol(field) * page_kib;
                break;
            }
        }
        seen[std::stoi(name)] = process;
    }
    return seen;
}

// The resident memory of `top` and all the processes below it, now.
long tree_rss_kib(pid_t top)
{
    const auto seen = processes_now();
    long sum = 0;
    for (const auto& [pid, process] : seen) {
        for (pid_t at = pid; at > 1;) {
            if (at == top) {
                sum += process.rss_kib;
                break;
            }
            const auto up = seen.find(at);
            at = up == seen.end() ? 0 : up->second.parent;
        }
    }
    return sum;
}

// The strings as an argv or envp, ended by a null.
std::vector<char*> c_strings(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), pointers.begin(),
                   [](const std::string& string) { return const_cast<char*>(string.c_str()); });
    return pointers;
}

struct Measured {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

// Runs `argv` to its end, its output thrown away, and samples its tree's
// memory meanwhile.
Measured measured(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> vars = c_strings(env);
    Measured result;
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), vars.data()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return result;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::atomic<bool> done{false};
    std::thread sampler{[&] {
        while (!done) {
            result.peak_kib = std::max(result.peak_kib, tree_rss_kib(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }};
    int status = 0;
    ::waitpid(pid, &status, 0);
    done = true;
    sampler.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A folder of the benchmark's own, which the user the submissions run as
// may pass through where the benchmark is root.
class Scratch {
public:
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "fanout-grading-bench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = pattern;
        ::chmod(path_.c_str(), 0711);
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::vector<std::string> environment(const Scratch& scratch)
{
    const char* path = std::getenv("PATH");
    return {std::string{"PATH="} + (path != nullptr ? path : "/usr/bin:/bin"), "TMPDIR=" + scratch.path().string(),
            "LANG=C.UTF-8"};
}

// `count` submissions, each a copy of the next of `sources` in turn, under
// a name of its own.
std::vector<std::string> class_of(const Scratch& scratch, std::size_t count, const std::vector<std::string>& sources)
{
    const fs::path folder = scratch.path() / "class";
    fs::create_directories(folder);
    std::vector<std::string> paths;
    for (std::size_t at = 0; at < count; ++at) {
        const fs::path source = sources[at % sources.size()];
        char name[32];
        std::snprintf(name, sizeof name, "s%04zu_", at);
        const fs::path copy = folder / (name + source.filename().string());
        fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
        paths.push_back(copy.string());
    }
    return paths;
}

std::string assignment()
{
    return std::string{FANOUT_SOURCE_DIR} + "/docs/grading/assignment.toml";
}

void grade(benchmark::State& state, const std::vector<std::string>& sources)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
        const Scratch scratch;
        const auto submissions = class_of(scratch, count, sources);
        std::vector<std::string> argv{FANOUT_GRADE_EXECUTABLE, "--output=" + (scratch.path() / "grades").string(),
                                      assignment()};
        argv.insert(argv.end(), submissions.begin(), submissions.end());
        const Measured run = measured(argv, environment(scratch));
        if (run.status != 0 && run.status != 1) {
            state.SkipWithError(("fanout-grade exited with " + std::to_string(run.status)).c_str());
            return;
        }
        state.SetIterationTime(run.seconds);
        state.counters["submissions"] = static_cast<double>(count);
        state.counters["peak_rss_KiB"] = static_cast<double>(run.peak_kib);
        state.counters["ms_per_submission"] = 1000 * run.seconds / static_cast<double>(count);
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        ::sched_getaffinity(0, sizeof cpus, &cpus);
        state.counters["cpus"] = CPU_COUNT(&cpus);
    }
}

void grade_right(benchmark::State& state)
{
    grade(state, {class_dir() + "/right.c"});
}

void grade_mix(benchmark::State& state)
{
    grade(state, kinds());
}

// The peak resident memory of `argv[0]`, as its VmHWM says at its exit: it
// runs under ptrace, which stops it there, and follows none of its
// children. Not from wait4's ru_maxrss: the kernel counts in it the memory
// of the process that exec'd the program, here the benchmark itself.
long own_peak_kib(const std::vector<std::string>& argv, double& seconds)
{
    std::vector<char*> args = c_strings(argv);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        // Stop until the tracer has set its options.
        ::kill(::getpid(), SIGSTOP);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC);
    ::ptrace(PTRACE_CONT, pid, nullptr, 0);
    long peak = 0;
    while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        const int signal = WSTOPSIG(status);
        if (signal == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
            std::ifstream file{"/proc/" + std::to_string(pid) + "/status"};
            for (std::string line; std::getline(file, line);) {
                if (line.starts_with("VmHWM:")) {
                    peak = std::stol(line.substr(6));
                }
            }
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, signal == SIGTRAP || signal == SIGSTOP ? 0 : signal);
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return peak;
}

// One run of the right program as fanout-grade runs it, by hand: the peak
// memory of fanout-trace, and its time.
void one_run(benchmark::State& state)
{
    const Scratch scratch;
    const std::string program = (scratch.path() / "a.out").string();
    const Measured built = measured({"/usr/bin/cc", "-o", program, class_dir() + "/right.c"}, environment(scratch));
    if (built.status != 0) {
        state.SkipWithError("cc could not build right.c");
        return;
    }
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
        double seconds = 0;
        const long peak =
            own_peak_kib({FANOUT_TRACE_EXECUTABLE, "--format=json", "--timeline",
                          "--output=" + (scratch.path() / "report.json").string(), "--time-limit=2s",
                          "--max-processes=64", "--max-write-bytes=1024", "--expect=binomial:2", "--", program},
                         seconds);
        state.SetIterationTime(seconds);
        state.counters["tracer_peak_rss_KiB"] = static_cast<double>(peak);
    }
}

// What one runaway costs, graded alone: its time, the memory of the whole
// grading, and the disk its feedback takes.
void runaway(benchmark::State& state, const std::string& source)
{
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
        const Scratch scratch;
        const auto submissions = class_of(scratch, 1, {source});
        const fs::path grades = scratch.path() / "grades";
        const Measured run =
            measured({FANOUT_GRADE_EXECUTABLE, "--output=" + grades.string(), assignment(), submissions.front()},
                     environment(scratch));
        std::error_code error;
        const std::uintmax_t bytes =
            std::accumulate(fs::recursive_directory_iterator(grades, error), fs::recursive_directory_iterator{},
                            std::uintmax_t{0}, [](std::uintmax_t sum, const fs::directory_entry& entry) {
                                return sum + (entry.is_regular_file() ? entry.file_size() : 0);
                            });
        state.SetIterationTime(run.seconds);
        state.counters["peak_rss_KiB"] = static_cast<double>(run.peak_kib);
        state.counters["feedback_bytes"] = static_cast<double>(bytes);
    }
}

} // namespace

BENCHMARK(one_run)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(grade_right)->Arg(40)->Arg(400)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(grade_mix)->Arg(40)->Arg(400)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runaway, prints_without_end, class_dir() + "/loud.c")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runaway, spins_in_a_session_of_its_own, class_dir() + "/busy_setsid.c")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
