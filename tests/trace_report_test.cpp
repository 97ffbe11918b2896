// SPDX-License-Identifier: MIT
// What fanout-trace reports of a run: the true tree of sixteen processes
// made by fifteen forks, the same in every format, whatever bytes the
// traced program writes.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "file_contents.hpp"
#include "program_run.hpp"
#include "report_lines.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_json_test.hpp"
#include "traced_test.hpp"
#include "tree_report.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

// The children per process of the binomial tree of order 4, largest first.
std::vector<std::size_t> binomial_children()
{
    // The sixteen counts add up to 15, one for each fork: 4 + 3 + 2·2 + 4·1, with eight processes
    // that have no child. Callers sort their own counts in descending order before they compare,
    // so this order matters.
    return {4, 3, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
}

// What fanout's own finish lines say: each process's printed parent.
std::map<pid_t, pid_t> printed_parents(const std::string& out)
{
    // Keyed by the pid that printed the line, so a second finish line of one pid would replace the
    // first. Lines with another label, such as the start line, are passed over.
    std::map<pid_t, pid_t> parents;
    for (const auto& line : parse_report(out).lines) {
        if (line.label == Label::finish) {
            parents[line.pid] = line.parent_pid;
        }
    }
    return parents;
}

// The drawing of a few lines of a real run's tree, as each locale draws it;
// every line of the drawing is checked word for word on runs made by hand.
struct Locale {
    // Becomes the end of the test's name through the generator passed to INSTANTIATE_TEST_SUITE_P,
    // so it may hold only letters, digits and underscores.
    const char* name;
    const char* lc_all;
    const char* first_child;           // the first process's first child
    const char* first_grandchild;      // that child's own first child
    std::vector<std::string> in_chain; // each process below the first, in a chain
};

class TreeReportOfARun : public TracedTest<testing::TestWithParam<Locale>> {};

// The report goes to a file with -o, which leaves the run's standard output to the traced program.
// The test can then hold the two against each other: the tree that the tracer drew, and the finish
// lines that the processes printed themselves.
TEST_P(TreeReportOfARun, DrawsTheBinomialTreeOfTheSixteenProcessesThatPrinted)
{
    const TempDir dir;
    LaunchOptions options;
    options.args = {"-o", dir / "tree"};
    options.env = {no_leak_check, std::string{"LC_ALL="} + GetParam().lc_all};
    const RunResult run = run_program(fanout_trace_path(), Stdout::pipe, options);
    ASSERT_THAT(run.problem, IsEmpty());
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;
    EXPECT_THAT(run.err, IsEmpty());

    const std::string report = file_contents(dir / "tree");
    const TreeReport tree = parse_tree_report(report);
    EXPECT_THAT(tree.problems, IsEmpty()) << report;
    // The checks that later lookups rest on are ASSERTs: at() throws for a pid that is not there,
    // and front() on an empty vector is undefined.
    ASSERT_EQ(tree.nodes.size(), 16U) << report;
    std::vector<std::size_t> children;
    std::set<pid_t> pids;
    for (const auto& [pid, node] : tree.nodes) {
        children.push_back(node.children.size());
        pids.insert(pid);
        EXPECT_THAT(node.not_made, IsEmpty());
        EXPECT_THAT(node.text, HasSubstr("exit 0")) << node.text;
    }
    // Sorting from rbegin to rend puts the smallest count last, so the result runs from 4 down to
    // 0 as in binomial_children. The map is ordered by pid, which says nothing about the shape of
    // the tree.
    std::sort(children.rbegin(), children.rend());
    EXPECT_EQ(children, binomial_children()) << report;
    ASSERT_EQ(tree.nodes.at(tree.root).children.size(), 4U) << report;

    // The tree is of the processes whose lines the run printed.
    const auto printed = printed_parents(run.out);
    // Both sides become sets, so the order in which the processes happened to print does not
    // matter, only that the same pids appear in the tree and in the output.
    std::set<pid_t> printers;
    for (const auto& [pid, parent] : printed) {
        printers.insert(pid);
    }
    EXPECT_EQ(pids, printers) << run.out;
    // Sixteen processes write 17 lines: one finish line each, and the start line that comes before
    // any fork.
    EXPECT_EQ(tree.summary, "16 processes, 15 forks made, 0 failed, 17 lines written; exit status 0 from all 16");
    // The first child still has siblings below it, so its own children are drawn beside a
    // continuing line. The chain test covers the other case, where the parent is a last child and
    // that column stays blank.
    const auto& first_child = tree.nodes.at(tree.nodes.at(tree.root).children.front());
    EXPECT_EQ(first_child.drawing, GetParam().first_child) << report;
    ASSERT_FALSE(first_child.children.empty()) << report;
    EXPECT_EQ(tree.nodes.at(first_child.children.front()).drawing, GetParam().first_grandchild) << report;

    // Where a finish line names another parent than the one above it in the
    // tree, the line says who adopted it.
    for (const auto& [pid, node] : tree.nodes) {
        for (const pid_t child : node.children) {
            const bool orphan = printed.at(child) != pid;
            // The check works both ways. For an orphan the text must name the adopter that its
            // finish line printed; for any other process the bare words "adopted by" are searched
            // for, so a note about any adopter at all fails.
            EXPECT_EQ(tree.nodes.at(child).text.find(orphan ? "adopted by " + std::to_string(printed.at(child))
                                                            : std::string{"adopted by"}) != std::string::npos,
                      orphan)
                << tree.nodes.at(child).text;
        }
    }
}

TEST_P(TreeReportOfARun, DrawsNoLineBesideTheChildrenOfALastChild)
{
    const TempDir dir;
    LaunchOptions options;
    options.args = {"-o", dir / "tree", fixture_path("chain")};
    options.env = {no_leak_check, std::string{"LC_ALL="} + GetParam().lc_all};
    const RunResult run = run_program(fanout_trace_path(), Stdout::pipe, options);
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;

    const std::string report = file_contents(dir / "tree");
    const TreeReport tree = parse_tree_report(report);
    ASSERT_EQ(tree.nodes.size(), 4U) << report;
    std::vector<std::string> drawings;
    // The loop steps down in its body and stops at the first process that does not have exactly
    // one child. The root's own drawing is not collected, so four processes in a chain give three
    // drawings.
    for (pid_t pid = tree.root; tree.nodes.at(pid).children.size() == 1;) {
        pid = tree.nodes.at(pid).children.front();
        drawings.push_back(tree.nodes.at(pid).drawing);
    }
    EXPECT_EQ(drawings, GetParam().in_chain) << report;
}

// Below a child with later siblings the indent is a bar and two spaces; below a last child it is
// three spaces. So each level of the chain adds three blank columns before its corner: none,
// three, six.
INSTANTIATE_TEST_SUITE_P(Locales, TreeReportOfARun,
                         testing::Values(Locale{"utf8", "C.UTF-8", "├─ ", "│  ├─ ", {"└─ ", "   └─ ", "      └─ "}},
                                         Locale{"ascii", "C", "|- ", "|  |- ", {"`- ", "   `- ", "      `- "}}),
                         [](const auto& test) { return std::string{test.param.name}; });

using JsonReportOfARun = TracedJsonTest;

// Each process is checked from three sides: its place in the tree, its pass, and what its finish
// line printed. The timeline is then walked once in order, so that its events must agree with the
// same process records.
TEST_F(JsonReportOfARun, GivesEachProcessItsTrueParentPassAndWhatItsFinishLinePrinted)
{
    RunResult run;
    const JsonReport report = traced_json({"--timeline"}, run);
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;
    ASSERT_EQ(report.processes.size(), 16U);
    ASSERT_FALSE(report.order.empty());
    EXPECT_EQ(report.order.front(), report.first);
    EXPECT_TRUE(report.complete);
    EXPECT_EQ(report.tracer, run.first);

    const auto printed = printed_parents(run.out);
    std::vector<std::size_t> children;
    std::size_t adopted = 0;
    for (const auto& [pid, process] : report.processes) {
        children.push_back(process.children.size());
        EXPECT_EQ(process.exit_code, 0) << "pid " << pid;
        EXPECT_THAT(process.signal, IsEmpty());
        EXPECT_THAT(process.failed_forks, IsEmpty());
        ASSERT_TRUE(printed.contains(pid)) << "pid " << pid << " printed no finish line";
        EXPECT_EQ(process.printed_parent_pid, printed.at(pid)) << "pid " << pid;
        // No pass made the first process: its parent is the tracer, which is not among the
        // reported processes, so the lookups of a parent below would not hold for it.
        if (pid == report.first) {
            EXPECT_EQ(process.parent, report.tracer);
            EXPECT_EQ(process.pass, -1);
            continue;
        }
        ASSERT_TRUE(report.processes.contains(process.parent)) << "pid " << pid;
        const auto& parent = report.processes.at(process.parent);
        EXPECT_THAT(parent.children, testing::Contains(pid));
        // Made in pass k, it makes one child in each later pass.
        EXPECT_EQ(process.children.size(), static_cast<std::size_t>(3 - process.pass)) << "pid " << pid;
        // A process forks only in passes after the one that made it. One made in pass 1 has two
        // children, from passes 2 and 3; the first process, at -1, can have children from pass 0
        // on.
        EXPECT_GT(process.pass, parent.pass) << "pid " << pid;
        // Where the line names another parent, that is the adopter.
        if (printed.at(pid) != process.parent) {
            EXPECT_EQ(process.adopted_by, printed.at(pid)) << "pid " << pid;
            // Counts the orphans that already had their adopter when they printed. It is a lower
            // bound on adoptions, since a process can also lose its parent after printing its
            // line.
            ++adopted;
        }
    }
    std::sort(children.rbegin(), children.rend());
    EXPECT_EQ(children, binomial_children());

    // Reading a kind that did not occur yields 0 through operator[], so a missing kind shows up
    // below as a failed count and not as an exception.
    std::map<std::string, std::size_t> events;
    std::set<pid_t> ended;
    long long last = 0;
    for (const auto& event : report.events) {
        ++events[event.kind];
        EXPECT_GE(event.at_us, last) << "the timeline goes back in time at a " << event.kind;
        last = event.at_us;
        if (event.kind == "exit") {
            // Filled as the walk goes on, so at an adoption the set holds just the processes whose
            // exit stands earlier in the timeline. Collecting the exits beforehand would lose the
            // check on order.
            ended.insert(event.pid);
        }
        if (event.kind == "adoption") {
            // An orphan is adopted once its parent has ended, not before.
            EXPECT_TRUE(ended.contains(report.processes.at(event.pid).parent)) << "pid " << event.pid;
            EXPECT_EQ(report.processes.at(event.pid).adopted_by, event.other) << "pid " << event.pid;
        }
    }
    EXPECT_EQ(events["fork"], 15U);
    EXPECT_EQ(events["write"], 17U);
    EXPECT_EQ(events["exit"], 16U);
    // Not an equality, because adoptions that came after the finish line are in the timeline but
    // not in the count.
    EXPECT_GE(events["adoption"], adopted);
}

TEST_F(JsonReportOfARun, KeepsBytesThatAreNotUtf8AsReplacementCharactersAndExactlyInBase64)
{
    RunResult run;
    const JsonReport report = traced_json({fixture_path("writes_bytes")}, run);
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;
    ASSERT_EQ(report.processes.size(), 1U);
    const auto& writes = report.processes.at(report.first).writes;
    ASSERT_EQ(writes.size(), 3U);

    // Holds a valid two-byte character, two bytes that occur nowhere in UTF-8, a lead byte without
    // its continuation, and then a quote, a backslash and control characters, which JSON must
    // escape.
    const std::string written = "caf\xc3\xa9 \xff\xfe \xc3 \"quoted\\\" \x01\t\n";
    EXPECT_EQ(run.out, written + "\xff\xfe\n");
    // Each of the three invalid bytes becomes one U+FFFD, encoded as ef bf bd, while the valid c3
    // a9 and the escaped characters come back unchanged.
    EXPECT_EQ(writes[0].text, "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd \"quoted\\\" \x01\t\n");
    EXPECT_EQ(writes[0].exact, written);
    // One and two bytes: base64 with two and with one '='.
    EXPECT_EQ(writes[1].text, "\xef\xbf\xbd");
    EXPECT_EQ(writes[1].exact, "\xff");
    EXPECT_EQ(writes[2].text, "\xef\xbf\xbd\n");
    EXPECT_EQ(writes[2].exact, "\xfe\n");
}

TEST_F(JsonReportOfARun, GivesEachWriteAndEndInTheTimelineTheMembersThatTheProcessHas)
{
    RunResult run;
    const JsonReport report = traced_json({"--timeline", fixture_path("writes_bytes")}, run);
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;
    ASSERT_EQ(report.processes.size(), 1U);
    const auto& process = report.processes.at(report.first);

    // Whatever is neither a write nor a reap lands in ends, so an event of an unexpected kind
    // makes the size check on ends fail and does not go unnoticed.
    std::vector<ReportedEvent> writes;
    std::vector<ReportedEvent> ends;
    std::vector<ReportedEvent> reaps;
    for (const auto& event : report.events) {
        (event.kind == "write" ? writes : event.kind == "reap" ? reaps : ends).push_back(event);
    }
    ASSERT_EQ(writes.size(), process.writes.size());
    for (std::size_t at = 0; at < writes.size(); ++at) {
        EXPECT_EQ(writes[at].exact, process.writes[at].exact) << "write " << at;
        ASSERT_TRUE(process.writes[at].exact) << "the fixture writes bytes that are not UTF-8 in each write";
        // A write that succeeds reports the number of bytes written, which must be the length of
        // the exact bytes and not of the replaced text: the second write has 1 byte but 3 in its
        // text.
        EXPECT_EQ(writes[at].result, static_cast<long long>(process.writes[at].exact->size())) << "write " << at;
    }
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_EQ(ends[0].kind, "exit");
    EXPECT_EQ(ends[0].exit_code, 0);
    EXPECT_THAT(ends[0].signal, IsEmpty());
    // fanout-trace, its parent, reaps it, and gets the same end.
    ASSERT_EQ(reaps.size(), 1U);
    EXPECT_EQ(reaps[0].other, report.tracer);
    EXPECT_EQ(reaps[0].exit_code, 0);
    ASSERT_TRUE(process.reaped);
    EXPECT_EQ(process.reaped->by, report.tracer);
    EXPECT_EQ(process.reaped->at_us, reaps[0].at_us);
}

TEST_F(JsonReportOfARun, GivesAFailedWriteInTheTimelineItsNegatedErrno)
{
    if (const auto why = ptrace_unavailable_reason(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    LaunchOptions options;
    options.args = {"--format=json", "--timeline", "-o", dir / "run.json"};
    options.env = {no_leak_check};
    // fanout's standard output closed: each of its writes fails with EBADF.
    const RunResult run = run_program(fanout_trace_path(), Stdout::closed, options);
    ASSERT_THAT(run.problem, IsEmpty());
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;
    std::string why;
    const auto report = read_json_report(dir / "run.json", why);
    ASSERT_TRUE(report) << why;

    // All 17 writes are still attempted, since no process stops at a failed one. Each carries the
    // kernel's negative result and no exact bytes.
    std::size_t writes = 0;
    for (const auto& event : report->events) {
        if (event.kind == "write") {
            ++writes;
            EXPECT_EQ(event.result, -EBADF) << "pid " << event.pid;
            EXPECT_EQ(event.exact, std::nullopt) << "pid " << event.pid;
        }
    }
    EXPECT_EQ(writes, 17U);
}

TEST_F(JsonReportOfARun, CountsAThreadAsNoProcessAndNamesTheProgramThatAChildExecs)
{
    RunResult run;
    const JsonReport report = traced_json({fixture_path("thread_and_exec")}, run);
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;
    // A thread counted as a process would make this three. Its write must instead appear under the
    // process that it belongs to, as checked below.
    ASSERT_EQ(report.processes.size(), 2U) << run.out;
    const auto& first = report.processes.at(report.first);
    ASSERT_EQ(first.children.size(), 1U);
    const auto& child = report.processes.at(first.children[0]);

    EXPECT_EQ(first.program, fixture_path("thread_and_exec"));
    EXPECT_TRUE(child.program.ends_with("/echo")) << child.program;
    ASSERT_EQ(first.writes.size(), 1U);
    EXPECT_EQ(first.writes[0].text, "from the thread\n");
    ASSERT_EQ(child.writes.size(), 1U);
    EXPECT_EQ(child.writes[0].text, "from the child\n");
    EXPECT_EQ(child.exit_code, 0);
}

struct Variant {
    const char* name;
    const char* path;
    std::size_t processes;
    std::size_t children_of_first;
};

// The base is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in testing::Test a second time.
class VariantUnderTheTracer : public TracedJsonTest, public testing::WithParamInterface<Variant> {};

TEST_P(VariantUnderTheTracer, ShowsItsOwnTreeWithEveryProcessEndingWithStatusZero)
{
    RunResult run;
    const JsonReport report = traced_json({GetParam().path}, run);
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;

    EXPECT_EQ(report.processes.size(), GetParam().processes);
    ASSERT_TRUE(report.processes.contains(report.first));
    EXPECT_EQ(report.processes.at(report.first).children.size(), GetParam().children_of_first);
    for (const auto& [pid, process] : report.processes) {
        EXPECT_EQ(process.exit_code, 0) << "pid " << pid;
        EXPECT_EQ(process.program, GetParam().path) << "pid " << pid;
    }
}

// In the last variant the first process has four children and none of them forks: 1 + 4 = 5
// processes. The others keep the whole tree of 16.
INSTANTIATE_TEST_SUITE_P(Examples, VariantUnderTheTracer,
                         testing::Values(Variant{"without_the_flush", FANOUT_WITHOUT_THE_FLUSH, 16, 4},
                                         Variant{"parents_wait", FANOUT_PARENTS_WAIT, 16, 4},
                                         Variant{"exit_at_once", FANOUT_EXIT_AT_ONCE, 16, 4},
                                         Variant{"children_leave", FANOUT_CHILDREN_LEAVE, 5, 4}),
                         [](const auto& test) { return std::string{test.param.name}; });

struct Graph {
    const char* name;
    std::vector<std::string> args;
    std::size_t forks;    // solid edges, each labelled with its pass
    std::size_t not_made; // dashed leaves of failed forks
};

class DotReportOfARun : public testing::TestWithParam<Graph> {};

TEST_P(DotReportOfARun, IsAGraphThatGraphvizDrawsWithOneEdgePerForkMadeOrFailed)
{
    if (std::string{FANOUT_DOT}.empty()) {
        GTEST_SKIP() << "Graphviz's dot was not found when the build was configured";
    }
    if (const auto why = ptrace_unavailable_reason(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    std::vector<std::string> args{"--format=dot", "-o", dir / "tree.dot"};
    // Added after the test's own options, because an entry may end with the program to trace.
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const RunResult run = run_tracer(args);
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;
    const std::string graph = file_contents(dir / "tree.dot");

    const auto count = [&graph](const std::string& text) {
        std::size_t found = 0;
        for (auto at = graph.find(text); at != std::string::npos; at = graph.find(text, at + 1)) {
            ++found;
        }
        return found;
    };
    EXPECT_EQ(count("[label=\"pass "), GetParam().forks) << graph;
    EXPECT_EQ(count("[label=\"not made"), GetParam().not_made) << graph;

    // A dashed edge for each finish line that names another parent than the
    // solid edge into its process, and for no other.
    std::map<pid_t, pid_t> parents;
    std::istringstream lines{graph};
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find("\" -> \"p");
        // Only solid edges carry a pass label. In a line such as "p100" -> "p101" [label="pass
        // 0"], the arrow text is seven characters long, so the child's digits start at arrow + 7;
        // stol stops at the closing quote, giving parents[101] = 100.
        if (arrow != std::string::npos && line.find("[label=\"pass ") != std::string::npos) {
            const auto from = line.find("\"p") + 2;
            parents[static_cast<pid_t>(std::stol(line.substr(arrow + 7)))] =
                static_cast<pid_t>(std::stol(line.substr(from)));
        }
    }
    std::size_t renamed = 0;
    for (const auto& [pid, printed] : printed_parents(run.out)) {
        // The first process has no solid edge into it, so the contains test leaves it out even
        // though it prints a parent.
        renamed += parents.contains(pid) && parents.at(pid) != printed ? 1 : 0;
    }
    EXPECT_EQ(count("label=\"printed parent\""), renamed) << graph << run.out;

    LaunchOptions options;
    options.args = {"-Tsvg", dir / "tree.dot"};
    const RunResult drawn = run_program(FANOUT_DOT, Stdout::pipe, options);
    EXPECT_THAT(quiet_exit_violations(drawn, 1), IsEmpty());
    EXPECT_THAT(drawn.out, HasSubstr("<svg"));
}

// With pass 2 failing, passes 0 and 1 make 1 + 2 forks, the four processes then alive fail one
// each, and pass 3 makes 4 more: 7 made and 4 not made.
INSTANTIATE_TEST_SUITE_P(Runs, DotReportOfARun,
                         testing::Values(Graph{"whole", {}, 15, 0}, Graph{"pass_2_failed", {"--fail=pass=2"}, 7, 4},
                                         // Lines that name no parent at all.
                                         Graph{"no_finish_lines", {fixture_path("thread_and_exec")}, 1, 0}),
                         [](const auto& test) { return std::string{test.param.name}; });

} // namespace
} // namespace fanout_test
