// SPDX-License-Identifier: MIT
// fanout-grade grades a class of fixtures, one of each kind a teacher meets
// (right, a wrong tree, no flush, a crash, a fork bomb, a grandchild that
// spins in a session of its own, waits once, sleeps in place of waiting,
// reads standard input, prints to standard error, needs plain cc, prints
// without end, does not compile), twice: the two gradebooks are the same,
// each row has the status and points its fixture earns, nothing outlives
// the grading, and the students after one that reads standard input are
// graded. A failure of fanout-trace is never the student's zero.
#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_contents.hpp"
#include "gradebook.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

std::string class_dir()
{
    return std::string{FANOUT_SOURCE_DIR} + "/tests/fixtures/class";
}

std::string assignment()
{
    return class_dir() + "/assignment.toml";
}

constexpr int points_lost = 1;

// fanout-grade's exit status, or -1 where it did not exit.
int status_of(const RunResult& run)
{
    const int status = wait_status_of(run.exits, run.first);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int grader_failed = 125;

// What each fixture earns: its points for binomial:2 (2), start-once,
// lines:stdout=5, exit=0, reaped and true-parents (1 each), its total, and
// its status.
struct Earned {
    const char* student;
    std::array<const char*, 6> points;
    const char* total;
    const char* status;
    const char* orders; // the orders column: those the points were judged over
};

constexpr Earned earned[] = {
    {"right", {"2", "1", "1", "1", "1", "1"}, "7", "graded", "10 orders, not all"},
    {"wrong_tree", {"0", "1", "1", "1", "1", "1"}, "5", "graded", "10 orders, not all"},
    {"no_flush", {"2", "0", "0", "1", "1", "1"}, "5", "graded", "10 orders, not all"},
    {"crash", {"2", "1", "0", "0", "1", "0"}, "4", "graded", "10 orders, not all"},
    {"fork_bomb", {"0", "0", "0", "0", "0", "0"}, "0", "stopped at a limit (processes)", ""},
    {"busy_setsid", {"0", "0", "0", "0", "0", "0"}, "0", "timed out", ""},
    {"waits_once", {"2", "1", "1", "1", "0", "1"}, "6", "graded", "10 orders, not all"},
    {"sleeps", {"2", "1", "1", "1", "0", "1"}, "6", "graded", "8 orders, not all"},
    {"reads_stdin", {"2", "1", "1", "1", "1", "1"}, "7", "graded", "10 orders, not all"},
    {"prints_stderr", {"2", "1", "1", "1", "1", "1"}, "7", "graded", "10 orders, not all"},
    {"plain_cc", {"2", "1", "1", "1", "1", "1"}, "7", "graded", "10 orders, not all"},
    {"loud", {"0", "0", "0", "0", "0", "0"}, "0", "stopped at a limit (bytes)", ""},
    {"does_not_compile", {"0", "0", "0", "0", "0", "0"}, "0", "does not compile", ""},
};

// The fixtures, the one that reads standard input first, so that every
// other one comes after it.
std::vector<std::string> submissions()
{
    std::vector<std::string> paths{class_dir() + "/reads_stdin.c"};
    for (const Earned& each : earned) {
        if (std::string{each.student} != "reads_stdin") {
            paths.push_back(class_dir() + "/" + each.student + ".c");
        }
    }
    return paths;
}

// A temporary folder that the user the submissions run as may pass through,
// where the test is root.
class SharedTempDir : public TempDir {
public:
    SharedTempDir() { ::chmod(path().c_str(), 0711); }
};

class GradingAClass : public TracedTest<> {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        if (!IsSkipped() && std::string{FANOUT_CC}.empty()) {
            GTEST_SKIP() << "no C compiler as cc, which the assignment builds the submissions with";
        }
        if (const auto why = why_nobody_cannot_grade_here(); !IsSkipped() && !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    // The class graded into `folder`, `jobs` at once; every process of the
    // grading was reaped, and none of them but fanout-grade came back here.
    RunResult graded(const std::filesystem::path& folder, const std::string& jobs,
                     const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args{"--output=" + folder.string(), "--jobs=" + jobs};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(assignment());
        const auto paths = submissions();
        args.insert(args.end(), paths.begin(), paths.end());
        RunResult run = run_fanout_grade(args, {"TMPDIR=" + home_.path().string()});
        EXPECT_THAT(run.problem, IsEmpty());
        EXPECT_EQ(run.exits.size(), 1U) << "a process of the grading came back here";
        EXPECT_THAT(children_left(), IsEmpty()) << "a process of the grading outlived it";
        return run;
    }

    const SharedTempDir& home() const { return home_; }

private:
    SharedTempDir home_;
};

TEST_F(GradingAClass, GivesEachSubmissionItsStatusAndPointsAndTheSameGradesTwice)
{
    const RunResult one_at_a_time = graded(home().path() / "first", "1");
    const RunResult four_at_once = graded(home().path() / "second", "4", {"--format=html"});
    for (const RunResult* run : {&one_at_a_time, &four_at_once}) {
        ASSERT_EQ(status_of(*run), points_lost) << run->err;
        // No progress line where standard error is not a terminal.
        EXPECT_THAT(run->err, IsEmpty());
    }
    const Gradebook first = read_gradebook(home().path() / "first/grades.csv");
    const Gradebook second = read_gradebook(home().path() / "second/grades.csv");
    EXPECT_EQ(first.text, second.text);
    EXPECT_THAT(first.header,
                testing::ElementsAre("student", "binomial:2 (2)", "start-once (1)", "lines:stdout=5 (1)", "exit=0 (1)",
                                     "reaped (1)", "true-parents (1)", "total (7)", "status", "orders", "note"));
    ASSERT_EQ(first.rows.size(), std::size(earned)) << first.text;
    for (const Earned& each : earned) {
        SCOPED_TRACE(each.student);
        ASSERT_TRUE(first.rows.contains(each.student)) << first.text;
        const std::vector<std::string>& row = first.rows.at(each.student);
        ASSERT_EQ(row.size(), first.header.size());
        EXPECT_EQ(std::vector<std::string>(row.begin() + 1, row.begin() + 7),
                  std::vector<std::string>(each.points.begin(), each.points.end()));
        EXPECT_EQ(row[7], each.total);
        EXPECT_EQ(row[8], each.status);
        EXPECT_EQ(row[9], each.orders);
    }
    // Each student's line on standard output, in the order given.
    EXPECT_THAT(one_at_a_time.out, testing::StartsWith("reads_stdin: 7 of 7, graded\nright: 7 of 7, graded\n"));
    EXPECT_EQ(one_at_a_time.out, four_at_once.out);
}

TEST_F(GradingAClass, WritesEachStudentTheFeedbackOfWhatTheirRunDid)
{
    graded(home().path() / "grades", "4", {"--format=html"});
    const auto feedback = home().path() / "grades/feedback";
    // A wrong tree: both trees, the verdict with the teacher's message, and
    // the run to replay.
    const std::string tree = file_contents(feedback / "wrong_tree/tree.txt");
    EXPECT_THAT(tree, HasSubstr("The tree that binomial:2 expects (children in any order):"));
    EXPECT_THAT(file_contents(feedback / "wrong_tree/verdict.txt"),
                HasSubstr("not met  binomial:2 (0 of 2): not met in 10 of 10 orders: the run made another tree: 4 "
                          "processes; the first difference: the first process"));
    EXPECT_THAT(file_contents(feedback / "wrong_tree/verdict.txt"),
                HasSubstr("Every process, children too, runs both passes of the loop."));
    // Each verdict is judged over the orders explored, and where the budget
    // ran out first the student is told so, with the order to replay.
    const std::string waits_once = file_contents(feedback / "waits_once/verdict.txt");
    EXPECT_THAT(waits_once, HasSubstr("(judged over 10 orders, not all)\n  met      binomial:2 (2 of 2): met in the "
                                      "10 orders judged, not in every order\n"));
    EXPECT_THAT(waits_once, HasSubstr("\n  not met  reaped (0 of 1): not met in 10 of 10 orders: "));
    EXPECT_THAT(waits_once, HasSubstr("\nThese verdicts come from the orders that the budget let be run, not from "
                                      "every order in which the processes could go on"));
    EXPECT_THAT(waits_once, HasSubstr("fanout-trace --replay=replay.json --expect=reaped ./a.out\n"));
    EXPECT_THAT(file_contents(feedback / "does_not_compile/verdict.txt"), testing::Not(HasSubstr("orders")));
    // A run that the time limit ended is judged in nothing, in words that
    // do not depend on how far it got.
    EXPECT_THAT(file_contents(feedback / "busy_setsid/verdict.txt"),
                HasSubstr("\n  not met  exit=0 (0 of 1): not judged: it did not end within the time limit of 5s\n"));
    EXPECT_TRUE(std::filesystem::exists(feedback / "wrong_tree/replay.json"));
    EXPECT_FALSE(std::filesystem::exists(feedback / "right/replay.json"));
    // What the program wrote, each stream in its own file.
    const std::string output = file_contents(feedback / "prints_stderr/output.txt");
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 5) << output;
    const std::string errors = file_contents(feedback / "prints_stderr/errors.txt");
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 4) << errors;
    // The compiler's message, where it did not compile.
    EXPECT_THAT(file_contents(feedback / "does_not_compile/compiler.txt"),
                HasSubstr("does_not_compile.c:8:45: error: expected"));
    // Gradescope's results: a test an expectation, with its points.
    const auto results = nlohmann::json::parse(file_contents(feedback / "crash/results.json"));
    EXPECT_EQ(results["score"], 4);
    ASSERT_EQ(results["tests"].size(), 6U);
    EXPECT_EQ(results["tests"][2]["name"], "lines:stdout=5");
    EXPECT_EQ(results["tests"][2]["status"], "failed");
    EXPECT_EQ(results["tests"][2]["output"],
              "not met in 10 of 10 orders: 3 lines written on standard output, 5 expected");
    // What a program that prints without end wrote is kept no further than
    // the cap on its output: the rest was never kept.
    EXPECT_LE(std::filesystem::file_size(feedback / "loud/output.txt"), 512U * 1024U);
    // The class's page: one style, no script, nothing fetched.
    const std::string page = file_contents(home().path() / "grades/class.html");
    EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                                "style-src 'sha256-"));
    EXPECT_THAT(page, testing::Not(HasSubstr("<script")));
    EXPECT_THAT(page, HasSubstr("<td><code>binomial:2</code></td><td class=\"number\">2</td><td class=\"number\">"
                                "8 of 13</td>"));
    // The trees, the most common first: the eight that made the right one.
    EXPECT_THAT(page, HasSubstr("<h2>The trees the submissions made</h2>\n<h3>4 processes, 8 submissions</h3>\n"
                                "<p><code>((())())</code></p>"));
    EXPECT_THAT(page, HasSubstr("<h3>no tree: not built, or not run to its end, 4 submissions</h3>"));
}

