// SPDX-License-Identifier: MIT
// How the reports show forks that were not made, whether fanout-trace made
// them fail or the kernel refused them: each one a leaf under the process
// that called it, in the order of its calls, counted in the summary, named
// with its error and placed in the timeline.
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "file_contents.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"
#include "tree_report.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// A traced run's report in one format, and the run itself.
struct Traced {
    RunResult run;
    std::string report;
};

// Runs fanout-trace once and reads back its report. The file is named after the format, so
// json_of() finds the one called "json", and a second trace in the same format and directory
// replaces the first.
Traced trace_to_file(const TempDir& dir, const std::string& format, const std::vector<std::string>& args)
{
    // The caller's arguments go last because they may end with a program and the arguments of that
    // program, as in "chain" and "30". An option of the tracer put after them would go to the
    // program.
    std::vector<std::string> all{"--format=" + format, "-o", dir / format};
    all.insert(all.end(), args.begin(), args.end());
    LaunchOptions options;
    options.args = all;
    // The plain drawing, whatever the locale of the test.
    options.env = {no_leak_check, "LC_ALL=C"};
    Traced traced{run_program(fanout_trace_path(), Stdout::pipe, options), ""};
    traced.report = file_contents(dir / format);
    return traced;
}

// Parses the report that trace_to_file() left under the name "json", so a trace in that format
// must come first. A report that cannot be read fails the test but still returns an empty one,
// because an ASSERT cannot be used in a function that returns a value.
JsonReport json_of(const TempDir& dir)
{
    std::string why;
    auto report = read_json_report(dir / "json", why);
    EXPECT_TRUE(report) << why;
    return report.value_or(JsonReport{});
}

// The pass that a tree line names: "PID pass N, ..." or "not made: pass N, ...".
int pass_in(const std::string& text)
{
    // In "not made: pass 20, EAGAIN" the word is found at 10, and the text from 15 on is "20,
    // EAGAIN", of which stoi takes the 20 and stops at the comma. A text without a pass gives -2,
    // since -1 is already the pass of the first process, which no fork made.
    const auto at = text.find("pass ");
    return at == std::string::npos ? -2 : std::stoi(text.substr(at + 5));
}

// What the JSON report says hangs below each process: its children's passes
// and its failed forks' passes, each with whether it is a failed fork.
std::map<pid_t, std::vector<std::pair<int, bool>>> branches_of(const JsonReport& report)
{
    std::map<pid_t, std::vector<std::pair<int, bool>>> all;
    for (const auto& [pid, process] : report.processes) {
        // Makes the entry even for a process without children or failed forks, so that callers can
        // use at() for every process of the report.
        auto& mine = all[pid];
        std::transform(process.children.begin(), process.children.end(), std::back_inserter(mine),
                       [&report](pid_t child) {
                           return std::pair{report.processes.at(child).pass, false};
                       });
        for (const auto& [pass, error] : process.failed_forks) {
            mine.emplace_back(pass, true);
        }
        // The children were added first and the failed forks after them. Sorting by pass puts them
        // in the order of the calls: a failed pass 0 and a child of pass 1 are added as (1,
        // false), (0, true) and end as (0, true), (1, false).
        std::sort(mine.begin(), mine.end());
    }
    return all;
}

class KernelRefusedFork : public TracedTest<> {};

