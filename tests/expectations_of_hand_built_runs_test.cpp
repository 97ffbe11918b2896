// SPDX-License-Identifier: MIT
// The verdict on each expectation is a function of the run alone, so each
// shape and condition is judged here, met and not met, on runs made by
// hand, with the sentence that says why; and the verdict's text, with both
// trees side by side, and the JSON's expectations are held word for word.
#include <algorithm>
#include <csignal>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "expectation.hpp"
#include "hand_built_run.hpp"
#include "report.hpp"
#include "verdict_report.hpp"

namespace fanout_test {
namespace {

using fanout_trace::Expectation;
using fanout_trace::Run;
using testing::HasSubstr;

// The number stands in as the parent of each run's first process. parents_printed spells it out in
// the text "parent_pid: 90", which must agree with it for true-parents to be met, so the two
// change together.
constexpr pid_t tracer = 90;

// The tree ((())()): 100 makes 101 in pass 0 and 102 in pass 1, and 101
// makes 103 in pass 1. Each process prints one line at its end.
HandBuiltRun binomial_2()
{
    // The last argument of each call is the time of the event. The start line is a whole line with
    // its newline at time 5, before the first fork at 10, and that is what start-once looks for.
    // Moved after the fork, or left without its newline, it would no longer count as written
    // before it.
    HandBuiltRun run{tracer, 100, "/bin/b2"};
    run.write(100, 1, "|START| 100\n", 5).fork(100, 0, 101, 10).fork(100, 1, 102, 20).fork(101, 1, 103, 30);
    // Times grow with the pid: 100 writes at 200 and exits at 300, 103 writes at 203 and exits at
    // 303. No adoption is recorded, so no-orphans is still met although 100 ends first. With the
    // start line these four lines make the 5 that lines=5 expects.
    for (const pid_t pid : {103, 102, 101, 100}) {
        run.write(pid, 1, "FINISH| " + std::to_string(pid) + "\n", 100 + pid).exit(pid, 0, 200 + pid);
    }
    // Other builders and rows go on from this value, adding lines, reap records or an early end,
    // so a change here also moves the counts that they expect.
    return run;
}

// 100 makes 101, which makes 102.
HandBuiltRun chain_3()
{
    HandBuiltRun run{tracer, 100, "/bin/chain"};
    // The processes end from the deepest up, so none is left without its parent. No line is
    // written; the rows that use this run judge its shape and its number of processes.
    run.fork(100, 0, 101, 10).fork(101, 1, 102, 20).exit(102, 0, 30).exit(101, 0, 40).exit(100, 0, 50);
    return run;
}

// 100 makes 101 and 102, which make none.
HandBuiltRun fan_3()
{
    HandBuiltRun run{tracer, 100, "/bin/fan"};
    // It has as many processes as chain_3, so a chain:3 judged against it has to fail on the shape
    // and not on the count.
    run.fork(100, 0, 101, 10).fork(100, 1, 102, 20).exit(101, 0, 30).exit(102, 0, 40).exit(100, 0, 50);
    return run;
}

// binomial:2 whose first process ended before its children: both were
// adopted by 1. 102 was killed by SIGSEGV, 103 exited 3.
HandBuiltRun orphans()
{
    HandBuiltRun run{tracer, 100, "/bin/b2"};
    // 103 is made by 101, which lives until 70, so the end of 100 at 40 leaves 103 its parent.
    // That is why two processes are orphans here and not three.
    run.fork(100, 0, 101, 10).fork(100, 1, 102, 20).fork(101, 1, 103, 30).exit(100, 0, 40);
    // Both adoptions carry the time at which 100 exits. The kill of 102 and the status 3 of 103
    // serve the exit=0 row, which expects just those two to be named, since 100 and 101 exit with
    // 0.
    run.adopted(101, 1, 40).adopted(102, 1, 40).killed(102, SIGSEGV, 50).exit(103, 3, 60).exit(101, 0, 70);
    return run;
}

// The start line left in the first process's buffer at its forks: each of
// the four processes writes it at its end.
HandBuiltRun start_line_copied()
{
    HandBuiltRun run{tracer, 100, "/bin/noflush"};
    // Nothing is written before the fork at time 10, and so start-once finds no line of the first
    // process to follow.
    run.fork(100, 0, 101, 10).fork(100, 1, 102, 20).fork(101, 1, 103, 30);
    for (const pid_t pid : {103, 102, 101, 100}) {
        // One write holds two lines, so the four processes write 4 x 2 = 8 lines, where binomial_2
        // writes 5.
        run.write(pid, 1, "|START| 100\nFINISH| " + std::to_string(pid) + "\n", 100 + pid).exit(pid, 0, 200 + pid);
    }
    return run;
}

// binomial_2 whose every process also wrote a line on standard error.
HandBuiltRun messages_on_standard_error()
{
    HandBuiltRun run = binomial_2();
    for (const pid_t pid : {100, 101, 102, 103}) {
        // The four notes go to descriptor 2 and leave the 5 lines on descriptor 1 as they were. So
        // lines counts 9, lines:stdout 5 and lines:stderr 4, three numbers that cannot be mistaken
        // for one another.
        run.write(pid, 2, "note\n", 50 + pid);
    }
    return run;
}

// Each process of `orphans` printing the parent it had: 100 the tracer, 101
// and 102 the adopter 1, which their parent's end gave them, 103 its parent.
HandBuiltRun parents_printed()
{
    HandBuiltRun run{tracer, 100, "/bin/b2"};
    run.fork(100, 0, 101, 10).fork(100, 1, 102, 20).fork(101, 1, 103, 30);
    // The order in time decides which parent is true: 100 prints 90 at 35, while it lives, and 101
    // and 102 pass to 1 at 40.
    run.write(100, 1, "parent_pid: 90\n", 35).exit(100, 0, 40).adopted(101, 1, 40).adopted(102, 1, 40);
    run.write(103, 1, "parent_pid: 101\n", 45).exit(103, 0, 50);
    // These two print 1 at 55 and 65, after their adoption at 40. Printed before 40, the same line
    // would name a parent that they did not have yet.
    run.write(101, 1, "parent_pid: 1\n", 55).exit(101, 0, 60).write(102, 1, "parent_pid: 1\n", 65).exit(102, 0, 70);
    return run;
}

// A start line written in two pieces before the fork, and a child that
// writes the same text again.
HandBuiltRun start_line_in_pieces_written_again()
{
    HandBuiltRun run{tracer, 100, "/bin/twice"};
    // Neither piece is a whole line by itself; joined, they give "|START| 100" and its newline
    // before the fork at 10. The judge has to put a process's writes together before it looks for
    // lines.
    run.write(100, 1, "|START|", 1).write(100, 1, " 100\n", 2).fork(100, 0, 101, 10);
    // The second copy goes to descriptor 2, while the first went to 1. The row that uses this run
    // expects "written 2 times", so copies are counted across descriptors.
    run.write(101, 2, "|START| 100\n", 20).exit(101, 0, 30).exit(100, 0, 40);
    return run;
}

// The reap records of binomial_2: each reaped by `reaper(key)`, or never
// where that gives 0.
Run reaped_by(const std::function<pid_t(const fanout_trace::Process&)>& reaper)
{
    Run run = binomial_2().run();
    for (auto& [key, process] : run.processes) {
        // The first process has no parent within the run, and the reaped condition speaks of the
        // processes below the first, so it gets no record.
        if (key == run.first) {
            continue;
        }
        // Just 0 means that no record is made. A reaper of -1 is stored like any other, and the
        // verdict then calls it the adopter.
        if (const pid_t by = reaper(process); by != 0) {
            // The reap comes one unit of time after the process's end and carries the status it
            // ended with, as waitpid would give it.
            process.reaped = fanout_trace::Reap{by, process.ended_us + 1, process.status};
        }
    }
    return run;
}

// Parses the text of an expectation, and throws with the parser's reason where it is refused. A
// mistyped expectation in a test then fails with that reason instead of an empty optional being
// dereferenced.
Expectation expectation(const std::string& text)
{
    std::string why;
    auto parsed = fanout_trace::parse_expectation(text, why);
    if (!parsed) {
        throw std::invalid_argument(why);
    }
    return *parsed;
}

// One row of the tables below: a run, one expectation put to it, and the verdict that must come
// out.
struct Judged {
    const char* name;
    // A function and not a finished run, so that each run is built when its test runs and not when
    // the tests are registered.
    std::function<Run()> run;
    const char* asked;
    bool met;
    // Compared whole, so any change to the wording of a verdict has to be made in these rows too.
    const char* detail;
};

// Two tables are run through this suite, ShapesAndConditions for whole runs and AtACall for the
// parts of a run below a call.
class Expectations : public testing::TestWithParam<Judged> {};

TEST_P(Expectations, AreMetOrNotWithTheReasonSaid)
{
    const Judged& judged = GetParam();
    const auto verdicts = fanout_trace::judge({expectation(judged.asked)}, judged.run());
    // An ASSERT, as the lines after it index the first verdict.
    ASSERT_EQ(verdicts.size(), 1U);
    EXPECT_EQ(verdicts[0].asked, judged.asked);
    EXPECT_EQ(verdicts[0].met, judged.met) << verdicts[0].detail;
    EXPECT_EQ(verdicts[0].detail, judged.detail);
    // Both trees are drawn for a shape that a run that ended was judged not to meet.
    const std::string asked{judged.asked};
    // A place may hold a colon of its own, so it is cut off before colons are looked for:
    // "processes=1@8:5" becomes "processes=1", which is no shape, and "fan:2@8:13" becomes
    // "fan:2", which is one. Without an '@', find gives npos and substr keeps the whole text.
    const std::string before_place = asked.substr(0, asked.find('@'));
    // "lines:stdout=5" has a colon too but is a count, hence the test for "lines" beside the one
    // for ':'.
    const bool shape = !before_place.starts_with("lines") && before_place.find(':') != std::string::npos;
    // A difference must be there exactly when a shape was judged and not met: not for a count, not
    // for a shape that was met, and not for a run that ended early, whose detail begins "not
    // judged".
    EXPECT_EQ(verdicts[0].difference.has_value(),
              shape && !judged.met && !verdicts[0].detail.starts_with("not judged"));
}

// Takes a plain function pointer, so a builder can be passed by name, or a lambda that captures
// nothing and adds an event to a builder's run, as the orphans row with an extra line does.
Run run_of(HandBuiltRun (*make)())
{
    return make().run();
}

// The number in a shape counts differently by its kind: binomial:N is 2^N processes, so binomial:2
// is 4, while chain:N and fan:N count every process, so fan:4 is a first process with 3 children.
// "N expected" follows the run's process count in a detail just where the two counts differ. The
// lambda at the end turns each row's name into a test name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ShapesAndConditions, Expectations,
    testing::Values(
        Judged{"binomial_met", [] { return run_of(binomial_2); }, "binomial:2", true,
               "the run made this tree, 4 processes"},
        Judged{"tree_met_with_its_children_in_another_order", [] { return run_of(binomial_2); }, "tree:(()(()))", true,
               "the run made this tree, 4 processes"},
        Judged{"binomial_0_is_one_process",
               [] {
                   // No fork at all: 2^0 = 1 process, the smallest tree there is.
                   return HandBuiltRun{tracer, 100, "/bin/one"}.exit(100, 0, 1).run();
               },
               "binomial:0", true, "the run made this tree, 1 process"},
        Judged{"binomial_not_met_by_a_chain", [] { return run_of(chain_3); }, "binomial:2", false,
               "the run made another tree: 3 processes, 4 expected; the first difference: the first process, 100, "
               "has 1 child, 2 expected"},
        // 101 stands for the expected leaf, so 102 for the process with a child.
        Judged{"binomial_not_met_below_the_first", [] { return run_of(fan_3); }, "binomial:2", false,
               "the run made another tree: 3 processes, 4 expected; the first difference: process 102 (made in pass "
               "1 by 100) has 0 children, 1 expected"},
        Judged{"chain_met", [] { return run_of(chain_3); }, "chain:3", true, "the run made this tree, 3 processes"},
        Judged{"chain_not_met_by_a_fan_of_as_many", [] { return run_of(fan_3); }, "chain:3", false,
               "the run made another tree: 3 processes; the first difference: the first process, 100, has 2 "
               "children, 1 expected"},
        Judged{"chain_not_met_by_a_longer_one", [] { return run_of(chain_3); }, "chain:4", false,
               "the run made another tree: 3 processes, 4 expected; the first difference: process 102 (made in pass "
               "1 by 101) has 0 children, 1 expected"},
        Judged{"fan_met", [] { return run_of(fan_3); }, "fan:3", true, "the run made this tree, 3 processes"},
        Judged{"fan_not_met_by_a_binomial_tree", [] { return run_of(binomial_2); }, "fan:4", false,
               "the run made another tree: 4 processes; the first difference: the first process, 100, has 2 "
               "children, 3 expected"},
        Judged{"tree_not_met", [] { return run_of(binomial_2); }, "tree:((()())())", false,
               "the run made another tree: 4 processes, 5 expected; the first difference: process 101 (made in pass "
               "0 by 100) has 1 child, 2 expected"},
        Judged{"processes_met", [] { return run_of(binomial_2); }, "processes=4", true, "4 processes"},
        Judged{"processes_not_met", [] { return run_of(chain_3); }, "processes=4", false, "3 processes, 4 expected"},
        Judged{"exit_met", [] { return run_of(binomial_2); }, "exit=0", true, "all 4 processes exited with status 0"},
        Judged{"exit_not_met_by_a_signal_or_another_status", [] { return run_of(orphans); }, "exit=0", false,
               "2 of 4 processes did not exit with status 0: 102 SIGSEGV, 103 exit 3"},
        Judged{"exit_of_the_highest_status_met",
               [] {
                   // 255 is the highest status that the parser takes; 256 is refused in the table
                   // of bad expectations.
                   return HandBuiltRun{tracer, 100, "/bin/one"}.exit(100, 255, 1).run();
               },
               "exit=255", true, "the one process exited with status 255"},
        Judged{"exit_not_met_by_a_process_that_did_not_end",
               [] {
                   // With no exit recorded the process counts against exit=0 and is said not to
                   // have ended. The run is still judged, as it was not marked as ended early.
                   return HandBuiltRun{tracer, 100, "/bin/one"}.run();
               },
               "exit=0", false, "1 of 1 process did not exit with status 0: 100 did not end"},
        Judged{"no_orphans_met", [] { return run_of(binomial_2); }, "no-orphans", true,
               "no process outlived its parent"},
        Judged{"no_orphans_not_met", [] { return run_of(orphans); }, "no-orphans", false,
               "2 processes outlived their parents: 101 (adopted by 1 when 100 ended), 102 (adopted by 1 when 100 "
               "ended)"},
        Judged{"no_orphans_not_met_by_one_that_printed_its_parent_first",
               [] { return run_of([] { return orphans().write(101, 1, "parent_pid: 100\n", 35); }); }, "no-orphans",
               false,
               "2 processes outlived their parents: 101 (adopted by 1 when 100 ended, after it had printed 100 as its "
               "parent), 102 (adopted by 1 when 100 ended)"},
        Judged{"reaped_met", [] { return reaped_by([](const auto& process) { return process.parent; }); }, "reaped",
               true, "each of the 3 processes below the first was reaped by its own parent"},
        Judged{"reaped_not_met",
               [] {
                   return reaped_by([](const auto& process) -> pid_t {
                       // 101 gets 0 and so no record, 102 gets -1 and so its adopter, and 103 its
                       // own parent 101. Two of the three fail, each with a wording of its own.
                       return process.pid == 101 ? 0 : process.pid == 102 ? -1 : process.parent;
                   });
               },
               "reaped", false,
               "2 processes of 3 below the first were not reaped by their own parent: 101 never reaped, 102 "
               "reaped by its adopter, not its parent 100"},
        Judged{"reaped_not_met_by_another_of_the_run",
               [] {
                   // 100 is the parent of 103's parent and belongs to the run, so the detail names
                   // it by its pid and does not call it an adopter.
                   return reaped_by(
                       [](const auto& process) -> pid_t { return process.pid == 103 ? 100 : process.parent; });
               },
               "reaped", false,
               "1 process of 3 below the first was not reaped by its own parent: 103 reaped by 100, not its parent "
               "101"},
        Judged{"lines_met", [] { return run_of(binomial_2); }, "lines=5", true,
               "5 lines written, on standard output, standard error and any other descriptor together"},
        Judged{"lines_not_met", [] { return run_of(start_line_copied); }, "lines=5", false,
               "8 lines written, on standard output, standard error and any other descriptor together, 5 expected"},
        Judged{"lines_of_both_streams_counted_together", [] { return run_of(messages_on_standard_error); }, "lines=5",
               false,
               "9 lines written, on standard output, standard error and any other descriptor together, 5 expected"},
        Judged{"lines_of_standard_output_alone", [] { return run_of(messages_on_standard_error); }, "lines:stdout=5",
               true, "5 lines written on standard output"},
        Judged{"lines_of_standard_error_alone", [] { return run_of(messages_on_standard_error); }, "lines:stderr=5",
               false, "4 lines written on standard error, 5 expected"},
        Judged{"true_parents_met_by_the_parent_or_the_adopter", [] { return run_of(parents_printed); }, "true-parents",
               true, "each of the 4 processes printed its true parent, or the adopter it had then"},
        Judged{"true_parents_not_met_by_an_invented_parent",
               [] { return run_of([] { return parents_printed().write(103, 1, "parent_pid: 102\n", 300); }); },
               "true-parents", false,
               "1 process of 4 did not print a parent that it had: 103 printed 102, its parent was 101"},
        Judged{"true_parents_not_met_by_a_process_that_printed_none", [] { return run_of(binomial_2); }, "true-parents",
               false,
               "4 processes of 4 did not print a parent that they had: 100 printed no parent_pid, 101 printed no "
               "parent_pid, 102 printed no parent_pid, 103 printed no parent_pid"},
        Judged{"start_once_met", [] { return run_of(binomial_2); }, "start-once", true,
               "\"|START| 100\", which the first process wrote before its first fork, was written once"},
        Judged{"start_once_not_met_by_a_line_left_in_the_buffer", [] { return run_of(start_line_copied); },
               "start-once", false,
               "the first process wrote no whole line before its first fork: a line printed but left in its buffer "
               "then is copied into every child (flush standard output before forking)"},
        Judged{"start_once_not_met_by_a_line_written_again", [] { return run_of(start_line_in_pieces_written_again); },
               "start-once", false,
               "\"|START| 100\", which the first process wrote before its first fork, was written 2 times"},
        Judged{"nothing_judged_in_a_run_ended_early",
               [] {
                   // The tree of this run would meet binomial:2, so the row shows that an early
                   // end overrides even a shape that fits. The reason given here comes back in
                   // brackets in the detail.
                   return binomial_2()
                       .ended_early(fanout_trace::Outcome::bound_ran_out, "the run lasted longer than 2s")
                       .run();
               },
               "binomial:2", false, "not judged: the run did not end by itself (the run lasted longer than 2s)"}),
    [](const testing::TestParamInfo<Judged>& param_info) { return std::string{param_info.param.name}; });

// A run whose calls' places are known: 100 makes 101 by the fork on line 7
// and 102 by the one on line 9; each of those makes one more by the fork on
// line 8, 103 and 104. 101 reaps 103; 104 is reaped by its adopter. Where
// `line_by_103`, 103 writes a line, and 104 none.
fanout_trace::CallSite fork_at(int line, int column)
{
    // Every site lies in the same file and function; line and column alone tell the calls apart.
    fanout_trace::CallSite site;
    site.call = "fork";
    site.program = "/src/b";
    // A full path, while the expectations ask for "b.c" and the details print "b.c:9:9": the
    // directory is no part of the match or of the message.
    site.file = "/src/b.c";
    site.function = "main";
    site.line = line;
    site.column = column;
    return site;
}

Run run_with_places(bool line_by_103)
{
    HandBuiltRun run{tracer, 100, "/src/b"};
    // made_at names the child whose fork it describes, so it follows that child's fork.
    run.fork(100, 0, 101, 10).made_at(101, fork_at(7, 9)).fork(100, 1, 102, 20).made_at(102, fork_at(9, 9));
    run.fork(101, 1, 103, 30).made_at(103, fork_at(8, 13)).fork(102, 2, 104, 40).made_at(104, fork_at(8, 13));
    if (line_by_103) {
        // Written at 45, before 103 exits at 50. It gives 103 one line and leaves 104 with none,
        // so lines=1@8 holds for one of the two processes made there and fails for the other.
        run.write(103, 1, "a line\n", 45);
    }
    // 101 reaps 103 at 55 and exits at 60. 101 and 102 get no reap records of their own, yet
    // reaped@7 is met: the condition concerns what lies below the process made at the call, not
    // that process itself.
    run.exit(103, 0, 50).reaped(103, 101, W_EXITCODE(0, 0), 55).exit(101, 0, 60).exit(102, 0, 62);
    // 102 exits at 62 without waiting, so 104 passes to the adopter, ends at 70 and is reaped by
    // -1. This is the failure that reaped@9 must find.
    run.adopted(104, 1, 62).exit(104, 0, 70).reaped(104, -1, W_EXITCODE(0, 0), 70).exit(100, 0, 80);
    return run.run();
}

// Gives the run without the line of 103 as a function of no arguments, so that rows can name it
// directly as their run.
Run with_places()
{
    return run_with_places(false);
}

INSTANTIATE_TEST_SUITE_P(
    AtACall, Expectations,
    testing::Values(
        Judged{"reaped_below_the_call_on_a_line", with_places, "reaped@7", true,
               "1 process made at line 7; for it: the one process below it was reaped by its own parent"},
        Judged{"not_reaped_below_the_call_on_a_line", with_places, "reaped@9", false,
               "1 process made at line 9, not as expected; for process 102 (made in pass 1 by 100 with the fork() "
               "at b.c:9:9 in main): 1 process of 1 below it was not reaped by its own parent: 104 (made at "
               "b.c:8:13) reaped by its adopter, not its parent 102"},
        Judged{"a_shape_below_the_call_in_a_file", with_places, "chain:2@b.c:7", true,
               "1 process made at b.c:7; for it: the run made this tree, 2 processes"},
        Judged{"no_call_at_that_line_of_another_file", with_places, "reaped@c.c:7", false,
               "no process was made by a call at c.c:7"},
        Judged{"a_count_met_below_one_of_two_and_not_the_other", [] { return run_with_places(true); }, "lines=1@8",
               false,
               "2 processes made at line 8, 1 of them not as expected; for process 104 (made in pass 2 by 102 with "
               "the fork() at b.c:8:13 in main): 0 lines written, on standard output, standard error and any "
               "other descriptor together, 1 expected"},
        Judged{"a_count_below_each_of_two", with_places, "processes=1@8", true,
               "2 processes made at line 8; for each: 1 process"},
        Judged{"a_shape_not_met_below_one_of_two", with_places, "fan:2@8:13", false,
               "2 processes made at line 8:13, 2 of them not as expected; for process 103 (made in pass 1 by 101 "
               "with the fork() at b.c:8:13 in main): the run made another tree: 1 process, 2 expected; the first "
               "difference: process 103 (made in pass 1 by 101 with the fork() at b.c:8:13 in main) has 0 "
               "children, 1 expected"},
        Judged{"no_call_at_that_column", with_places, "processes=1@8:5", false,
               "no process was made by a call at line 8:5"},
        Judged{"a_run_without_lines", [] { return run_of(binomial_2); }, "reaped@7", false,
               "no process was made by a call at line 7: the run found no line of the program's source (build it "
               "with -g, and see that fanout-trace was built with libdw)"}),
    [](const testing::TestParamInfo<Judged>& param_info) { return std::string{param_info.param.name}; });

// An expectation that names a call's place wrongly says how to name one.
TEST(BadPlacesOfCalls, AreRefusedWithTheFormsOfAPlace)
{
    // Every bad place gets this same text, whichever part of it is wrong.
    const std::string forms = "after '@' comes the place of a call in the program's source: a line (@12), a line "
                              "and a column (@12:9), or either after the file's name (@andor.c:5)";
    for (const char* given :
         {"reaped@", "reaped@x", "reaped@0", "chain:2@b.c", "reaped@7:0", "reaped@7:9:3", "reaped@b.c:7:9:1"}) {
        std::string why;
        EXPECT_FALSE(fanout_trace::parse_expectation(given, why)) << given;
        EXPECT_EQ(why, "'" + std::string{given} + "': " + forms);
    }
    std::string why;
    // The place itself is well formed; start-once takes none at all.
    EXPECT_FALSE(fanout_trace::parse_expectation("start-once@5", why));
    EXPECT_THAT(why, HasSubstr("start-once is about the first process's lines before it forks"));
    // Here colons stand on both sides of the '@': the first belongs to the shape, the later ones
    // separate file, line and column.
    ASSERT_TRUE(fanout_trace::parse_expectation("tree:(())@andor.c:5:32", why)) << why;
    // The place is copied out while the temporary expectation still exists, so the checks below do
    // not refer into a destroyed object.
    const auto place = *expectation("tree:(())@andor.c:5:32").at;
    EXPECT_EQ(place.file, "andor.c");
    EXPECT_EQ(place.line, 5);
    EXPECT_EQ(place.column, 32);
}

struct Refused {
    const char* name;
    const char* given;
    // Includes the quoted text that was given, with control bytes written as escapes.
    const char* cause; // what the message says is wrong, before the forms
};

class BadExpectations : public testing::TestWithParam<Refused> {};

TEST_P(BadExpectations, AreRefusedWithTheCauseAndTheFormsThereAre)
{
    const Refused& refused = GetParam();
    std::string why;
    EXPECT_FALSE(fanout_trace::parse_expectation(refused.given, why));
    // Cut at the full phrase and not at the first semicolon, since some causes hold one
    // themselves, such as "are not closed; add the ')' that close them".
    EXPECT_EQ(why.substr(0, why.find("; give one of")), refused.cause);
    EXPECT_THAT(why, HasSubstr("; give one of binomial:N, chain:N, fan:N, tree:(...)"));
    EXPECT_THAT(why, HasSubstr("processes=N, exit=N, no-orphans, reaped, lines=N (on every descriptor), "
                               "lines:stdout=N, lines:stderr=N, start-once or true-parents"));
}

// Characters of a tree are counted from 1 after "tree:": in "())" the third closes nothing, and in
// "(() )" the blank is the fourth. The rows on limits stand just outside them: 21 passes, 0
// processes, status 256. The largest chain or fan, 1048576, is 2^20, as many processes as
// binomial:20 has. "+3" is refused because digits alone make a number here.
INSTANTIATE_TEST_SUITE_P(
    Forms, BadExpectations,
    testing::Values(
        Refused{"unknown", "chian:5", "'chian:5': it is none of the expectations"},
        Refused{"empty", "", "'': it is none of the expectations"},
        Refused{"unclosed", "tree:((", "'tree:((': 2 '(' are not closed; add the ')' that close them"},
        Refused{"closes_none", "tree:())", "'tree:())': the ')' at character 3 closes no '('"},
        Refused{"two_first_processes", "tree:()()",
                "'tree:()()': the tree has more than one first process: after the pair that closes at "
                "character 2 comes another; put every process inside the first pair"},
        Refused{"blank_in_a_tree", "tree:(() )",
                "'tree:(() )': the tree holds ' ' at character 4; write it with '(' and ')' alone, no "
                "blanks"},
        Refused{"empty_tree", "tree:",
                "'tree:': the tree is empty; write one pair of parentheses for each process, as "
                "tree:(()) for a parent and its child"},
        Refused{"binomial_too_large", "binomial:21", "'binomial:21': '21' is not a number of fork passes from 0 to 20"},
        Refused{"chain_of_none", "chain:0", "'chain:0': '0' is not a number of processes from 1 to 1048576"},
        Refused{"fan_of_a_sign", "fan:+3", "'fan:+3': '+3' is not a number of processes from 1 to 1048576"},
        Refused{"no_size", "chain", "'chain': chain needs its size"},
        Refused{"shape_with_equals", "chain=5", "'chain=5': chain takes its size after ':', as chain:5"},
        Refused{"count_with_colon", "processes:3",
                "'processes:3': processes takes its number after '=', as processes=3"},
        Refused{"no_processes", "processes=0", "'processes=0': '0' is not a number of processes of 1 or more"},
        Refused{"exit_too_large", "exit=256", "'exit=256': '256' is not an exit status from 0 to 255"},
        Refused{"lines_negative", "lines=-1", "'lines=-1': '-1' is not a number of lines"},
        Refused{"no_number", "lines", "'lines': lines needs its number"},
        Refused{"lines_of_another_stream", "lines:stdin=1",
                "'lines:stdin=1': 'stdin' is not a stream whose lines are counted alone: give stdout or stderr"},
        Refused{"lines_of_a_stream_without_a_number", "lines:stdout=", "'lines:stdout=': '' is not a number of lines"},
        Refused{"condition_with_a_value", "reaped=1", "'reaped=1': reaped takes no value"},
        Refused{"escaped", "\x1b[2J", "'\\x1b[2J': it is none of the expectations"}),
    [](const testing::TestParamInfo<Refused>& param_info) { return std::string{param_info.param.name}; });

// Holds the whole text in both drawing styles, so the alignment of the two columns is checked
// along with the words.
TEST(VerdictText, DrawsTheExpectedAndTheActualTreeSideBySideWithTheFirstDifferenceMarked)
{
    // The shape fails and the count passes, so one text shows both kinds of line, in the order in
    // which the expectations were asked.
    const auto verdicts = fanout_trace::judge({expectation("chain:3"), expectation("processes=3")}, fan_3().run());
    EXPECT_EQ(fanout_trace::verdict_text(verdicts, false),
              "verdict: 1 of 2 expectations met\n"
              "  not met  chain:3: the run made another tree: 3 processes; the first difference: the first process, "
              "100, has 2 children, 1 expected\n"
              "           expected, chain:3    the run\n"
              "           first <- 1 child     100 fan <- 2 children, 1 expected\n"
              "           `- child             |- 101 pass 0\n"
              "              `- child          `- 102 pass 1\n"
              "  met      processes=3: 3 processes\n");
    // The second argument selects box-drawing characters. Each takes three bytes in UTF-8 but one
    // column on screen, and the right-hand tree must start in the same column as in the ASCII
    // drawing, so padding has to go by columns.
    EXPECT_EQ(fanout_trace::verdict_text(verdicts, true),
              "verdict: 1 of 2 expectations met\n"
              "  not met  chain:3: the run made another tree: 3 processes; the first difference: the first process, "
              "100, has 2 children, 1 expected\n"
              "           expected, chain:3    the run\n"
              "           first <- 1 child     100 fan <- 2 children, 1 expected\n"
              "           └─ child             ├─ 101 pass 0\n"
              "              └─ child          └─ 102 pass 1\n"
              "  met      processes=3: 3 processes\n");
}

TEST(VerdictText, OrdersTheExpectedChildrenAsTheRunsThatTheyStandFor)
{
    // 100's children are drawn leaf first; the expected tree's matching
    // leaf is drawn first too, though it was written last.
    HandBuiltRun run{tracer, 100, "/bin/t"};
    // 101 is the leaf and 102 has two children, where the expected tree gives one of its children
    // a single child. Pairing leaf with leaf leaves 102 as the first difference.
    run.fork(100, 0, 101, 1).fork(100, 1, 102, 2).fork(102, 2, 103, 3).fork(102, 3, 104, 4);
    const auto verdicts = fanout_trace::judge({expectation("tree:((())())")}, run.run());
    EXPECT_EQ(fanout_trace::verdict_text(verdicts, false),
              "verdict: 0 of 1 expectation met\n"
              "  not met  tree:((())()): the run made another tree: 5 processes, 4 expected; the first difference: "
              "process 102 (made in pass 1 by 100) has 2 children, 1 expected\n"
              "           expected, tree:((())())    the run\n"
              "           first                      100 t\n"
              "           |- child                   |- 101 pass 0\n"
              "           `- child <- 1 child        `- 102 pass 1 <- 2 children, 1 expected\n"
              "              `- child                   |- 103 pass 2\n"
              "                                         `- 104 pass 3\n");
    // Asked as "((())())" and given back as "(()(()))": the same tree with its two children
    // swapped to follow the run. The verdict's line still quotes the text as it was asked.
    EXPECT_EQ(verdicts[0].expected_tree, "(()(()))");
    EXPECT_EQ(verdicts[0].actual_tree, "(()(()()))");
}

// The first process of children_leave: four children in passes 0 to 3,
// none of which forks, as a fan of five.
HandBuiltRun four_children_that_leave()
{
    // Being four leaves, these children would let an expected leaf stand in any position, so the
    // order of the expected tree has to come from its own passes.
    HandBuiltRun run{tracer, 100, "/bin/leave"};
    run.fork(100, 0, 101, 1).fork(100, 1, 102, 2).fork(100, 2, 103, 3).fork(100, 3, 104, 4);
    return run;
}

// For shapes that fix the pass of each process, unlike tree:(...), whose children are put in the
// order of the run's.
struct DrawnInPassOrder {
    const char* asked;
    const char* expected_tree;      // in parentheses, each node's children in pass order
    // Without the indent and the padding, which the test strips before it compares.
    std::vector<std::string> drawn; // the expected tree's lines, as the verdict draws them in ASCII
};

// GoogleTest finds this overload through the namespace of its argument and prints a parameter with
// it; otherwise a failure would show the bytes of the struct.
void PrintTo(const DrawnInPassOrder& drawn, std::ostream* out)
{
    *out << drawn.asked;
}

class ExpectedShapeWithPasses : public testing::TestWithParam<DrawnInPassOrder> {};

// Takes the left-hand drawing out of the verdict's text by column, so it depends on that layout:
// the indent of 11, the heading "expected, " and the words "the run" over the right-hand tree.
TEST_P(ExpectedShapeWithPasses, IsDrawnInPassOrderAsTheRunsTreeIs)
{
    const auto& tested = GetParam();
    const auto verdicts = fanout_trace::judge({expectation(tested.asked)}, four_children_that_leave().run());
    // Trees are drawn for a shape that was not met, so a row that this run met would leave nothing
    // to compare.
    ASSERT_FALSE(verdicts[0].met);
    EXPECT_EQ(verdicts[0].expected_tree, tested.expected_tree);
    // The rows of the two drawings, after the verdict's line: the expected
    // tree is the column before the one that the run's heading starts.
    std::istringstream text{fanout_trace::verdict_text(verdicts, false)};
    std::vector<std::string> left;
    // While this is npos the heading has not been seen yet, and lines are skipped.
    std::size_t run_column = std::string::npos;
    for (std::string line; std::getline(text, line);) {
        if (run_column == std::string::npos) {
            // The verdict's own line also contains "the run", so the start of the line is checked
            // before the column is taken. The heading sets the column and is itself skipped.
            run_column = line.starts_with("           expected, ") ? line.find("the run") : std::string::npos;
            continue;
        }
        const std::string row = line.substr(0, run_column);
        // Where the run's tree has more rows than the expected one, the left column is blank and
        // adds no row: binomial:2 is drawn in 4 rows beside the run's 5.
        if (const auto end = row.find_last_not_of(' '); end != std::string::npos) {
            // Drops the indent of 11 and the padding. The length is end - 11 + 1, so "`- pass 1",
            // which fills columns 11 to 19, gives 19 - 10 = 9 characters.
            left.push_back(row.substr(11, end - 10));
        }
    }
    EXPECT_EQ(left, tested.drawn);
}

// A child made in pass p goes on to fork in the passes after p. So in binomial:2 the child of pass
// 0 has a child of pass 1, and the child of pass 1 has none.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ExpectedShapeWithPasses,
    testing::Values(
        DrawnInPassOrder{"binomial:2", "((())())", {"first <- 2 children", "|- pass 0", "|  `- pass 1", "`- pass 1"}},
        DrawnInPassOrder{"binomial:3",
                         "(((())())(())())",
                         {"first <- 3 children", "|- pass 0", "|  |- pass 1", "|  |  `- pass 2", "|  `- pass 2",
                          "|- pass 1", "|  `- pass 2", "`- pass 2"}},
        DrawnInPassOrder{"fan:3", "(()())", {"first <- 2 children", "|- pass 0", "`- pass 1"}}),
    [](const testing::TestParamInfo<DrawnInPassOrder>& param_info) {
        std::string name = param_info.param.asked;
        // Names of tests may hold letters, digits and underscores, so "fan:3" becomes "fan_3".
        std::replace(name.begin(), name.end(), ':', '_');
        return name;
    });