TEST_F(GradingAClass, ReplaysTheRunThatBrokeAnExpectation)
{
    graded(home().path() / "grades", "4");
    const auto replay = home().path() / "grades/feedback/wrong_tree/replay.json";
    const std::string program = home() / "a.out";
    LaunchOptions compile;
    compile.args = {"-o", program, class_dir() + "/wrong_tree.c"};
    ASSERT_EQ(status_of(run_program(FANOUT_CC, Stdout::pipe, compile)), 0);
    LaunchOptions again;
    again.args = {"--replay=" + replay.string(), "--expect=binomial:2", "-o",
                  home() / "again.json",         "--format=json",       program};
    again.env = {no_leak_check};
    const RunResult run = run_program(fanout_trace_path(), Stdout::pipe, again);
    EXPECT_EQ(status_of(run), 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("not met  binomial:2: the run made another tree"));
}

TEST_F(GradingAClass, WritesTheResultsOfOneSubmissionWhereAServiceLooksForThem)
{
    struct One {
        const char* student;
        int status;
        double score;
    };
    for (const One& one : {One{"right", 0, 7}, One{"wrong_tree", points_lost, 5}}) {
        SCOPED_TRACE(one.student);
        const auto folder = home().path() / one.student;
        const RunResult run =
            run_fanout_grade({"--output=" + folder.string(), assignment(), class_dir() + "/" + one.student + ".c"},
                             {"TMPDIR=" + home().path().string()});
        ASSERT_THAT(run.problem, IsEmpty());
        EXPECT_EQ(status_of(run), one.status) << run.err;
        EXPECT_EQ(nlohmann::json::parse(file_contents(folder / "results.json"))["score"], one.score);
        EXPECT_THAT(file_contents(folder / "summary.md"), HasSubstr("### fork tree: " + std::string{one.student}));
        // And the verdict, for a CI job's log.
        EXPECT_THAT(run.out, HasSubstr("\n" + std::string{one.student} + ": "));
    }
}

