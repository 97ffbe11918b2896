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
#include <iterator>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deadline.hpp"
#include "exploration_report.hpp"
#include "explorer.hpp"
#include "outcome.hpp"
#include "program_run.hpp"
#include "replay_order.hpp"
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

// The time that a search which must complete may take: one that only a hang
// reaches, within the bound of the test itself.
constexpr std::chrono::seconds search_bound{100 * time_scale};

// The outcomes of one exploration, with their keys gathered in a set: two searches that meet the
// same outcomes in different orders, or after different numbers of runs, then compare equal with a
// plain ==.
struct Explored {
    Exploration exploration;
    std::set<std::string> keys;
};

// Explores a fixture with its output to /dev/null, as --explore does.
fanout_trace::Options explore_options(const std::string& fixture, const std::vector<std::string>& args, int nothing)
{
    // The options carry only the number of the descriptor `nothing`. The caller opens it, must
    // keep it open for as long as runs are made with these options, and closes it itself.
    fanout_trace::Options options;
    options.path = fixture_path(fixture);
    // By the convention of exec, argv[0] is the program itself, so the path goes in before the
    // caller's arguments and the fixture sees those from argv[1] on.
    options.argv.push_back(options.path);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::fill(std::begin(options.streams), std::end(options.streams), nothing);
    options.own_process_group = true;
    options.bound = std::chrono::seconds(30);
    return options;
}

// Makes one exploration from start to end and returns it by value, so a test can hold two of them,
// one for each reduction, and compare them. Without expectations given, none are checked.
Explored explored(const std::string& fixture, const std::vector<std::string>& args, Reduction reduction, Budget budget,
                  const std::vector<fanout_trace::Expectation>& expectations = {})
{
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const fanout_trace::Options options = explore_options(fixture, args, nothing);
    const fanout_trace::SignalInbox signals{{}};
    // The keys start empty and are filled from the outcomes below. /dev/null can be closed only
    // once explore() has returned, since the runs that it makes have their streams there.
    Explored result{fanout_trace::explore(options, budget, reduction, expectations, signals), {}};
    ::close(nothing);
    for (const auto& found : result.exploration.outcomes) {
        result.keys.insert(found.outcome.key);
    }
    return result;
}

// One row of the parameterised tests. The name is kept apart from the fixture because one fixture
// can stand in several rows: loop_with_wait runs once without arguments and once with "wait", and
// the two need test names of their own.
struct SmallProgram {
    const char* name;
    const char* fixture;
    std::vector<std::string> args;
    std::size_t outcomes; // as every interleaving gives them
};

class EveryInterleaving : public TracedTest<testing::TestWithParam<SmallProgram>> {};

// Runs the same program under both searches. Reduction::none is the yardstick: it skips nothing,
// so what it finds is what the reduced search has to find with fewer runs or as many.
TEST_P(EveryInterleaving, GivesTheOutcomesThatTheReductionFinds)
{
    const SmallProgram& program = GetParam();
    // At most 20000 runs, and the time bound beside them. Each of the two searches gets the whole
    // budget, and both must end within it, or the assertions on `complete` fail before anything is
    // compared.
    const Budget budget{20000, search_bound};
    const Explored reduced = explored(program.fixture, program.args, Reduction::partial_order, budget);
    const Explored every = explored(program.fixture, program.args, Reduction::none, budget);
    // Asserted before the comparison, since a search that was cut short holds only some of the
    // keys: equal sets would then prove nothing, and unequal ones would not show a fault of the
    // reduction.
    ASSERT_TRUE(every.exploration.complete)
        << every.exploration.stopped << testing::PrintToString(every.exploration.misfits);
    ASSERT_TRUE(reduced.exploration.complete)
        << reduced.exploration.stopped << testing::PrintToString(reduced.exploration.misfits);
    // Equality checks both directions: an outcome that the reduction lost, and one that it reports
    // though no interleaving gives it.
    EXPECT_EQ(reduced.keys, every.keys);
    // The number in the table is independent of both searches. If they shared a mistake and missed
    // the same outcome, their sets would still be equal, and only this line would show it.
    EXPECT_EQ(every.keys.size(), program.outcomes);
    // Equal numbers are allowed, because a program may leave the reduction nothing to skip.
    EXPECT_LE(reduced.exploration.runs, every.exploration.runs);
    // A run ends in one outcome, so the counts of the outcomes must add up to the runs: with
    // counts of 2, 1 and 1, say, there must have been 4. The sum starts from std::size_t{0}
    // because accumulate adds in the type of its start value, which for a plain 0 would be int.
    const std::size_t counted =
        std::accumulate(reduced.exploration.outcomes.begin(), reduced.exploration.outcomes.end(), std::size_t{0},
                        [](std::size_t sum, const fanout_trace::ExploredOutcome& found) { return sum + found.count; });
    EXPECT_EQ(counted, reduced.exploration.runs);
}

