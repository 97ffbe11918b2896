// SPDX-License-Identifier: MIT
// fanout-trace --step at a terminal: the run held after each event, each
// event shown once and in the order it came with the tree so far, Enter
// going on, c letting the rest run and q ending the run with nothing left.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "file_contents.hpp"
#include "paused_run.hpp"
#include "shown_steps.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"
#include "tree_report.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

// Every process that a step lists as alive is held: stopped by the tracer,
// at its exit or elsewhere, and none a zombie yet.
void expect_all_held(const ShownStep& step)
{
    for (const pid_t pid : step.alive) {
        EXPECT_EQ(state_of(pid), 't') << "pid " << pid << " at step " << step.number << ": " << step.event;
    }
}

// Answers each step with Enter until the run ends, and returns the steps.
std::vector<ShownStep> step_to_the_end(PausedRun& run, const Deadline& deadline)
{
    std::vector<ShownStep> steps;
    while (!deadline.passed()) {
        const auto shown = parse_steps(run.read_until(step_question, deadline));
        if (shown.empty()) {
            break; // the run is over, and the terminal closed
        }
        steps.insert(steps.end(), shown.begin(), shown.end());
        expect_all_held(shown.back());
        run.press_enter();
    }
    return steps;
}

// The steps of a run whose events come in one order: each step's event, as
// a pattern where \d+ stands for a pid, and the lines of its tree.
struct ExpectedStep {
    std::string event;
    std::size_t tree_lines;
};

struct SteppedProgram {
    const char* name;
    std::vector<std::string> args;
    std::vector<ExpectedStep> steps;
    int exit_code;
};

void PrintTo(const SteppedProgram& program, std::ostream* out)
{
    *out << program.name;
}

class SteppingThroughAProgram : public TracedTest<testing::TestWithParam<SteppedProgram>> {};