// On a terminal, a line on standard error says how far the grading is,
// and is cleared before the students' lines. (How many lines come between
// depends on how many workers end at once.)
TEST_F(GradingAClass, ShowsHowFarItIsOnATerminal)
{
    const auto folder = home().path() / "grades";
    const RunResult run = run_fanout_grade_at_a_terminal({"--output=" + folder.string(), "--jobs=2", assignment(),
                                                          class_dir() + "/right.c", class_dir() + "/wrong_tree.c"},
                                                         {"TMPDIR=" + home().path().string()});
    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(status_of(run), points_lost) << run.out;
    EXPECT_THAT(run.out, testing::StartsWith("\r\033[Kfanout-grade: 0 of 2 graded, 2 running"));
    EXPECT_THAT(run.out, HasSubstr("\r\033[Kright: 7 of 7, graded\nwrong_tree: 5 of 7, graded\n"));
}

// A file name is the student's name, and whatever it holds stays text: no
// formula in the spreadsheet that opens the gradebook, no markup in the
// class's page.
TEST_F(GradingAClass, KeepsNamesThatLookLikeCodeAsText)
{
    const auto folder = home().path() / "class";
    std::filesystem::create_directories(folder);
    for (const char* name : {"=HYPERLINK(1)", "<b>bold"}) {
        std::filesystem::copy_file(class_dir() + "/right.c", folder / (std::string{name} + ".c"));
    }
    const auto grades = home().path() / "grades";
    const RunResult run = run_fanout_grade({"--output=" + grades.string(), "--format=html", assignment(),
                                            (folder / "=HYPERLINK(1).c").string(), (folder / "<b>bold.c").string()},
                                           {"TMPDIR=" + home().path().string()});
    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(status_of(run), 0) << run.err;
    const Gradebook book = read_gradebook(grades / "grades.csv");
    EXPECT_TRUE(book.rows.contains("'=HYPERLINK(1)")) << book.text;
    EXPECT_TRUE(book.rows.contains("<b>bold")) << book.text;
    EXPECT_TRUE(std::filesystem::exists(grades / "feedback/=HYPERLINK(1)/verdict.txt"));
    const std::string page = file_contents(grades / "class.html");
    EXPECT_THAT(page, HasSubstr("&lt;b&gt;bold"));
    EXPECT_THAT(page, testing::Not(HasSubstr("<b>bold")));
}