// The fixture loop_with_wait has six outcomes without an argument and a single one with "wait", so
// the table holds a program whose order is free and the same one with its order fixed. The lambda
// turns the row's name into the test's name, for which googletest wants unique names of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(ExploredOrders, EveryInterleaving,
                         testing::Values(SmallProgram{"parent_and_child_print", "parent_and_child_print", {}, 3},
                                         SmallProgram{"loop_without_wait", "loop_with_wait", {}, 6},
                                         SmallProgram{"loop_with_wait", "loop_with_wait", {"wait"}, 1},
                                         SmallProgram{"unflushed_before_fork", "unflushed_before_fork", {}, 2}),
                         [](const testing::TestParamInfo<SmallProgram>& each) { return std::string{each.param.name}; });

// The search for one output follows a run only up to its first wrong line,
// and goes the way of the lines looked for: it must still find every
// outcome that the whole exploration finds, and find none where the lines
// are one too many, having looked everywhere.
class LookingForEachOutcome : public TracedTest<testing::TestWithParam<SmallProgram>> {};

// First lists the outcomes with a whole exploration, then makes two searches for each of them: one
// for its exact lines, which must succeed, and one for those lines and one more, which must fail.
TEST_P(LookingForEachOutcome, FindsEveryOutcomeOfTheWholeExplorationAndNoMore)
{
    const SmallProgram& program = GetParam();
    const Budget budget{5000, search_bound};
    const Explored whole = explored(program.fixture, program.args, Reduction::partial_order, budget);
    // The outcomes of this exploration are the list that the loop goes through. Were it not
    // complete, outcomes would go untested without a word.
    ASSERT_TRUE(whole.exploration.complete)
        << whole.exploration.stopped << testing::PrintToString(whole.exploration.misfits);
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const fanout_trace::Options options = explore_options(program.fixture, program.args, nothing);
    const fanout_trace::SignalInbox signals{{}};
    for (const auto& each : whole.exploration.outcomes) {
        // A reference into `whole`, which outlives the loop. The search gets its address, and a
        // search without that last argument is an ordinary exploration.
        const std::vector<std::string>& wanted = each.outcome.lines;
        const Exploration found =
            fanout_trace::explore(options, budget, Reduction::partial_order, {}, signals, &wanted);
        // `printed` is empty when the lines were not found, and otherwise the index of the
        // matching outcome. It has to be an ASSERT, because the next line dereferences it.
        ASSERT_TRUE(found.printed) << "not found, in " << found.runs << " runs: " << testing::PrintToString(wanted);
        EXPECT_EQ(found.outcomes[*found.printed].outcome.lines, wanted);
        EXPECT_LE(found.runs, whole.exploration.runs);
        // The last line is repeated, so {a, b} becomes {a, b, b}: the search can follow the true
        // lines to their end and fails only at the extra one. back() on an empty vector is
        // undefined, hence the other branch for an outcome without lines.
        std::vector<std::string> one_too_many = wanted;
        one_too_many.push_back(wanted.empty() ? "" : wanted.back());
        const Exploration none =
            fanout_trace::explore(options, budget, Reduction::partial_order, {}, signals, &one_too_many);
        // Both checks are needed: not having found the lines means that no order prints them only
        // if the search also went through all the orders.
        EXPECT_TRUE(none.complete) << none.stopped;
        EXPECT_FALSE(none.printed) << testing::PrintToString(one_too_many);
    }
    ::close(nothing);
}

// chain_of_three_names_parents can stand in this table though it is not in that of
// EveryInterleaving: here only the reduced exploration has to be complete, within 5000 runs, and
// running every one of its interleavings would be too much.
INSTANTIATE_TEST_SUITE_P(ExploredOrders, LookingForEachOutcome,
                         testing::Values(SmallProgram{"parent_and_child_print", "parent_and_child_print", {}, 3},
                                         SmallProgram{"loop_without_wait", "loop_with_wait", {}, 6},
                                         SmallProgram{"unflushed_before_fork", "unflushed_before_fork", {}, 2},
                                         SmallProgram{
                                             "chain_of_three_names_parents", "chain_of_three_names_parents", {}, 13}),
                         [](const testing::TestParamInfo<SmallProgram>& each) { return std::string{each.param.name}; });