TEST_F(KernelRefusedFork, IsALeafNamedWithTheKernelsErrorInTheTreeAndInJson)
{
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    // Each format needs a run of its own, so the pids of the two reports differ. What is compared
    // below is passes, errors and counts, never a pid of one run with a pid of the other.
    const Traced tree_run = trace_to_file(dir, "tree", {fixture_path("rejected_clone")});
    const Traced json_run = trace_to_file(dir, "json", {fixture_path("rejected_clone")});
    ASSERT_EQ(wait_status_of(tree_run.run, tree_run.run.first), 0) << tree_run.run.err << tree_run.run.out;
    ASSERT_EQ(wait_status_of(json_run.run, json_run.run.first), 0) << json_run.run.err;
    EXPECT_EQ(tree_run.run.out, "clone: EINVAL\n") << "the program saw another result than the kernel's";

    const TreeReport tree = parse_tree_report(tree_run.report);
    // A failed fork made no process, so it is a branch of its caller but not a node: two nodes,
    // and two branches below the root.
    ASSERT_EQ(tree.nodes.size(), 2U) << tree_run.report;
    const auto& root = tree.nodes.at(tree.root);
    ASSERT_EQ(root.branches.size(), 2U) << tree_run.report;
    // The refused call uses up pass 0 all the same, which is why the child made next has pass 1.
    // The leaf is drawn with "|- " because that child still follows it.
    EXPECT_EQ(root.branches[0].text, "not made: pass 0, EINVAL");
    EXPECT_EQ(root.branches[0].drawing, "|- ");
    EXPECT_THAT(root.branches[1].text, HasSubstr(" pass 1, exit 0"));
    EXPECT_THAT(tree.summary, StartsWith("2 processes, 1 fork made, 1 failed, "));

    const JsonReport report = json_of(dir);
    ASSERT_EQ(report.processes.size(), 2U);
    const auto& first = report.processes.at(report.first);
    EXPECT_EQ(first.failed_forks, (std::vector<std::pair<int, std::string>>{{0, "EINVAL"}}));
    ASSERT_EQ(first.children.size(), 1U);
    EXPECT_EQ(report.processes.at(first.children[0]).pass, 1);
}

// One row for the tests of the tree, the graph and the timeline. The arguments go to fanout-trace
// as they are, so they can be options alone or name a program to trace.
struct FailedRun {
    const char* name;
    std::vector<std::string> args;
    // Compared only by FailedForksInTheTree; the rows of the other two suites have no summary to
    // check.
    const char* summary; // how the summary line starts
};

class FailedForksInTheTree : public TracedTest<testing::TestWithParam<FailedRun>> {};

// Checks the drawn tree against the JSON report of a second run. Both are reduced to the same
// form, a sorted list of (pass, failed or not) for each process, and the processes are matched by
// their place in the tree.
TEST_P(FailedForksInTheTree, AreLeavesUnderTheirCallerInTheOrderOfItsCallsAndCountedInTheSummary)
{
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    const Traced tree_run = trace_to_file(dir, "tree", GetParam().args);
    const Traced json_run = trace_to_file(dir, "json", GetParam().args);
    ASSERT_THAT(tree_run.run.problem, IsEmpty());
    ASSERT_THAT(json_run.run.problem, IsEmpty());
    const TreeReport tree = parse_tree_report(tree_run.report);
    EXPECT_THAT(tree.problems, IsEmpty()) << tree_run.report;
    EXPECT_THAT(tree.summary, StartsWith(GetParam().summary)) << tree_run.report;

    // The two runs made different pids but the same tree: compare each
    // process by its place, the passes along its line of descent.
    const JsonReport report = json_of(dir);
    // The key is the passes from the first process down: one made in pass 2 by a process that was
    // itself made in pass 0 by the first has the place {0, 2}. Two children of one parent come
    // from different calls, so their places differ.
    std::map<std::vector<int>, std::vector<std::pair<int, bool>>> expected;
    const auto expected_branches = branches_of(report);
    std::map<pid_t, std::vector<int>> place_in_json{{report.first, {}}};
    // Relies on `order` naming a parent before its children. A child's place is its parent's with
    // one pass added, and a parent not yet placed would be taken for one with the empty place of
    // the first process.
    for (const pid_t pid : report.order) {
        for (const pid_t child : report.processes.at(pid).children) {
            place_in_json[child] = place_in_json[pid];
            place_in_json[child].push_back(report.processes.at(child).pass);
        }
        expected[place_in_json[pid]] = expected_branches.at(pid);
    }

    std::map<pid_t, std::vector<int>> place_in_tree{{tree.root, {}}};
    // With as many nodes as processes, and each node's place looked up among the expected ones
    // below, a process missing from the drawing does not go unnoticed.
    ASSERT_EQ(tree.nodes.size(), report.processes.size()) << tree_run.report;
    // The nodes still to visit. Their order does not matter, since each node is compared by its
    // own place, which is set before the node is put here.
    std::vector<pid_t> pending{tree.root};
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        const auto& node = tree.nodes.at(pid);
        std::vector<std::pair<int, bool>> drawn;
        for (std::size_t at = 0; at < node.branches.size(); ++at) {
            const auto& branch = node.branches[at];
            // The last branch below a process is drawn with a corner and the others with a tee.
            // Only the end of the drawing is checked, so whatever stands before it on the line is
            // left open.
            const bool last = at + 1 == node.branches.size();
            EXPECT_TRUE(branch.drawing.ends_with(last ? "`- " : "|- ")) << branch.drawing << branch.text;
            // A branch without a process has a negative `child`, which is how a failed fork is
            // told from a child that was made.
            drawn.emplace_back(pass_in(branch.text), branch.child < 0);
            if (branch.child >= 0) {
                place_in_tree[branch.child] = place_in_tree[pid];
                place_in_tree[branch.child].push_back(pass_in(branch.text));
                pending.push_back(branch.child);
            } else {
                // fanout is built with -g: the leaf names the call's line too,
                // where fanout-trace was built with libdw.
                EXPECT_THAT(branch.text, testing::MatchesRegex("not made: pass [0-9], EAGAIN(, by the fork\\(\\) at "
                                                               "fanout\\.cpp:[0-9]+:[0-9]+ in main)?"))
                    << branch.text;
            }
        }
        // In the order of the calls: by pass, a failed last call drawn last.
        EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end())) << node.text;
        // Has to stop the test, because at() on the next line would throw for a place that the
        // JSON report does not have.
        ASSERT_TRUE(expected.contains(place_in_tree[pid])) << node.text << "\n" << tree_run.report;
        EXPECT_EQ(drawn, expected.at(place_in_tree[pid])) << node.text << "\n" << tree_run.report;
    }
}