TEST_F(GradingAClass, JudgesEachExpectationOverTheOrdersTheAssignmentsBudgetAllows)
{
    // The class's assignment with a budget of 5 orders.
    std::ifstream original{assignment()};
    std::string text{std::istreambuf_iterator<char>{original}, std::istreambuf_iterator<char>{}};
    const std::string budget = "explore = \"10,1m\"";
    ASSERT_NE(text.find(budget), std::string::npos) << text;
    text.replace(text.find(budget), budget.size(), "explore = \"5,1m\"");
    const std::string file = home() / "assignment.toml";
    std::ofstream{file} << text;
    ::chmod(file.c_str(), 0644);
    const auto folder = home().path() / "grades";
    const RunResult run =
        run_fanout_grade({"--output=" + folder.string(), file, class_dir() + "/right.c", class_dir() + "/waits_once.c"},
                         {"TMPDIR=" + home().path().string()});
    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(status_of(run), points_lost) << run.err;
    const Gradebook book = read_gradebook(folder / "grades.csv");
    ASSERT_TRUE(book.rows.contains("right") && book.rows.contains("waits_once")) << book.text;
    EXPECT_EQ(book.rows.at("right")[7], "7");
    EXPECT_EQ(book.rows.at("right")[9], "5 orders, not all");
    // Full marks within the budget are not called proven.
    EXPECT_EQ(book.rows.at("right")[10],
              "not every order was judged (it stopped at its budget of 5 runs): what was met was met in the orders "
              "judged");
    EXPECT_EQ(book.rows.at("waits_once")[5], "0");
}