class ExploredOrders : public TracedTest<> {};

TEST_F(ExploredOrders, StoppedAtItsBudgetIsNeverComplete)
{
    // No time limit is given, so the number of runs is the limit that stops the search, and the
    // reason checked below does not depend on the speed of the machine. Two runs cannot be enough:
    // a run gives one outcome, and the table above counts 13 for this program.
    const Explored found =
        explored("chain_of_three_names_parents", {}, Reduction::partial_order, Budget{2, std::nullopt});
    EXPECT_EQ(found.exploration.runs, 2U);
    EXPECT_FALSE(found.exploration.complete);
    EXPECT_THAT(found.exploration.stopped, HasSubstr("budget of 2 runs"));
}

// Each with the cause named once: what the clock gave, threads, a signal
// sent to another process, and memory that two processes share, where the
// order of what they do is not an order of the processes' steps.
TEST_F(ExploredOrders, ProgramsThatNoOrderExplainsAreNeverComplete)
{
    // Each fixture with a part of the message that its misfit must contain. The rest of the
    // message is left open.
    const std::pair<const char*, const char*> programs[] = {
        {"prints_the_clock", "the program does what no order explains"},
        {"forks_beside_a_thread", "threads, whose order with each other no order of processes sets"},
        {"signals_its_parent", "signalled another with kill("},
        {"waits_on_a_shared_futex", "maps MAP_SHARED memory shared"},
    };
    for (const auto& [fixture, cause] : programs) {
        // Reaching 200 runs or 60 seconds would also leave the exploration incomplete, so
        // `complete` alone does not tell why. The check of the misfits below is what ties the
        // result to the cause.
        const Explored found = explored(fixture, {}, Reduction::partial_order, Budget{200, std::chrono::seconds(60)});
        EXPECT_FALSE(found.exploration.complete) << fixture;
        EXPECT_THAT(found.exploration.misfits, Contains(HasSubstr(cause))) << fixture;
        // Many runs can meet the same cause, yet the list must hold it once. The capture `cause =
        // cause` makes a variable of the lambda's own out of a structured binding, which not every
        // compiler lets a lambda capture by its name.
        EXPECT_EQ(std::count_if(
                      found.exploration.misfits.begin(), found.exploration.misfits.end(),
                      [cause = cause](const std::string& misfit) { return misfit.find(cause) != std::string::npos; }),
                  1)
            << fixture;
    }
}

// The whole file as one string. A file that cannot be opened gives an empty string and no error,
// so a report that was not written shows up as a failed match in the caller.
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
        // A new directory for each fixture, so that a not-met-1.json of the first cannot pass for
        // one of the second.
        const TempDir dir;
        const RunResult run = run_tracer({"--explore=200,60s", "--expect=reaped", "--replays-in=" + (dir / "outcomes"),
                                          "-o", dir / "report.txt", fixture_path(fixture)});
        // Status 1 says that an expectation was not met. A search that ended too early for an
        // answer gives 3, as the tests with --explore=1 below check.
        EXPECT_EQ(exit_code(run), 1) << fixture << run.err;
        const std::string report = file_text(dir / "report.txt");
        // \1 must repeat the number that the group matched, so "not met in 6 of 6 orders" is
        // accepted and "not met in 5 of 6 orders" is not: the expectation has to fail in every
        // order explored. The optional s allows for "1 of 1 order".
        EXPECT_TRUE(std::regex_search(report, std::regex{"--expect=reaped: not met in ([0-9]+) of \\1 orders?"}))
            << report;
        EXPECT_TRUE(std::ifstream{dir / "outcomes/not-met-1.json"}.good()) << fixture;
    }
}

