// SPDX-License-Identifier: MIT
// Signals that come in bursts, as a learner's double Ctrl-C, SIGINT then
// SIGTERM, or `timeout`'s signal to the whole group do: whatever the moment
// (the start, the run, the teardown, the writing of the report), fanout-trace
// ends with the whole report of what it saw, leaves nothing beside it, and
// dies of the first signal it took.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_contents.hpp"
#include "launch.hpp"
#include "paused_run.hpp"
#include "program_run.hpp"
#include "reap.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"
#include "tree_report.hpp"
#include "unique_fd.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// The kinds of signal a burst is drawn from: those a terminal, a shell,
// `timeout` and `kill` send.
constexpr int burst_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM};

// A program that a burst comes to, and when: its first signal within
// `first_within` of the start, the others each within `gap_within` of the
// one before.
struct BurstCase {
    const char* name;
    std::vector<std::string> args; // fanout-trace's, before -o and the report's file
    std::string program;           // empty for fanout
    std::vector<std::string> program_args;
    int tries;
    std::chrono::microseconds first_within;
    std::chrono::microseconds gap_within;
};

std::string signal_name(int signal)
{
    return std::string{"SIG"} + ::sigabbrev_np(signal);
}

// The report's file, and nothing else, is left in the folder.
std::vector<std::string> files_in(const TempDir& dir)
{
    std::vector<std::string> names;
    std::transform(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{},
                   std::back_inserter(names),
                   [](const std::filesystem::directory_entry& entry) { return entry.path().filename().string(); });
    return names;
}

// Watches a folder for the first file made in it: fanout-trace makes the
// new file of its report once it reads its signals rather than taking them,
// which is where its promise of a report starts (before, it is a process
// that has run none of its own code yet).
class FileMade {
public:
    explicit FileMade(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        ::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE);
    }
    bool wait(const Deadline& deadline) const
    {
        pollfd made{fd_.get(), POLLIN, 0};
        return ::poll(&made, 1, deadline.remaining_ms()) == 1;
    }

private:
    UniqueFd fd_;
};

class SignalBursts : public TracedTest<testing::TestWithParam<BurstCase>> {};

// The moments are drawn from an engine with a fixed seed, so that a failing
// try can be run again as it was; they are the input of the test, and
// nothing waits on them: what each try asserts holds at any moment.
TEST_P(SignalBursts, EndTheRunWithItsWholeReportAndTheStatusOfTheSignalItNames)
{
    const BurstCase& burst = GetParam();
    std::mt19937 engine{20240}; // NOLINT(cert-msc32-c,cert-msc51-cpp): a try is to be run again as it was
    std::uniform_int_distribution<int> count{2, 5};
    std::uniform_int_distribution<std::size_t> kind{0, std::size(burst_signals) - 1};
    std::uniform_int_distribution<long> first{0, burst.first_within.count()};
    std::uniform_int_distribution<long> gap{0, burst.gap_within.count()};
    int stopped = 0;
    for (int attempt = 0; attempt < burst.tries; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt));
        const TempDir dir;
        std::vector<int> signals(static_cast<std::size_t>(count(engine)));
        std::vector<std::chrono::microseconds> waits;
        for (int& signal : signals) {
            signal = burst_signals[kind(engine)];
            waits.emplace_back(waits.empty() ? first(engine) : gap(engine));
        }
        LaunchOptions options;
        options.args = burst.args;
        options.args.insert(options.args.end(), {"-o", dir / "report"});
        options.args.push_back(burst.program.empty() ? program_path() : fixture_path(burst.program));
        options.args.insert(options.args.end(), burst.program_args.begin(), burst.program_args.end());
        options.env = {no_leak_check};
        options.before_exec = [] {
            // SIGQUIT dumps no core into the folder of the tests.
            const rlimit none{0, 0};
            return ::setrlimit(RLIMIT_CORE, &none) == 0 ? 0 : errno;
        };
        RunStreams streams{Stdout::regular_file};
        const FileMade report_opened{dir.path().string()};
        const pid_t tracer = launch(fanout_trace_path(), streams.for_program(), options);
        GroupGuard guard{tracer};
        streams.close_program_ends();
        ASSERT_TRUE(report_opened.wait(Deadline::in(run_bound))) << "no report's file was made";
        for (std::size_t i = 0; i < signals.size(); ++i) {
            std::this_thread::sleep_for(waits[i]);
            ::kill(tracer, signals[i]);
        }
        const auto deadline = Deadline::in(run_bound);
        std::vector<ProcessExit> exits;
        ASSERT_TRUE(streams.drain(deadline) && reap_group(tracer, deadline, exits)) << "the run did not end";
        guard.release();

        const int status = wait_status_of(exits, tracer);
        const std::string report = file_contents(dir / "report");
        EXPECT_THAT(files_in(dir), testing::ElementsAre("report"));
        const TreeReport tree = parse_tree_report(report);
        EXPECT_THAT(tree.problems, IsEmpty()) << report;
        EXPECT_THAT(tree.summary, Not(HasSubstr("did not end"))) << report;
        EXPECT_FALSE(tree.nodes.empty()) << report;
        if (WIFEXITED(status)) {
            // Every signal came after its end.
            EXPECT_EQ(WEXITSTATUS(status), 0) << streams.err();
            EXPECT_THAT(tree.summary, Not(HasSubstr("not complete"))) << report;
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
        const int signal = WTERMSIG(status);
        EXPECT_THAT(signals, testing::Contains(signal)) << signal_name(signal) << " was not sent";
        // Stopped by it, or the run had ended by itself when it came.
        if (tree.summary.find("not complete") != std::string::npos) {
            ++stopped;
            EXPECT_THAT(tree.summary, HasSubstr("stopped by " + signal_name(signal))) << report;
        }
    }
    RecordProperty("stopped_runs", stopped);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SignalBursts,
    testing::Values(
        // Sixteen processes that end in milliseconds: a burst comes at the
        // start, during the run, the teardown or the report.
        BurstCase{"Fanout", {}, "", {}, 330, std::chrono::milliseconds(12), std::chrono::milliseconds(5)},
        // 256 processes at once, whose teardown takes longer.
        BurstCase{"ForkBomb", {}, "fork_bomb", {"8"}, 150, std::chrono::milliseconds(40), std::chrono::milliseconds(5)},
        // 21 MiB written and shown in the timeline: the report is long to
        // write.
        BurstCase{"LongReport",
                  {"--timeline"},
                  "writes_a_lot",
                  {},
                  20,
                  std::chrono::milliseconds(300),
                  std::chrono::milliseconds(5)}),
    [](const testing::TestParamInfo<BurstCase>& burst) { return std::string{burst.param.name}; });

