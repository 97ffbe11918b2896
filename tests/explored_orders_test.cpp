// SPDX-License-Identifier: MIT
// Every order of a run, explored: on programs small enough for every
// interleaving of their points to be run, the outcomes that the reduction
// finds are those that running every interleaving finds; an exploration
// that stops at its budget, or meets a program that no order explains
// (threads, the clock), is never called complete; and an expectation that
// some order breaks is not met, every time.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exploration_report.hpp"
#include "explorer.hpp"
#include "outcome.hpp"
#include "replay_order.hpp"
#include "program_run.hpp"
#include "signal_inbox.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"
#include "unique_fd.hpp"

namespace fanout_test {
namespace {

using fanout_trace::Budget;
using fanout_trace::Exploration;
using fanout_trace::Reduction;
using testing::HasSubstr;

struct Explored {
    Exploration exploration;
    std::set<std::string> keys;
};

// Explores a fixture with its output to /dev/null, as --explore does.
fanout_trace::Options explore_options(const std::string& fixture, const std::vector<std::string>& args, int nothing)
{
    fanout_trace::Options options;
    options.path = fixture_path(fixture);
    options.argv.push_back(options.path);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    for (int& stream : options.streams) {
        stream = nothing;
    }
    options.own_process_group = true;
    options.bound = std::chrono::seconds(30);
    return options;
}

Explored explored(const std::string& fixture, const std::vector<std::string>& args, Reduction reduction,
                  Budget budget, const std::vector<fanout_trace::Expectation>& expectations = {})
{
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const fanout_trace::Options options = explore_options(fixture, args, nothing);
    const fanout_trace::SignalInbox signals{{}};
    Explored result{fanout_trace::explore(options, budget, reduction, expectations, signals), {}};
    ::close(nothing);
    for (const auto& found : result.exploration.outcomes) {
        result.keys.insert(found.outcome.key);
    }
    return result;
}

struct SmallProgram {
    const char* name;
    const char* fixture;
    std::vector<std::string> args;
    std::size_t outcomes; // as every interleaving gives them
};

class EveryInterleaving : public TracedTest<testing::TestWithParam<SmallProgram>> {};

TEST_P(EveryInterleaving, GivesTheOutcomesThatTheReductionFinds)
{
    const SmallProgram& program = GetParam();
    const Budget budget{20000, std::chrono::seconds(300)};
    const Explored reduced = explored(program.fixture, program.args, Reduction::partial_order, budget);
    const Explored every = explored(program.fixture, program.args, Reduction::none, budget);
    ASSERT_TRUE(every.exploration.complete) << every.exploration.stopped;
    ASSERT_TRUE(reduced.exploration.complete) << reduced.exploration.stopped;
    EXPECT_EQ(reduced.keys, every.keys);
    EXPECT_EQ(every.keys.size(), program.outcomes);
    EXPECT_LE(reduced.exploration.runs, every.exploration.runs);
    std::size_t counted = 0;
    for (const auto& found : reduced.exploration.outcomes) {
        counted += found.count;
    }
    EXPECT_EQ(counted, reduced.exploration.runs);
}

INSTANTIATE_TEST_SUITE_P(
    ExploredOrders, EveryInterleaving,
    testing::Values(SmallProgram{"parent_and_child_print", "parent_and_child_print", {}, 3},
                    SmallProgram{"loop_without_wait", "loop_with_wait", {}, 6},
                    SmallProgram{"loop_with_wait", "loop_with_wait", {"wait"}, 1},
                    SmallProgram{"unflushed_before_fork", "unflushed_before_fork", {}, 2}),
    [](const testing::TestParamInfo<SmallProgram>& each) { return std::string{each.param.name}; });

class ExploredOrders : public TracedTest<> {};

TEST_F(ExploredOrders, StoppedAtItsBudgetIsNeverComplete)
{
    const Explored found =
        explored("chain_of_three_names_parents", {}, Reduction::partial_order, Budget{2, std::nullopt});
    EXPECT_EQ(found.exploration.runs, 2U);
    EXPECT_FALSE(found.exploration.complete);
    EXPECT_THAT(found.exploration.stopped, HasSubstr("budget of 2 runs"));
}

TEST_F(ExploredOrders, ProgramsThatNoOrderExplainsAreNeverComplete)
{
    for (const char* fixture : {"prints_the_clock", "forks_beside_a_thread"}) {
        const Explored found = explored(fixture, {}, Reduction::partial_order, Budget{200, std::chrono::seconds(60)});
        EXPECT_FALSE(found.exploration.complete) << fixture;
        EXPECT_FALSE(found.exploration.misfits.empty()) << fixture;
    }
}

std::string file_text(const std::string& path)
{
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Through the command, as a grader runs it: `reaped` is broken in every
// order of a parent that waits once and of one that sleeps instead.
TEST_F(ExploredOrders, ParentsThatDoNotWaitForEveryChildAreNotMetInEveryOrder)
{
    for (const char* fixture : {"waits_once", "sleeps_instead_of_waiting"}) {
        const TempDir dir;
        const RunResult run =
            run_tracer({"--explore=200,60s", "--expect=reaped", "--outcomes=" + (dir / "outcomes"), "-o",
                        dir / "report.txt", fixture_path(fixture)});
        EXPECT_EQ(exit_code(run), 1) << fixture << run.err;
        const std::string report = file_text(dir / "report.txt");
        EXPECT_TRUE(std::regex_search(report, std::regex{"--expect=reaped: not met in ([0-9]+) of \\1 orders"}))
            << report;
        EXPECT_TRUE(std::ifstream{dir / "outcomes/not-met-1.json"}.good()) << fixture;
    }
}

TEST_F(ExploredOrders, EachOutcomeIsPrintedAgainByItsReplayFile)
{
    if (FANOUT_JSON_READER == 0) {
        GTEST_SKIP() << "fanout-trace was built without nlohmann-json, and so without --replay";
    }
    Explored found = explored("chain_of_three_names_parents", {}, Reduction::partial_order,
                              Budget{2000, std::chrono::seconds(120)});
    ASSERT_TRUE(found.exploration.complete) << found.exploration.stopped;
    const TempDir dir;
    std::string why;
    ASSERT_TRUE(fanout_trace::write_replays(found.exploration, dir / "outcomes", false, why)) << why;
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (const auto& outcome : found.exploration.outcomes) {
        auto record = fanout_trace::read_schedule(outcome.replay, why);
        ASSERT_TRUE(record) << why;
        fanout_trace::Options options = explore_options("chain_of_three_names_parents", {}, nothing);
        auto replay = std::make_shared<fanout_trace::ReplayOrder>(std::move(record->points), outcome.replay);
        options.order = replay;
        const fanout_trace::Run again = fanout_trace::trace(options);
        EXPECT_FALSE(replay->divergence()) << *replay->divergence();
        EXPECT_EQ(fanout_trace::outcome_of(again).lines, outcome.outcome.lines) << outcome.replay;
    }
    ::close(nothing);
}

// The command's JSON holds what a script reads: complete, runs, and each
// outcome's output, count and replay file.
TEST_F(ExploredOrders, JsonSaysWhetherItIsCompleteAndListsEachOutcome)
{
    const TempDir dir;
    const RunResult run = run_tracer({"--explore", "--format=json", "--outcomes=" + (dir / "outcomes"), "-o",
                                      dir / "report.json", fixture_path("unflushed_before_fork")});
    ASSERT_EQ(exit_code(run), 0) << run.err;
    const std::string report = file_text(dir / "report.json");
    EXPECT_THAT(report, HasSubstr("\"complete\": true"));
    EXPECT_THAT(report, HasSubstr("\"output\": [\"hello parent\", \"hello child\"]"));
    EXPECT_THAT(report, HasSubstr("\"output\": [\"hello child\", \"hello parent\"]"));
    EXPECT_THAT(report, HasSubstr("\"replay\": \"" + (dir / "outcomes/outcome-2.json") + "\""));
    EXPECT_THAT(report, testing::ContainsRegex("\"runs\": [0-9]+"));
    const RunResult cut = run_tracer({"--explore=1", "--format=json", "--outcomes=" + (dir / "outcomes"), "-o",
                                      dir / "cut.json", fixture_path("unflushed_before_fork")});
    EXPECT_EQ(exit_code(cut), 3) << cut.err;
    EXPECT_THAT(file_text(dir / "cut.json"), HasSubstr("\"complete\": false"));
}

} // namespace
} // namespace fanout_test