TEST_F(ExploredOrders, EachOutcomeIsPrintedAgainByItsReplayFile)
{
    if (FANOUT_JSON_READER == 0) {
        GTEST_SKIP() << "fanout-trace was built without nlohmann-json, and so without --replay";
    }
    Explored found = explored("chain_of_three_names_parents", {}, Reduction::partial_order, Budget{2000, search_bound});
    ASSERT_TRUE(found.exploration.complete)
        << found.exploration.stopped << testing::PrintToString(found.exploration.misfits);
    const TempDir dir;
    std::string why;
    // Has to come before the loop, which opens the file named by each outcome's `replay`.
    ASSERT_TRUE(fanout_trace::write_replays(found.exploration, dir / "outcomes", false, why)) << why;
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (const auto& outcome : found.exploration.outcomes) {
        auto record = fanout_trace::read_schedule(outcome.replay, why);
        ASSERT_TRUE(record) << why;
        fanout_trace::Options options = explore_options("chain_of_three_names_parents", {}, nothing);
        // The points are moved out of the record, which is not used again. The test keeps its own
        // shared pointer beside the one in the options, so that it can ask after the run whether
        // the order was followed. Each outcome gets a new ReplayOrder and new options.
        auto replay = std::make_shared<fanout_trace::ReplayOrder>(std::move(record->points), outcome.replay);
        options.order = replay;
        const fanout_trace::Run again = fanout_trace::trace(options);
        // Checked as well as the lines, since a run that left the recorded order could still print
        // the same lines by chance.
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
    // The fixture has two outcomes, the two orders of its greetings. The report must list both,
    // and the second must have a replay file with the number 2.
    const RunResult run = run_tracer({"--explore", "--format=json", "--replays-in=" + (dir / "outcomes"), "-o",
                                      dir / "report.json", fixture_path("unflushed_before_fork")});
    ASSERT_EQ(exit_code(run), 0) << run.err;
    const std::string report = file_text(dir / "report.json");
    EXPECT_THAT(report, HasSubstr("\"complete\": true"));
    EXPECT_THAT(report, HasSubstr("\"output\": [\"hello parent\", \"hello child\"]"));
    EXPECT_THAT(report, HasSubstr("\"output\": [\"hello child\", \"hello parent\"]"));
    EXPECT_THAT(report, HasSubstr("\"replay\": \"" + (dir / "outcomes/outcome-2.json") + "\""));
    EXPECT_THAT(report, testing::ContainsRegex("\"runs\": [0-9]+"));
    // One run can show only one of the two outcomes, so the search is cut short: status 3, and a
    // report that is still written but says that it is not complete.
    const RunResult cut = run_tracer({"--explore=1", "--format=json", "--replays-in=" + (dir / "outcomes"), "-o",
                                      dir / "cut.json", fixture_path("unflushed_before_fork")});
    EXPECT_EQ(exit_code(cut), 3) << cut.err;
    EXPECT_THAT(file_text(dir / "cut.json"), HasSubstr("\"complete\": false"));
}

struct AskedOutput {
    const char* name;
    const char* fixture;
    std::vector<std::string> lines; // pids as in a run, or as places
    int status;                     // 0 yes, 1 no
    const char* why;                // in the answer
};

class PossibleOutputs : public TracedTest<testing::TestWithParam<AskedOutput>> {};

// Writes the asked lines to a file, lets the command look for an order that prints them, and
// checks the answer twice: by the exit status and by the words that give the reason.
TEST_P(PossibleOutputs, AreAnsweredWithARunOrTheFirstLineThatNoOrderPrints)
{
    const AskedOutput& asked = GetParam();
    const TempDir dir;
    {
        // The block ends the stream's life, which flushes and closes the file. Without it the
        // command could start while the lines were still in the buffer.
        std::ofstream file{dir / "lines.txt"};
        for (const auto& line : asked.lines) {
            file << line << '\n';
        }
    }
    const RunResult run = run_tracer({"--possible=" + (dir / "lines.txt"), "--replays-in=" + (dir / "outcomes"), "-o",
                                      dir / "answer.txt", fixture_path(asked.fixture)});
    EXPECT_EQ(exit_code(run), asked.status) << run.err;
    const std::string answer = file_text(dir / "answer.txt");
    EXPECT_THAT(answer, HasSubstr(asked.why)) << answer;
}

// The pids in the rows are invented: 100 and 101 need not be those of a run, but must be used
// consistently, so 100 for both parent and child is refused. In the second row places stand for
// pids, [] for the first process and [0] for its first child. "child 101 of 1" names the adopter
// as parent: it is possible after the parent's last line, and impossible while the parent still
// has a line to print.
INSTANTIATE_TEST_SUITE_P(ExploredOrders, PossibleOutputs,
                         testing::Values(AskedOutput{"child_before_parent",
                                                     "parent_and_child_print",
                                                     {"before 100", "child 101 of 100", "parent 100"},
                                                     0,
                                                     "possible: yes: run "},
                                         AskedOutput{"written_as_places",
                                                     "parent_and_child_print",
                                                     {"before []", "parent []", "child [0] of []"},
                                                     0,
                                                     "possible: yes: run "},
                                         AskedOutput{"adopter_after_the_parent",
                                                     "parent_and_child_print",
                                                     {"before 100", "parent 100", "child 101 of 1"},
                                                     0,
                                                     "possible: yes: run "},
                                         AskedOutput{"line_before_its_process_was_made",
                                                     "parent_and_child_print",
                                                     {"child 101 of 100", "before 100", "parent 100"},
                                                     1,
                                                     "possible: no: line 1, \"child 101 of 100\", cannot come there"},
                                         AskedOutput{"line_twice",
                                                     "parent_and_child_print",
                                                     {"before 100", "child 101 of 100", "child 101 of 100"},
                                                     1,
                                                     "no order prints more than 1 of them"},
                                         AskedOutput{"adopter_while_the_parent_runs",
                                                     "parent_and_child_print",
                                                     {"before 100", "child 101 of 1", "parent 100"},
                                                     1,
                                                     "possible: no: line 2, \"child 101 of 1\", cannot come there"},
                                         AskedOutput{"one_pid_for_two_processes",
                                                     "parent_and_child_print",
                                                     {"before 100", "child 100 of 100", "parent 100"},
                                                     1,
                                                     "possible: no: line 2"},
                                         AskedOutput{"a_line_no_process_prints",
                                                     "unflushed_before_fork",
                                                     {"hello world"},
                                                     1,
                                                     "is printed by no order at all"}),
                         [](const testing::TestParamInfo<AskedOutput>& each) { return std::string{each.param.name}; });

// Outputs of real runs, untraced, are each possible, and the replay file
// of the answer prints them again.
TEST_F(ExploredOrders, OutputsOfFreeRunsArePossible)
{
    // The kernel's scheduling decides the order of an untraced run, so several attempts give it
    // the chance to come out in more than one way. Whatever comes out must be possible.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const RunResult free_run = run_program(fixture_path("parent_and_child_print"), Stdout::pipe);
        ASSERT_TRUE(free_run.problem.empty()) << free_run.problem;
        const TempDir dir;
        {
            std::ofstream file{dir / "lines.txt"};
            // The output goes in as it was printed, with the real pids of that run. The traced
            // runs have other pids, so the answer has to match them by the part they play and not
            // by their value.
            file << free_run.out;
        }
        const RunResult run =
            run_tracer({"--possible=" + (dir / "lines.txt"), "--format=json", "--replays-in=" + (dir / "outcomes"),
                        "-o", dir / "answer.json", fixture_path("parent_and_child_print")});
        EXPECT_EQ(exit_code(run), 0) << free_run.out << run.err;
        EXPECT_THAT(file_text(dir / "answer.json"), HasSubstr("\"possible\": \"yes\"")) << free_run.out;
    }
}