TEST_P(SteppingThroughAProgram, ShowsEachEventInOrderWithTheTreeSoFarAndTheProcessThatActed)
{
    const TempDir dir;
    std::vector<std::string> args{"--step", "-o", dir / "tree"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    PausedRun run{args};
    const auto steps = step_to_the_end(run, Deadline::in(run_bound));
    const int status = wait_status_of(run.finish(), run.pid());

    ASSERT_EQ(steps.size(), GetParam().steps.size()) << run.err();
    for (std::size_t at = 0; at < steps.size(); ++at) {
        const ShownStep& step = steps[at];
        const ExpectedStep& expected = GetParam().steps[at];
        EXPECT_EQ(step.number, at + 1);
        EXPECT_TRUE(std::regex_match(step.event, std::regex{expected.event}))
            << "step " << at + 1 << ": " << step.event << "\nexpected: " << expected.event;
        EXPECT_EQ(step.tree.size(), expected.tree_lines) << "step " << at + 1 << ": " << step.event;
        // The process that acted is marked, and it is the one the event names.
        EXPECT_EQ(step.marked, std::stoi(step.event)) << "step " << at + 1 << ": " << step.event;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == GetParam().exit_code) << "wait status " << status;
    // The last step's tree holds every process of the run.
    const std::string report = file_contents(dir / "tree");
    const auto& last = steps.back().tree;
    EXPECT_EQ(parse_tree_report(report).nodes.size(),
              static_cast<std::size_t>(
                  std::count_if(last.begin(), last.end(),
                                [](const std::string& line) { return line.find("not made:") == std::string::npos; })))
        << report;
}

INSTANTIATE_TEST_SUITE_P(Programs, SteppingThroughAProgram,
                         testing::Values(
                             // Each child ends and is waited for before the next is made.
                             SteppedProgram{"children_made_one_after_another",
                                            {fixture_path("forks_and_reaps"), "2"},
                                            {
                                                {R"(\d+ forked in pass 0 and made \d+)", 2},
                                                {R"(\d+ wrote on fd 1: "child 0 parent_pid: \d+\\n")", 2},
                                                {R"(\d+ has reached its exit \(exit 0\): it is held there, alive)", 2},
                                                {R"(\d+ reaped \d+, which had ended with exit 0)", 2},
                                                {R"(\d+ forked in pass 1 and made \d+)", 3},
                                                {R"(\d+ wrote on fd 1: "child 1\\n")", 3},
                                                {R"(\d+ has reached its exit \(exit 0\): it is held there, alive)", 3},
                                                {R"(\d+ reaped \d+, which had ended with exit 0)", 3},
                                                {R"(\d+ has reached its exit \(exit 0\): it is held there, alive)", 3},
                                            },
                                            0},
                             SteppedProgram{
                                 "a_fork_that_fails",
                                 {"--fail=first", fixture_path("forks_and_reaps"), "1"},
                                 {
                                     {R"(\d+ called fork in pass 0, which failed with EAGAIN and made no process)", 2},
                                     {R"(\d+ has reached its exit \(exit 1\): it is held there, alive)", 2},
                                 },
                                 1}),
                         [](const auto& test) { return std::string{test.param.name}; });

// What a step's event is, by the words after its pid.
std::string kind_of(const ShownStep& step)
{
    for (const char* kind : {" forked ", " called fork ", " wrote ", " has reached its exit ", " was adopted by ",
                             " reaped ", " ended: "}) {
        if (step.event.find(kind) != std::string::npos) {
            return kind;
        }
    }
    return step.event;
}

class SteppingThroughFanout : public TracedTest<testing::Test> {};

TEST_F(SteppingThroughFanout, ShowsEveryForkWriteEndAndAdoptionOnceWithEveryProcessHeld)
{
    const TempDir dir;
    PausedRun run{{"--step", "-o", dir / "tree"}};
    const auto steps = step_to_the_end(run, Deadline::in(run_bound));
    const int status = wait_status_of(run.finish(), run.pid());

    std::map<std::string, std::size_t> kinds;
    std::set<std::string> events;
    for (const ShownStep& step : steps) {
        ++kinds[kind_of(step)];
        EXPECT_TRUE(events.insert(step.event).second) << "shown twice: " << step.event;
        EXPECT_NE(step.marked, -1) << step.event;
        EXPECT_THAT(step.tops, testing::Not(IsEmpty())) << step.event;
    }
    const std::string report = file_contents(dir / "tree");
    const TreeReport tree = parse_tree_report(report);
    const auto adoptions =
        static_cast<std::size_t>(std::count_if(tree.nodes.begin(), tree.nodes.end(), [](const auto& node) {
            return node.second.text.find("adopted by") != std::string::npos;
        }));
    EXPECT_EQ(kinds[" forked "], 15U);
    EXPECT_EQ(kinds[" wrote "], 17U);
    EXPECT_EQ(kinds[" has reached its exit "], 16U);
    // Only an orphan that printed after its adoption shows it in the report;
    // every orphan's adoption is a step.
    EXPECT_GE(kinds[" was adopted by "], adoptions);
    // Each process but the first is reaped by its adopter; a reap that
    // comes once nothing is held any more has no step of its own.
    EXPECT_LE(kinds[" reaped "], 15U);
    EXPECT_EQ(steps.size(), 15U + 17U + 16U + kinds[" was adopted by "] + kinds[" reaped "]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(tree.nodes.size(), 16U) << report;
    EXPECT_THAT(tree.summary, HasSubstr("17 lines written; exit status 0 from all 16")) << report;
}

struct ContinueAnswer {
    const char* name;
    const char* typed;
    bool carriage_returns_kept; // the terminal passes "\r" on, as after `stty -icrnl`
};

class ContinuingAStep : public TracedTest<testing::TestWithParam<ContinueAnswer>> {};

TEST_P(ContinuingAStep, LetsTheRestRunWithoutSteppingAtC)
{
    const TempDir dir;
    PausedRun run{{"--step", "-o", dir / "tree"}};
    if (GetParam().carriage_returns_kept) {
        run.keep_carriage_returns();
    }
    const auto first = parse_steps(run.read_until(step_question, Deadline::in(run_bound)));
    ASSERT_EQ(first.size(), 1U);
    run.type(GetParam().typed);
    const std::string after = run.read_until(step_question, Deadline::in(run_bound));
    const int status = wait_status_of(run.finish(), run.pid());

    EXPECT_THAT(parse_steps(after), IsEmpty()) << after;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    const std::string report = file_contents(dir / "tree");
    EXPECT_EQ(parse_tree_report(report).nodes.size(), 16U) << report;
    EXPECT_THAT(report, HasSubstr("17 lines written; exit status 0 from all 16"));
}

INSTANTIATE_TEST_SUITE_P(Answers, ContinuingAStep,
                         testing::Values(ContinueAnswer{"c", "c\n", false},
                                         ContinueAnswer{"c_with_blanks", " c\t\n", false},
                                         ContinueAnswer{"c_ended_by_a_carriage_return", "c\r\n", true}),
                         [](const auto& test) { return std::string{test.param.name}; });

TEST_F(SteppingThroughFanout, AsksAgainAtAnAnswerItDoesNotKnow)
{
    const TempDir dir;
    PausedRun run{{"--step", "-o", dir / "tree"}};
    ASSERT_EQ(parse_steps(run.read_until(step_question, Deadline::in(run_bound))).size(), 1U);
    run.type("next\n");
    const std::string again = run.read_until("or type c or q and Enter.", Deadline::in(run_bound));
    run.press_enter();
    const auto second = parse_steps(run.read_until(step_question, Deadline::in(run_bound)));
    run.type("c\n");
    run.finish();

    EXPECT_THAT(again, HasSubstr("'next' is not an answer here"));
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(second.front().number, 2U);
}

TEST_F(SteppingThroughFanout, EndsTheRunAtQAsAtCtrlCLeavingNoProcessAndNoZombie)
{
    const TempDir dir;
    PausedRun run{{"--step", "-o", dir / "tree"}};
    std::set<pid_t> seen;
    for (int step = 0; step < 4; ++step) {
        const auto shown = parse_steps(run.read_until(step_question, Deadline::in(run_bound)));
        ASSERT_EQ(shown.size(), 1U) << "step " << step + 1;
        seen.insert(shown.front().alive.begin(), shown.front().alive.end());
        if (step < 3) {
            run.press_enter();
        }
    }
    run.type("q\n");
    const int status = wait_status_of(run.finish(), run.pid());

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
    EXPECT_THAT(run.err(), HasSubstr("stopped by SIGINT"));
    const std::string report = file_contents(dir / "tree");
    const TreeReport tree = parse_tree_report(report);
    EXPECT_THAT(tree.summary, HasSubstr("not complete: stopped by SIGINT")) << report;
    for (const auto& [pid, node] : tree.nodes) {
        seen.insert(pid);
        EXPECT_THAT(node.text, testing::Not(HasSubstr("did not end"))) << report;
    }
    // Every process of the run has been reaped: none is left, running,
    // stopped or a zombie.
    EXPECT_GE(seen.size(), 2U);
    for (const pid_t pid : seen) {
        EXPECT_EQ(state_of(pid), '?') << "pid " << pid << " is still there";
    }
}

} // namespace
} // namespace fanout_test