TEST(VerdictJson, HoldsEachExpectationAskedMetAndWhyAndTheTreesOfAShape)
{
    const fanout_trace::Run run = fan_3().run();
    // One expectation is a shape and one a count. The shape carries both trees in the JSON even
    // though it was met, while the count has no tree fields at all.
    const auto verdicts = fanout_trace::judge({expectation("fan:3"), expectation("lines=1")}, run);
    std::ostringstream out;
    fanout_trace::write_json(out, run, false, verdicts);
    // Matching the end of the output also fixes the place of the expectations, as the last member
    // of the report.
    EXPECT_THAT(out.str(), testing::EndsWith("  ],\n"
                                             "  \"expectations\": [\n"
                                             "    {\"asked\": \"fan:3\", \"met\": true, \"detail\": \"the run made "
                                             "this tree, 3 processes\",\n"
                                             "     \"expected_tree\": \"(()())\",\n"
                                             "     \"actual_tree\": \"(()())\"},\n"
                                             "    {\"asked\": \"lines=1\", \"met\": false, \"detail\": \"0 lines "
                                             "written, on standard output, standard error and any other "
                                             "descriptor together, 1 expected\"}\n"
                                             "  ]\n"
                                             "}\n"));
    std::ostringstream without;
    fanout_trace::write_json(without, run, false);
    // Without verdicts the key is left out altogether, not written as an empty list.
    EXPECT_THAT(without.str(), testing::Not(HasSubstr("expectations")));
}

// A judge that called itself once for each level could run out of stack at this depth. The
// parameterized tests carry their table's name as a prefix, so this plain test shares the name
// Expectations without joining their suite.
TEST(Expectations, AChainOfAHundredThousandIsJudgedWithoutRecursion)
{
    HandBuiltRun run{tracer, 1, "/bin/long"};
    constexpr pid_t length = 100000;
    // The last fork, by 99999, makes 100000, so the run has exactly `length` processes. All forks
    // are in pass 0, which does not matter to chain:N, as it compares the shape.
    for (pid_t pid = 1; pid < length; ++pid) {
        run.fork(pid, 0, pid + 1, pid);
    }
    // The second chain is one process shorter, so the first difference lies near the bottom: 99999
    // should be the leaf but has a child. The comparison must go all the way down to find it.
    const auto verdicts = fanout_trace::judge({expectation("chain:100000"), expectation("chain:99999")}, run.run());
    EXPECT_TRUE(verdicts[0].met) << verdicts[0].detail;
    EXPECT_FALSE(verdicts[1].met);
    EXPECT_THAT(verdicts[1].detail, HasSubstr("process 99999 (made in pass 0 by 99998) has 1 child, 0 expected"));
}

} // namespace
} // namespace fanout_test
