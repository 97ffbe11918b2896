// SPDX-License-Identifier: MIT
// A signal that stops fanout-trace while it holds a whole run: it lets every
// process go at once, and the report it leaves is whole, of a run that did
// not end by itself.
#include <chrono>
#include <csignal>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "file_contents.hpp"
#include "paused_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"
#include "tree_report.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// Killing sixteen held processes takes milliseconds; a teardown that waits
// for a process that is not coming, or for a bound, takes far longer.
constexpr auto teardown_bound = std::chrono::seconds(2);

class SignalAtThePause : public TracedTest<testing::TestWithParam<int>> {};

TEST_P(SignalAtThePause, EndsTheRunQuicklyAndTheTreeShowsEveryProcessEnded)
{
    const TempDir dir;
    PausedRun run{{"--pause", "-o", dir / "tree"}};
    ASSERT_EQ(listed_pids(run.read_prompt(Deadline::in(run_bound))).size(), 16U);

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run.pid(), GetParam()), 0);
    const int status = wait_status_of(run.finish(), run.pid());
    const auto took = std::chrono::steady_clock::now() - sent;

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << "wait status " << status;
    EXPECT_LT(took, teardown_bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const std::string report = file_contents(dir / "tree");
    const TreeReport tree = parse_tree_report(report);
    EXPECT_THAT(tree.problems, IsEmpty()) << report;
    ASSERT_EQ(tree.nodes.size(), 16U) << report;
    for (const auto& [pid, node] : tree.nodes) {
        EXPECT_THAT(node.text, Not(HasSubstr("did not end"))) << report;
    }
    EXPECT_THAT(tree.summary, Not(HasSubstr("did not end"))) << report;
}

TEST_P(SignalAtThePause, LeavesTheWholeJsonReportOfWhatWasSeen)
{
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    PausedRun run{{"--pause", "--timeline", "--format=json", "-o", dir / "run.json"}};
    const auto pids = listed_pids(run.read_prompt(Deadline::in(run_bound)));
    ASSERT_EQ(pids.size(), 16U);
    ASSERT_EQ(::kill(run.pid(), GetParam()), 0);
    run.finish();

    std::string why;
    const auto report = read_json_report(dir / "run.json", why);
    ASSERT_TRUE(report) << why;
    EXPECT_FALSE(report->complete);
    ASSERT_EQ(report->processes.size(), 16U);
    std::size_t forks = 0;
    std::size_t writes = 0;
    for (const pid_t pid : pids) {
        ASSERT_TRUE(report->processes.contains(pid)) << "pid " << pid;
        const auto& process = report->processes.at(pid);
        forks += process.children.size();
        writes += process.writes.size();
        // Held at its exit and let go, or killed: either way, it ended.
        EXPECT_TRUE(process.exit_code || !process.signal.empty()) << "pid " << pid << " did not end";
    }
    EXPECT_EQ(forks, 15U);
    EXPECT_EQ(writes, 17U);
    std::map<std::string, std::size_t> events;
    for (const auto& event : report->events) {
        ++events[event.kind];
    }
    EXPECT_EQ(events["fork"], 15U);
    EXPECT_EQ(events["write"], 17U);
    EXPECT_EQ(events["exit"], 16U);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtThePause, testing::Values(SIGINT, SIGTERM),
                         [](const auto& test) { return std::string{sigabbrev_np(test.param)}; });

} // namespace
} // namespace fanout_test