TEST(GradingAsTheExplorationFails, IsNeverTheStudentsZero)
{
    if (std::string{FANOUT_CC}.empty()) {
        GTEST_SKIP() << "no C compiler as cc, which the assignment builds the submissions with";
    }
    if (const auto why = why_nobody_cannot_grade_here(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const SharedTempDir home;
    // The real fanout-trace for the free run, one that dies under --explore.
    const std::string tracer = home / "fanout-trace";
    std::ofstream{tracer} << "#!/bin/sh\ncase \"$1\" in --explore*) kill -SEGV $$ ;; esac\nexec '"
                          << fanout_trace_path() << "' \"$@\"\n";
    ::chmod(tracer.c_str(), 0755);
    const auto folder = home.path() / "grades";
    const RunResult run =
        run_fanout_grade({"--tracer=" + tracer, "--output=" + folder.string(), assignment(), class_dir() + "/right.c"},
                         {"TMPDIR=" + home.path().string()});
    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(status_of(run), grader_failed);
    const Gradebook book = read_gradebook(folder / "grades.csv");
    ASSERT_TRUE(book.rows.contains("right")) << book.text;
    EXPECT_EQ(book.rows.at("right")[7], "0");
    EXPECT_EQ(book.rows.at("right")[8], "not judged, the grader failed");
    EXPECT_EQ(book.rows.at("right")[10], "fanout-trace --explore died of SIGSEGV");
}

struct Failing {
    const char* name;
    const char* script; // a fanout-trace that fails so
    const char* note;
};

class GraderFailures : public testing::TestWithParam<Failing> {};

TEST_P(GraderFailures, AreNeverTheStudentsZero)
{
    if (std::string{FANOUT_CC}.empty()) {
        GTEST_SKIP() << "no C compiler as cc, which the assignment builds the submissions with";
    }
    if (const auto why = why_nobody_cannot_grade_here(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const SharedTempDir home;
    const std::string tracer = home / "fanout-trace";
    std::ofstream{tracer} << "#!/bin/sh\n" << GetParam().script << "\n";
    ::chmod(tracer.c_str(), 0755);
    const auto folder = home.path() / "grades";
    const RunResult run =
        run_fanout_grade({"--tracer=" + tracer, "--output=" + folder.string(), assignment(), class_dir() + "/right.c"},
                         {"TMPDIR=" + home.path().string()});
    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(status_of(run), grader_failed);
    const Gradebook book = read_gradebook(folder / "grades.csv");
    ASSERT_TRUE(book.rows.contains("right")) << book.text;
    EXPECT_EQ(book.rows.at("right")[8], "not judged, the grader failed");
    EXPECT_EQ(book.rows.at("right")[10], GetParam().note);
    // No Gradescope results to show as a zero: the autograder failed.
    EXPECT_FALSE(std::filesystem::exists(folder / "results.json"));
    EXPECT_FALSE(std::filesystem::exists(folder / "feedback/right/results.json"));
}

INSTANTIATE_TEST_SUITE_P(
    OfTheTracer, GraderFailures,
    testing::Values(Failing{"dies_of_a_signal", "kill -SEGV $$", "fanout-trace died of SIGSEGV"},
                    Failing{"fails_with_its_own_status",
                            "echo 'fanout-trace: cannot trace: ptrace refused' >&2; exit 125",
                            "fanout-trace exited with status 125: fanout-trace: cannot trace: ptrace refused"},
                    Failing{"leaves_no_report", "exit 0", "fanout-trace left no report that can be read"}),
    [](const testing::TestParamInfo<Failing>& param_info) { return std::string{param_info.param.name}; });

struct BadAssignment {
    const char* name;
    const char* text;
    const char* message; // after "fanout-grade: FILE:"
};

class BadAssignments : public testing::TestWithParam<BadAssignment> {};

TEST_P(BadAssignments, AreRefusedWithTheLineAndTheCause)
{
    const TempDir home;
    const std::string file = home / "assignment.toml";
    std::ofstream{file} << GetParam().text;
    const RunResult run = run_fanout_grade({"--output=" + (home / "grades"), file, class_dir() + "/right.c"});
    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(status_of(run), grader_failed);
    EXPECT_EQ(run.err, "fanout-grade: " + file + ":" + GetParam().message + "\n");
    EXPECT_FALSE(std::filesystem::exists(home / "grades"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BadAssignments,
    testing::Values(
        BadAssignment{"a_setting_misspelt", "[[expect]]\ncheck = \"reaped\"\npionts = 2\n",
                      "3: [[expect]] has no setting 'pionts'; its settings are check, points, message"},
        BadAssignment{"an_unknown_expectation", "[[expect]]\ncheck = \"binomal:2\"\n",
                      "2: its check 'binomal:2': it is none of the expectations; give one of binomial:N, chain:N, "
                      "fan:N, tree:(...) (a pair of parentheses for each process, holding its children, as "
                      "tree:((())()) for binomial:2), processes=N, exit=N, no-orphans, reaped, lines=N (on every "
                      "descriptor), lines:stdout=N, lines:stderr=N, start-once or true-parents, and after any but "
                      "start-once @LINE, @LINE:COLUMN or @FILE:LINE for the processes made by that call alone"},
        BadAssignment{"no_expectation", "name = \"empty\"\n",
                      "1: the assignment has no expectation: give one or more, each under [[expect]]"},
        // Partial credit is not taken: taken without effect, it would
        // promise a grade that is not given.
        BadAssignment{"partial_credit_over_orders", "[[expect]]\ncheck = \"reaped\"\npoints = 2\npartial = 1\n",
                      "4: 'partial', the credit of an expectation met in some orders and not in all, is not taken "
                      "yet: leave it out, and an expectation earns its points where it is met in every order"},
        BadAssignment{"a_budget_of_nothing", "[limits]\nexplore = \"many\"\n[[expect]]\ncheck = \"reaped\"\n",
                      "2: 'explore' is the budget of the orders judged: a number of runs, a span of time, or both, "
                      "as \"300,5m\""},
        BadAssignment{"a_budget_of_no_runs", "[limits]\nexplore = 0\n[[expect]]\ncheck = \"reaped\"\n",
                      "2: 'explore' is the budget of the orders judged: a number of runs, a span of time, or both, "
                      "as \"300,5m\""},
        BadAssignment{"a_time_of_nothing", "[limits]\ntime = \"soon\"\n[[expect]]\ncheck = \"reaped\"\n",
                      "2: 'time' is a span of time above 0, as \"2s\", \"1.5\" or \"1m\""},
        BadAssignment{"another_language", "[build]\nlanguage = \"rust\"\n[[expect]]\ncheck = \"reaped\"\n",
                      "2: the language is \"c\" or \"c++\""},
        BadAssignment{"not_toml", "[[expect]\n", "1: Error while parsing table header: expected ']', saw '\\n'"}),
    [](const testing::TestParamInfo<BadAssignment>& param_info) { return std::string{param_info.param.name}; });

struct CommandLine {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out; // its start
    const char* err; // its start
};

class GradeCommandLines : public testing::TestWithParam<CommandLine> {};

TEST_P(GradeCommandLines, AreAnsweredWithTheirStatusAndGradeNothingWhereWrong)
{
    const TempDir home;
    std::vector<std::string> args = GetParam().args;
    std::replace(args.begin(), args.end(), std::string{"ASSIGNMENT"}, assignment());
    std::replace(args.begin(), args.end(), std::string{"RIGHT"}, class_dir() + "/right.c");
    args.insert(args.begin(), "--output=" + (home / "grades"));
    const RunResult run = run_fanout_grade(args);
    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(status_of(run), GetParam().status);
    EXPECT_THAT(run.out, testing::StartsWith(GetParam().out));
    EXPECT_THAT(run.err, testing::StartsWith(GetParam().err));
    EXPECT_EQ(run.exits.size(), 1U) << "a process was started";
    EXPECT_FALSE(std::filesystem::exists(home / "grades"));
    // On an 80-column terminal each line of the usage stays whole.
    std::istringstream lines{run.out};
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 79U) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, GradeCommandLines,
    testing::Values(
        CommandLine{"help", {"--help"}, 0, "Usage: fanout-grade [OPTION]... ASSIGNMENT SUBMISSION...\n", ""},
        CommandLine{"version", {"--version"}, 0, "fanout-grade (fanout) " FANOUT_VERSION "\n", ""},
        CommandLine{"no_submission",
                    {"ASSIGNMENT"},
                    grader_failed,
                    "",
                    "fanout-grade: give one or more submissions after the assignment file\n"},
        CommandLine{"no_jobs",
                    {"--jobs=0", "ASSIGNMENT", "RIGHT"},
                    grader_failed,
                    "",
                    "fanout-grade: --jobs: '0' is not a number of submissions of 1 or more\n"},
        CommandLine{"another_format",
                    {"--format=pdf", "ASSIGNMENT", "RIGHT"},
                    grader_failed,
                    "",
                    "fanout-grade: --format: 'pdf' is not a format; choose csv or html\n"},
        CommandLine{"no_such_submission",
                    {"ASSIGNMENT", "RIGHT", "/nowhere/bob.c"},
                    grader_failed,
                    "",
                    "fanout-grade: the submission /nowhere/bob.c is neither a file nor a folder\n"},
        CommandLine{
            "one_student_twice", {"ASSIGNMENT", "RIGHT", "RIGHT"}, grader_failed, "", "fanout-grade: the submissions "},
        CommandLine{"no_such_tracer",
                    {"--tracer=/nowhere/fanout-trace", "ASSIGNMENT", "RIGHT"},
                    grader_failed,
                    "",
                    "fanout-grade: cannot run fanout-trace as /nowhere/fanout-trace; name it with --tracer=PROGRAM "
                    "or FANOUT_TRACE\n"}),
    [](const testing::TestParamInfo<CommandLine>& param_info) { return std::string{param_info.param.name}; });

TEST(GradingAsRoot, RunsNoSubmissionAsRoot)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not root: the submissions run as the user who grades";
    }
    if (const auto why = why_nobody_cannot_grade_here(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const SharedTempDir home;
    const std::string file = home / "assignment.toml";
    std::ofstream{file} << "[[expect]]\ncheck = \"exit=0\"\n";
    const RunResult refused = run_fanout_grade({"--output=" + (home / "grades"), file, class_dir() + "/right.c"});
    EXPECT_EQ(status_of(refused), grader_failed);
    EXPECT_THAT(refused.err, HasSubstr("fanout-grade runs as root, and runs no submission as root: name the user to "
                                       "run them as, with user = \"nobody\" (say) under [run]"));
    // With a user named, the program runs as that user.
    const std::string program = home / "euid.c";
    std::ofstream{program} << "#include <stdio.h>\n#include <unistd.h>\n"
                              "int main(void) { printf(\"euid %d\\n\", (int)geteuid()); return 0; }\n";
    const RunResult graded = run_fanout_grade({"--user=nobody", "--output=" + (home / "grades"), file, program},
                                              {"TMPDIR=" + home.path().string()});
    EXPECT_EQ(status_of(graded), 0) << graded.err;
    EXPECT_EQ(file_contents(home.path() / "grades/feedback/euid/output.txt"), "euid 65534\n");
}

} // namespace
} // namespace fanout_test
