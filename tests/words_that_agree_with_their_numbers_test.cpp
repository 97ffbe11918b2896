// SPDX-License-Identifier: MIT
// Every sentence that counts something says it in the number it counts:
// one parent is "it" and one zombie "a child" at the pause, one byte that
// could not be read is "1 byte", and one process that the time limit caught
// is "1 process seen".
#include <cerrno>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "expectation.hpp"
#include "hand_built_run.hpp"
#include "program_run.hpp"
#include "report.hpp"
#include "trace_command.hpp"
#include "trace_status.hpp"
#include "traced_test.hpp"
#include "zombie_prompt.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::Not;

fanout_trace::Expectation parse(const std::string& text)
{
    std::string why;
    auto parsed = fanout_trace::parse_expectation(text, why);
    if (!parsed) {
        throw std::invalid_argument(why);
    }
    return *parsed;
}

struct Paused {
    const char* name;
    int held;    // parents held at their exit, alive
    int waiting; // parents asleep in a wait
    int zombies; // children ended under them, not reaped
    const char* says;
    const char* look; // the words before " from another terminal"
};

// Held parents are 100 and up, parents in a wait 200 and up, and the
// zombies 300 and up, each a child of the first parent.
fanout_trace::Run paused_run(const Paused& paused, std::vector<pid_t>& waiting)
{
    HandBuiltRun run{99, 100, "/bin/p"};
    int pass = 0;
    for (int i = 1; i < paused.held; ++i, ++pass) {
        run.fork(100, pass, 100 + i, pass);
    }
    for (int i = 0; i < paused.waiting; ++i, ++pass) {
        run.fork(100, pass, 200 + i, pass);
        waiting.push_back(200 + i);
    }
    for (int i = 0; i < paused.zombies; ++i, ++pass) {
        run.fork(100, pass, 300 + i, pass).exit(300 + i, 0, 100 + i);
    }
    if (paused.held == 0) {
        waiting.push_back(100);
    }
    return run.run();
}

void PrintTo(const Paused& paused, std::ostream* out)
{
    *out << paused.name;
}

class ZombiePrompt : public testing::TestWithParam<Paused> {};

TEST_P(ZombiePrompt, SaysItsCountsInTheirNumber)
{
    std::vector<pid_t> waiting;
    const fanout_trace::Run run = paused_run(GetParam(), waiting);
    const std::string prompt = fanout_trace::zombie_prompt(run, waiting);
    EXPECT_THAT(prompt, HasSubstr(GetParam().says)) << prompt;
    EXPECT_THAT(prompt, HasSubstr(std::string{"\n"} + GetParam().look + " from another terminal")) << prompt;
    const std::string them = std::string{GetParam().look} == "Look at it" ? "it" : "them";
    EXPECT_THAT(prompt, HasSubstr("let " + them + " go.")) << prompt;
}

INSTANTIATE_TEST_SUITE_P(
    Counts, ZombiePrompt,
    testing::Values(
        Paused{"one_parent_one_zombie", 1, 0, 1,
               "fanout-trace: 1 parent held at its exit, alive, with 1 zombie under it\n"
               "(a child that has ended, and that no wait has reaped yet):\n",
               "Look at them"},
        Paused{"one_parent_no_zombie", 1, 0, 0,
               "fanout-trace: 1 parent held at its exit, alive, and no zombie under it:\n", "Look at it"},
        Paused{"parents_and_zombies", 2, 0, 3,
               "fanout-trace: 2 parents held at their exit, alive, with 3 zombies under them\n"
               "(children that have ended, and that no wait has reaped yet):\n",
               "Look at them"},
        Paused{"one_held_one_waiting", 1, 1, 1,
               "fanout-trace: 1 parent held at its exit, alive, 1 asleep in a wait for its children, with 1 zombie "
               "under them\n(a child that has ended",
               "Look at them"},
        Paused{"only_a_parent_in_a_wait", 0, 0, 1,
               "fanout-trace: 1 parent asleep in a wait for its children, with 1 zombie under it\n"
               "(a child that has ended, and that no wait has reaped yet):\n  held: none\n",
               "Look at them"}),
    [](const testing::TestParamInfo<Paused>& param_info) { return std::string{param_info.param.name}; });

// One write of two bytes of which one was kept, and one of two bytes of
// which one could not be read; one child, reaped by its parent.
TEST(ReportsOfOneByte, SayOneByteAndTheOneProcessBelowTheFirst)
{
    HandBuiltRun built{99, 100, "/bin/b"};
    built.fork(100, 0, 101, 5).exit(101, 0, 6).reaped(101, 100, 0, 7);
    fanout_trace::Run run = built.run();
    fanout_trace::Write not_kept;
    not_kept.fd = 1;
    not_kept.result = 2;
    not_kept.bytes = "a";
    not_kept.at_us = 1;
    fanout_trace::Write unread = not_kept;
    unread.unread = 1;
    unread.at_us = 2;
    run.processes[100].writes = {not_kept, unread};

    std::ostringstream tree;
    fanout_trace::write_tree(tree, run, false, true);
    EXPECT_THAT(tree.str(), HasSubstr("100 wrote on fd 1: \"a\" and 1 byte more, not kept\n"));
    EXPECT_THAT(tree.str(), HasSubstr("100 wrote on fd 1: \"a\" and 1 byte that could not be read\n"));
    EXPECT_THAT(tree.str(), HasSubstr(" (and 1 byte that could not be read, which the line count leaves out)"));
    EXPECT_THAT(tree.str(), Not(HasSubstr("1 bytes")));

    const auto verdicts = fanout_trace::judge({parse("reaped"), parse("lines=0")}, run);
    EXPECT_EQ(verdicts[0].detail, "the one process below the first was reaped by its own parent");
    EXPECT_EQ(verdicts[1].detail, "the lines cannot be counted: 1 byte written could not be read");
}

using RunOfOneProcess = TracedTest<>;

TEST_F(RunOfOneProcess, CaughtByTheTimeLimitIsOneProcessSeenHeldAtNone)
{
    const RunResult run = run_tracer({"--time-limit=0.2s", "/bin/sleep", "60"});
    ASSERT_THAT(run.problem, testing::IsEmpty());
    EXPECT_EQ(exit_code(run), timed_out);
    EXPECT_THAT(run.err, HasSubstr("the time limit ran out before the run was over: 1 process seen, 0 ended, 0 held "
                                   "at their exit"));
}

} // namespace
} // namespace fanout_test