// The numbers follow from four passes, 0 to 3, in each of which every process alive calls fork
// once. With pass 2 failing, the processes go from 1 to 2 to 4, the 4 calls of pass 2 fail, and
// pass 3 makes 8 of the 4: 7 forks made. With 0 and 3 failing, 1 call fails, passes 1 and 2 make 4
// processes, and their 4 calls in pass 3 fail: 5 in all.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedForksInTheTree,
    testing::Values(FailedRun{"pass_2", {"--fail=pass=2"}, "8 processes, 7 forks made, 4 failed, "},
                    // The last call of every process that gets so far.
                    FailedRun{"pass_3", {"--fail=pass=3"}, "8 processes, 7 forks made, 8 failed, "},
                    FailedRun{"passes_0_and_3", {"--fail=pass=0,3"}, "4 processes, 3 forks made, 5 failed, "},
                    FailedRun{"all", {"--fail=all"}, "1 process, 0 forks made, 4 failed, "}),
    [](const auto& test) { return std::string{test.param.name}; });

using ChainOfThirty = TracedTest<>;

TEST_F(ChainOfThirty, FailsTheForkOfPass20AndNoOther)
{
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    // "30" is an argument of the chain fixture and so comes after its path.
    const std::vector<std::string> args{"--fail=pass=20", fixture_path("chain"), "30"};
    const Traced tree_run = trace_to_file(dir, "tree", args);
    const Traced json_run = trace_to_file(dir, "json", args);
    ASSERT_EQ(exit_code(tree_run.run), 0) << tree_run.run.err;
    ASSERT_EQ(exit_code(json_run.run), 0) << json_run.run.err;

    // Far past fanout's passes: the process made in pass 19 fails its
    // first fork, and makes its child with the next, in pass 21.
    const JsonReport report = json_of(dir);
    // The failed call costs a pass but no process: the first process, 20 made in passes 0 to 19
    // and 9 made in passes 21 to 29 are 30, by 29 forks.
    EXPECT_EQ(report.processes.size(), 30U);
    std::vector<std::pair<int, std::string>> failed;
    for (const auto& [pid, process] : report.processes) {
        for (const auto& fork : process.failed_forks) {
            // Ties the failure to its caller, while the comparison after the loop makes sure that
            // it is the only one in the whole chain.
            EXPECT_EQ(process.pass, 19) << "pid " << pid;
            failed.push_back(fork);
        }
    }
    EXPECT_EQ(failed, (std::vector<std::pair<int, std::string>>{{20, "EAGAIN"}}));
    EXPECT_THAT(tree_run.report, HasSubstr("not made: pass 20, EAGAIN")) << tree_run.report;
    EXPECT_THAT(tree_run.report, HasSubstr("30 processes, 29 forks made, 1 failed, ")) << tree_run.report;
}