class FirstSignal : public TracedTest<> {};

// Waits for a write to a file of the watched folder whose name starts with
// `name`.
bool file_written(const UniqueFd& watch, const std::string& name, const Deadline& deadline)
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd ready{watch.get(), POLLIN, 0};
        if (::poll(&ready, 1, deadline.remaining_ms()) != 1) {
            return false;
        }
        const ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && std::string{event->name}.starts_with(name)) {
                return true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// Of two signals, the one that came first is the status, also where the
// second came while the report was written and has the lower number, which
// the kernel would hand over first.
TEST_F(FirstSignal, IsTheStatusThoughAnotherCameWhileTheReportWasWritten)
{
    const TempDir dir;
    const UniqueFd out{::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
    const UniqueFd none{::open("/dev/null", O_RDWR | O_CLOEXEC)};
    ASSERT_TRUE(out && none) << std::strerror(errno);
    const UniqueFd written{::inotify_init1(IN_CLOEXEC)};
    ASSERT_GE(::inotify_add_watch(written.get(), dir.path().c_str(), IN_MODIFY), 0);
    LaunchOptions options;
    // Its timeline shows every byte written: the report takes long to write.
    options.args = {"--timeline", "-o", dir / "tree", fixture_path("writes_a_lot")};
    options.env = {no_leak_check};
    const pid_t tracer = launch(fanout_trace_path(), StandardStreams{none.get(), out.get(), none.get()}, options);
    GroupGuard guard{tracer};
    const auto deadline = Deadline::in(run_bound);
    // The first once the program writes, the second once the report's new
    // file beside "tree" is written.
    ASSERT_TRUE(file_written(written, "out", deadline)) << "the program wrote nothing";
    ASSERT_EQ(::kill(tracer, SIGTERM), 0);
    ASSERT_TRUE(file_written(written, ".tree.", deadline)) << "no report was written";
    ::kill(tracer, SIGINT);
    std::vector<ProcessExit> exits;
    ASSERT_TRUE(reap_group(tracer, deadline, exits));
    guard.release();

    const int status = wait_status_of(exits, tracer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    const std::string report = file_contents(dir / "tree");
    EXPECT_THAT(parse_tree_report(report).summary, HasSubstr("stopped by SIGTERM")) << report.substr(0, 2000);
    EXPECT_THAT(files_in(dir), testing::UnorderedElementsAre("out", "tree"));
}

} // namespace
} // namespace fanout_test