TEST_F(ExploredOrders, OutputsNotFoundWithinTheBudgetAreNeverCalledImpossible)
{
    const TempDir dir;
    {
        std::ofstream file{dir / "lines.txt"};
        file << "nothing like it\n";
    }
    // With a single run allowed the search cannot look everywhere. The answer must then be "not
    // found" with status 3, since status 1 would claim that no order prints the line.
    const RunResult run =
        run_tracer({"--explore=1", "--possible=" + (dir / "lines.txt"), "--replays-in=" + (dir / "outcomes"), "-o",
                    dir / "answer.txt", fixture_path("chain_of_three_names_parents")});
    EXPECT_EQ(exit_code(run), 3) << run.err;
    EXPECT_THAT(file_text(dir / "answer.txt"), HasSubstr("possible: not found: "));
}

// Where every interleaving is too many to run, those that the budget
// lets run give no outcome that the reduction misses.
TEST_F(ExploredOrders, OutcomesOfInterleavingsRunWithinABudgetAreAllFoundByTheReduction)
{
    const Explored reduced =
        explored("chain_of_three_names_parents", {}, Reduction::partial_order, Budget{5000, search_bound});
    ASSERT_TRUE(reduced.exploration.complete)
        << reduced.exploration.stopped << testing::PrintToString(reduced.exploration.misfits);
    // Not asserted to be complete, unlike the reduced search above: 1000 runs are a sample of the
    // interleavings, and a sample is enough to catch a missing outcome.
    const Explored every =
        explored("chain_of_three_names_parents", {}, Reduction::none, Budget{1000, std::chrono::seconds(60)});
    // Checks one direction only. The reduced search is complete and may well hold outcomes that
    // the sample did not reach, so the two sets need not be equal.
    for (const auto& found : every.exploration.outcomes) {
        EXPECT_TRUE(reduced.keys.contains(found.outcome.key))
            << "run " << found.first << " of every interleaving printed what the reduction never did:\n"
            << testing::PrintToString(found.outcome.lines);
    }
}

} // namespace
} // namespace fanout_test