class FailedForksInTheGraph : public TracedTest<testing::TestWithParam<FailedRun>> {};

// Reads the edges and their passes from the DOT text, lets dot lay the graph out, and checks that
// the children of each node stand from left to right by pass.
TEST_P(FailedForksInTheGraph, AreDashedLeavesDrawnInTheOrderOfTheCalls)
{
    if (std::string{FANOUT_DOT}.empty()) {
        GTEST_SKIP() << "Graphviz's dot was not found when the build was configured";
    }
    const TempDir dir;
    const Traced traced = trace_to_file(dir, "dot", GetParam().args);
    ASSERT_THAT(traced.run.problem, IsEmpty());

    // Each edge of the tree, solid or into a failed fork's leaf, with the
    // pass it stands for; the dashed edges of printed parents are not the tree's.
    std::map<std::string, std::vector<std::pair<int, std::string>>> below; // parent node: (pass, child node)
    // Filled from the lines that declare the leaves. An edge into a leaf is recognised by finding
    // its target here, so a leaf's own line has to come before the edge in the report.
    std::map<std::string, int> leaf_pass;
    std::istringstream lines{traced.report};
    for (std::string line; std::getline(lines, line);) {
        // Gives the text between the first pair of quotes at or after `from`. For the line "a" ->
        // "b", quoted(0) is a, and quoted(arrow), which starts looking at the arrow, is b.
        const auto quoted = [&line](std::size_t from) {
            const auto open = line.find('"', from);
            return line.substr(open + 1, line.find('"', open + 1) - open - 1);
        };
        if (line.find("[label=\"not made") != std::string::npos) {
            leaf_pass[quoted(0)] = pass_in(line);
            continue;
        }
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos || line.find("printed parent") != std::string::npos) {
            continue;
        }
        const std::string from = quoted(0);
        const std::string to = quoted(arrow);
        // The edge to a process carries its pass in its label. The edge to a failed fork has none,
        // and the pass is taken from the leaf that it leads to.
        if (line.find("[label=\"pass ") != std::string::npos) {
            below[from].emplace_back(pass_in(line), to);
        } else if (leaf_pass.contains(to)) {
            below[from].emplace_back(leaf_pass.at(to), to);
        }
    }
    // Without a leaf the checks below could pass while saying nothing about failed forks.
    ASSERT_FALSE(leaf_pass.empty()) << traced.report;

    LaunchOptions options;
    // In dot's plain format a node's line begins with the word node, its name and the x of its
    // centre, and x grows to the right. Lines of other kinds are passed over by the test on
    // `kind`.
    options.args = {"-Tplain", dir / "dot"};
    const RunResult drawn = run_program(FANOUT_DOT, Stdout::pipe, options);
    ASSERT_EQ(wait_status_of(drawn, drawn.first), 0) << drawn.err;
    std::map<std::string, double> x;
    std::istringstream plain{drawn.out};
    for (std::string line; std::getline(plain, line);) {
        std::istringstream fields{line};
        std::string kind;
        std::string name;
        double at = 0;
        if (fields >> kind >> name >> at && kind == "node") {
            x[name] = at;
        }
    }
    for (auto& [parent, children] : below) {
        // Sorted by pass, each child has to lie strictly to the right of the one before it.
        // Comparing neighbours is enough, since it puts the whole row in order.
        std::sort(children.begin(), children.end());
        for (std::size_t at = 1; at < children.size(); ++at) {
            EXPECT_LT(x[children[at - 1].second], x[children[at].second])
                << "below " << parent << ": pass " << children[at - 1].first << " is drawn right of pass "
                << children[at].first << "\n"
                << traced.report << drawn.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedForksInTheGraph,
                         testing::Values(FailedRun{"pass_2", {"--fail=pass=2"}, ""},
                                         FailedRun{"pass_3", {"--fail=pass=3"}, ""},
                                         FailedRun{"passes_0_and_3", {"--fail=pass=0,3"}, ""}),
                         [](const auto& test) { return std::string{test.param.name}; });

class VforkReport : public TracedTest<> {};

TEST_F(VforkReport, GivesBothVforksTheirPassesAndFailsBothOnRequest)
{
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    // The run in which both vforks succeed. Its report is parsed into `made` before the second
    // trace writes over the same file.
    const Traced whole = trace_to_file(dir, "json", {fixture_path("vfork")});
    ASSERT_EQ(wait_status_of(whole.run, whole.run.first), 0) << whole.run.err;
    const JsonReport made = json_of(dir);
    std::multiset<int> made_passes;
    for (const auto& [pid, process] : made.processes) {
        made_passes.insert(process.pass);
        EXPECT_EQ(process.exit_code, 0) << "pid " << pid;
    }
    // The first process has pass -1, as no fork made it, and the two vforks have 0 and 1. Both
    // children belong to the first process, as the next line checks.
    EXPECT_EQ(made_passes, (std::multiset<int>{-1, 0, 1}));
    EXPECT_EQ(made.processes.at(made.first).children.size(), 2U);

    // A wait status holds the exit code in its second byte, so the 1 << 8 expected below is a
    // normal exit with status 1 and not an end by a signal.
    const Traced failed = trace_to_file(dir, "json", {"--fail=all", fixture_path("vfork")});
    // The fixture sees its vforks fail, and says so with its status.
    ASSERT_EQ(wait_status_of(failed.run, failed.run.first), 1 << 8) << failed.run.err;
    const JsonReport none = json_of(dir);
    ASSERT_EQ(none.processes.size(), 1U);
    // The second call is recorded too: the failure of the first stops neither the program nor the
    // counting of passes.
    EXPECT_EQ(none.processes.at(none.first).failed_forks,
              (std::vector<std::pair<int, std::string>>{{0, "EAGAIN"}, {1, "EAGAIN"}}));
}

// A timeline line of the tree report: its time, its pid and what it says.
struct TimelineLine {
    long long at_us;
    pid_t pid;
    std::string what;
};

// Takes the timeline out of the tree report: the lines after its heading, up to the first empty
// line or the end.
std::vector<TimelineLine> timeline_lines(const std::string& report)
{
    std::vector<TimelineLine> lines;
    // When there is no timeline, find() gives npos, with which substr() would throw. The smaller
    // of npos and the size is the size, so the text is then empty and so is the result.
    std::istringstream in{report.substr(std::min(report.find("\ntimeline, in "), report.size()))};
    std::string line;
    // The text found begins with the newline before the heading, so the first getline reads an
    // empty line and the second reads the heading. Neither is an event.
    std::getline(in, line);
    std::getline(in, line);
    while (std::getline(in, line) && !line.empty()) {
        std::istringstream fields{line};
        TimelineLine parsed{};
        fields >> parsed.at_us >> parsed.pid;
        // Reading the pid stops at the first character that is not a digit, so `what` keeps the
        // colon or space after it: "120 4242: made 4243" gives 120, 4242 and ": made 4243". The
        // searches in the test below count on that.
        std::getline(fields, parsed.what);
        lines.push_back(parsed);
    }
    return lines;
}

class FailedForksInTheTimeline : public TracedTest<testing::TestWithParam<FailedRun>> {};

// Takes the failed forks that the JSON report lists under its processes as the truth. The events
// of that report must match them exactly, and the timeline drawn by another run must match them by
// pass and error.
TEST_P(FailedForksInTheTimeline, AreEventsInTimeOrderBetweenTheCallersBirthAndEnd)
{
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    std::vector<std::string> args{"--timeline"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const Traced json_run = trace_to_file(dir, "json", args);
    ASSERT_EQ(json_run.run.problem, "");
    const JsonReport report = json_of(dir);
    std::map<std::pair<pid_t, int>, std::string> failed; // (caller, pass): errno
    for (const auto& [pid, process] : report.processes) {
        for (const auto& [pass, error] : process.failed_forks) {
            failed[{pid, pass}] = error;
        }
    }
    ASSERT_FALSE(failed.empty());

    // In the JSON: each failed fork once, with its pass and errno, after the
    // fork that made its caller and before its caller's end.
    std::map<std::pair<pid_t, int>, std::string> in_timeline;
    // The first process counts as born from the start, because no fork event tells of it.
    std::set<pid_t> born{report.first};
    std::set<pid_t> ended;
    long long last = 0;
    for (const auto& event : report.events) {
        // Events may share a microsecond, so equal times are accepted, and only a step backwards
        // is a failure.
        EXPECT_GE(event.at_us, last) << "the timeline goes back in time at a " << event.kind;
        last = event.at_us;
        if (event.kind == "fork") {
            born.insert(event.other);
        } else if (event.kind == "exit") {
            ended.insert(event.pid);
        } else if (event.kind == "failed_fork") {
            // emplace() gives false when the key is already there, so the same call of the same
            // process listed twice fails here. The comparison of the maps after the loop could not
            // show it.
            EXPECT_TRUE(in_timeline.emplace(std::pair{event.pid, event.pass}, event.error).second)
                << "pid " << event.pid;
            EXPECT_TRUE(born.contains(event.pid)) << "pid " << event.pid << " failed a fork before it was made";
            EXPECT_FALSE(ended.contains(event.pid)) << "pid " << event.pid << " failed a fork after its end";
        }
    }
    EXPECT_EQ(in_timeline, failed);

    // In the tree: the same, as lines.
    const Traced tree_run = trace_to_file(dir, "tree", args);
    ASSERT_THAT(tree_run.run.problem, IsEmpty());
    const auto lines = timeline_lines(tree_run.report);
    ASSERT_FALSE(lines.empty()) << tree_run.report;
    std::map<std::pair<pid_t, int>, std::string> tree_failed;
    std::set<pid_t> tree_born{parse_tree_report(tree_run.report).root};
    std::set<pid_t> tree_ended;
    last = 0;
    for (const auto& line : lines) {
        EXPECT_GE(line.at_us, last) << line.what;
        last = line.at_us;
        const auto made = line.what.find(": made ");
        if (made != std::string::npos) {
            // The new pid begins 7 characters after the start of ": made ", and stol stops at the
            // first character that is not a digit, so anything after the pid does no harm.
            tree_born.insert(static_cast<pid_t>(std::stol(line.what.substr(made + 7))));
        } else if (line.what.starts_with(" ended: ")) {
            tree_ended.insert(line.pid);
        } else if (const auto not_made = line.what.find(": not made, "); not_made != std::string::npos) {
            // The errno, before the call's place where the line names it.
            const std::string error = line.what.substr(not_made + 12);
            // Cuts the error at the comma, so "EAGAIN, by the fork() at ..." leaves "EAGAIN".
            // Where no place is named there is no comma, and find() gives npos, with which
            // substr() keeps the whole text.
            tree_failed[{line.pid, pass_in(line.what)}] = error.substr(0, error.find(','));
            EXPECT_TRUE(tree_born.contains(line.pid)) << line.pid << line.what;
            EXPECT_FALSE(tree_ended.contains(line.pid)) << line.pid << line.what;
        }
    }
    // Another run, with other pids: the same failures by pass and errno.
    std::multiset<std::pair<int, std::string>> json_failures;
    // A multiset and not a set, because several processes can fail in the same pass with the same
    // error: with --fail=pass=2 the pair (2, EAGAIN) occurs 4 times, and a set would hide the loss
    // of 3 of them.
    std::multiset<std::pair<int, std::string>> tree_failures;
    for (const auto& [call, error] : failed) {
        json_failures.emplace(call.second, error);
    }
    for (const auto& [call, error] : tree_failed) {
        tree_failures.emplace(call.second, error);
    }
    EXPECT_EQ(tree_failures, json_failures) << tree_run.report;
}

// Three kinds of failure: one pass failing in several processes, every call of a single process
// failing, and a call that the kernel itself refuses with no --fail given.
INSTANTIATE_TEST_SUITE_P(Failures, FailedForksInTheTimeline,
                         testing::Values(FailedRun{"pass_2", {"--fail=pass=2"}, ""},
                                         FailedRun{"all", {"--fail=all"}, ""},
                                         FailedRun{"a_refused_clone", {fixture_path("rejected_clone")}, ""}),
                         [](const auto& test) { return std::string{test.param.name}; });

} // namespace
} // namespace fanout_test
