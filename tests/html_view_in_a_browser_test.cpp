// SPDX-License-Identifier: MIT
// The page of --format=html, opened in headless Chromium: it draws every
// process of the run, replays it event by event, shows what the program
// wrote as text and never as markup, and fetches nothing; it opens on the
// tree's root, writes each end at its mark, and its buttons say at the end
// of the run that it has ended.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser_page.hpp"
#include "call_sites.hpp"
#include "file_contents.hpp"
#include "hand_built_run.hpp"
#include "program_run.hpp"
#include "report.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;

struct PageCase {
    const char* name;
    std::string program; // the program under test if empty
    ForkFailure fail_fork;
};

std::ostream& operator<<(std::ostream& out, const PageCase& page_case)
{
    return out << page_case.name;
}

// Both reports of one traced run, and the page opened in the browser.
template <typename Base>
class PageOfARun : public TracedTest<Base> {
protected:
    void SetUp() override
    {
        TracedTest<Base>::SetUp();
        if (this->IsSkipped()) {
            return;
        }
        if (const auto why = browser_left_out(); !why.empty()) {
            GTEST_SKIP() << "left out of this build: " << why;
        }
        if (const auto why = browser_missing(); !why.empty()) {
            // CI installs the browser: a skip there would hide the checks.
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string{ci} == "true") {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
    }

    // Traces the program, writes its JSON report (with the timeline) and
    // its page from the same run, and opens the page.
    void open(const TraceOptions& options)
    {
        const Trace trace = trace_fanout(Stdout::pipe, options);
        ASSERT_THAT(trace.problem, IsEmpty());
        std::ofstream{dir_ / "run.json"} << json_of(trace.run);
        std::ofstream{dir_ / "run.html"} << html_of(trace.run);
        std::string why;
        const auto read = read_json_report(dir_ / "run.json", why);
        ASSERT_TRUE(read) << why;
        report_ = *read;
        const auto seen = view_in_browser(dir_ / "run.html", why);
        ASSERT_TRUE(seen) << why;
        view_ = *seen;
    }

    // Writes the page of a run made by hand, and opens it.
    void open(const fanout_trace::Run& run)
    {
        std::ofstream{dir_ / "run.html"} << html_of(run);
        std::string why;
        const auto seen = view_in_browser(dir_ / "run.html", why);
        ASSERT_TRUE(seen) << why;
        view_ = *seen;
    }

    // Each status at its lane's end mark, just after it, where it says when
    // the process ended; clear of the zombie band that follows.
    void expect_each_end_written_at_its_end_mark() const
    {
        for (const PageView::End& end : view_.ends) {
            EXPECT_GE(end.label_x, end.mark_x) << end.pid << "'s status, left of its end";
            EXPECT_LE(end.label_x, end.mark_x + 8) << end.pid << "'s status, away from its end mark";
        }
        EXPECT_THAT(view_.clashes, testing::Not(testing::Contains(testing::StartsWith("band"))));
    }

    // At the end of the run nothing plays: Play is offered again, to play
    // from the start, and Pause is neither pressed nor drawn so, nor can it
    // be pressed; as the page opens, on the end, and once Play has played
    // to the end.
    void expect_the_controls_to_say_that_the_run_has_ended() const
    {
        for (const char* when : {"open", "played"}) {
            SCOPED_TRACE(when);
            ASSERT_TRUE(view_.controls.contains(when));
            const PageView::Controls& controls = view_.controls.at(when);
            EXPECT_FALSE(controls.play.pressed);
            EXPECT_FALSE(controls.play.drawn_pressed);
            EXPECT_TRUE(controls.play.enabled);
            EXPECT_THAT(controls.play_words, testing::HasSubstr("Play again"));
            EXPECT_FALSE(controls.pause.pressed);
            EXPECT_FALSE(controls.pause.drawn_pressed) << "Pause drawn as pressed, as if the run still played";
            EXPECT_FALSE(controls.pause.enabled) << "nothing plays to be paused";
        }
    }

    static std::string json_of(const fanout_trace::Run& run)
    {
        std::ostringstream out;
        fanout_trace::write_json(out, run, true);
        return out.str();
    }

    static std::string html_of(const fanout_trace::Run& run)
    {
        std::ostringstream out;
        fanout_trace::write_html(out, run);
        return out.str();
    }

    // Each write's text, by event, in the order the timeline has them.
    std::vector<std::string> texts_of_events() const
    {
        std::map<pid_t, std::size_t> next;
        std::vector<std::string> texts;
        for (const ReportedEvent& event : report_.events) {
            if (event.kind != "write") {
                texts.emplace_back();
                continue;
            }
            const auto& writes = report_.processes.at(event.pid).writes;
            const std::size_t nth = next[event.pid]++;
            texts.push_back(nth < writes.size() ? writes[nth].text : std::string{});
        }
        return texts;
    }

    std::string all_output() const
    {
        std::string all;
        for (const std::string& text : texts_of_events()) {
            all += text;
        }
        return all;
    }

    // The page's checks of itself: no script of the program's ran, no
    // element of its appeared, nothing was fetched, nothing went wrong.
    void expect_nothing_foreign() const
    {
        EXPECT_EQ(view_.injected, "-") << "a script from the program's bytes ran";
        EXPECT_THAT(view_.foreign_elements, IsEmpty());
        EXPECT_EQ(view_.scripts, 2) << "the data block and the page's own script, and no other";
        EXPECT_THAT(view_.requests, IsEmpty());
        EXPECT_THAT(view_.console_errors, IsEmpty());
    }

    const JsonReport& report() const { return report_; }
    const PageView& view() const { return view_; }

private:
    JsonReport report_;
    PageView view_;
    TempDir dir_;
};

// One run of each kind, opened once: a browser is slow to start, and one
// look at the page checks it all.
class PageOfEachRun : public PageOfARun<testing::TestWithParam<PageCase>> {
protected:
    void expect_a_node_and_a_lane_for_each_process() const
    {
        const std::vector<pid_t>& pids = report().order;
        ASSERT_THAT(pids, testing::SizeIs(testing::Gt(1U)));
        std::vector<pid_t> nodes;
        for (const PageView::Node& node : view().nodes) {
            nodes.push_back(node.pid);
            const ReportedProcess& process = report().processes.at(node.pid);
            EXPECT_EQ(node.pass, process.pass) << node.pid;
            EXPECT_THAT(node.text, testing::StartsWith(std::to_string(node.pid))) << "its pid first";
            if (process.pass >= 0) {
                EXPECT_THAT(node.text, testing::HasSubstr("pass " + std::to_string(process.pass)));
            }
        }
        EXPECT_THAT(nodes, UnorderedElementsAreArray(pids));
        EXPECT_THAT(view().lanes, UnorderedElementsAreArray(pids));
        std::vector<std::pair<pid_t, int>> failed;
        for (const auto& [pid, process] : report().processes) {
            for (const auto& [pass, error] : process.failed_forks) {
                failed.emplace_back(pid, pass);
            }
        }
        EXPECT_THAT(view().not_made, UnorderedElementsAreArray(failed));
    }

    void expect_solid_edges_from_true_parents_and_dashed_to_adopters() const
    {
        std::vector<std::pair<pid_t, pid_t>> solid;
        std::vector<std::pair<pid_t, pid_t>> dashed;
        for (const auto& [pid, process] : report().processes) {
            solid.emplace_back(process.parent, pid);
            if (process.printed_parent_pid && *process.printed_parent_pid != process.parent) {
                dashed.emplace_back(pid, process.adopted_by.value_or(*process.printed_parent_pid));
            }
        }
        std::vector<std::pair<pid_t, pid_t>> drawn_solid;
        std::vector<std::pair<pid_t, pid_t>> drawn_dashed;
        for (const PageView::Edge& edge : view().edges) {
            (edge.dashed ? drawn_dashed : drawn_solid).emplace_back(edge.from, edge.to);
            EXPECT_TRUE(edge.touches_its_nodes) << edge.from << " to " << edge.to << " does not meet its nodes";
        }
        EXPECT_THAT(drawn_solid, UnorderedElementsAreArray(solid));
        EXPECT_THAT(drawn_dashed, UnorderedElementsAreArray(dashed));
    }

    // No edge runs through a box other than its two ends, where it would
    // seem to join processes it does not, and nothing drawn is cut off.
    void expect_edges_clear_of_other_boxes_and_all_within_the_view() const
    {
        for (const PageView::Edge& edge : view().edges) {
            EXPECT_THAT(edge.crosses, IsEmpty()) << edge.from << " to " << edge.to << " passes through other boxes";
            EXPECT_TRUE(edge.in_view) << edge.from << " to " << edge.to << " runs out of the drawing";
        }
        EXPECT_THAT(view().unseen, IsEmpty()) << "boxes cut off at the drawing's edge";
    }

    void expect_each_label_clear_of_what_is_drawn_beside_it() const { EXPECT_THAT(view().clashes, IsEmpty()); }

    void expect_each_step_to_show_what_was_made_and_written_by_then() const
    {
        ASSERT_EQ(view().steps.size(), report().events.size() + 1) << "the start, then one step for each event";
        const std::vector<std::string> texts = texts_of_events();
        std::vector<pid_t> made{report().first};
        std::string written;
        for (std::size_t k = 0; k < view().steps.size(); ++k) {
            if (k > 0) {
                const ReportedEvent& event = report().events[k - 1];
                if (event.kind == "fork") {
                    made.push_back(event.other);
                }
                written += texts[k - 1];
            }
            const PageView::Moment& step = view().steps[k];
            EXPECT_THAT(step.nodes, UnorderedElementsAreArray(made)) << "nodes after " << k << " events";
            EXPECT_THAT(step.lanes, UnorderedElementsAreArray(made)) << "lanes after " << k << " events";
            EXPECT_EQ(step.out, written) << "output after " << k << " events";
        }
    }

    // Each button works from the keyboard, from the end of the run.
    void expect_the_buttons_to_work_from_the_keyboard() const
    {
        const std::string end = std::to_string(report().events.size());
        const std::string one_before = std::to_string(report().events.size() - 1);
        using Shown = std::pair<std::string, std::string>;
        EXPECT_EQ(view().buttons.at("back"), (Shown{end, one_before}));
        EXPECT_EQ(view().buttons.at("forward"), (Shown{one_before, end}));
        const auto& [before, moved] = view().buttons.at("play");
        EXPECT_EQ(before, end);
        EXPECT_GT(std::stoul(moved), 0U) << "play from the end starts again from the start";
        EXPECT_LT(std::stoul(moved), report().events.size());
        EXPECT_EQ(view().buttons.at("pause"), (Shown{"true", "false,true"}));
    }

    void expect_the_whole_run_without_script() const
    {
        EXPECT_THAT(view().without_script.nodes, ElementsAreArray(report().order));
        EXPECT_THAT(view().without_script.lanes, ElementsAreArray(report().order));
        EXPECT_EQ(view().without_script.out, all_output());
    }
};

TEST_P(PageOfEachRun, AgreesWithTheJsonReportOfTheSameRunInEveryPartAndAtEveryStep)
{
    TraceOptions options;
    options.program = GetParam().program;
    options.fail_fork = GetParam().fail_fork;
    ASSERT_NO_FATAL_FAILURE(open(options));
    {
        SCOPED_TRACE("a node and a lane for each process");
        expect_a_node_and_a_lane_for_each_process();
    }
    {
        SCOPED_TRACE("solid edges from true parents, dashed ones to adopters");
        expect_solid_edges_from_true_parents_and_dashed_to_adopters();
    }
    {
        SCOPED_TRACE("edges clear of other boxes, all within the view");
        expect_edges_clear_of_other_boxes_and_all_within_the_view();
    }
    {
        SCOPED_TRACE("labels clear of what is drawn beside them");
        expect_each_label_clear_of_what_is_drawn_beside_it();
    }
    {
        SCOPED_TRACE("each step");
        expect_each_step_to_show_what_was_made_and_written_by_then();
    }
    {
        SCOPED_TRACE("the buttons, from the keyboard");
        expect_the_buttons_to_work_from_the_keyboard();
    }
    {
        SCOPED_TRACE("each end at its end mark");
        expect_each_end_written_at_its_end_mark();
    }
    {
        SCOPED_TRACE("the controls at the end");
        expect_the_controls_to_say_that_the_run_has_ended();
    }
    {
        SCOPED_TRACE("without script");
        expect_the_whole_run_without_script();
    }
    expect_nothing_foreign();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PageOfEachRun,
    testing::Values(PageCase{"fanout", "", {}}, PageCase{"children_leave_the_loop", FANOUT_CHILDREN_LEAVE, {}},
                    PageCase{"pass_2_failing", "", [](Lineage, int pass) { return pass == 2; }},
                    PageCase{"a_parent_named_outside_the_run", fixture_path("prints_an_outside_parent"), {}}),
    [](const auto& run) { return std::string{run.param.name}; });

// Runs made by hand, for what a traced run shows only by chance: a tree too
// wide for the window, a zombie band that lasts.
class PageOfAHandBuiltRun : public PageOfARun<testing::Test> {};

// The tree of `passes` fork passes, as fanout makes with four: in each
// pass every process forks once; each process then ends in turn, the last
// made first, and is reaped by its parent.
fanout_trace::Run fork_passes(int passes)
{
    HandBuiltRun run{100, 1000, "/usr/bin/fanout"};
    std::vector<std::pair<pid_t, pid_t>> made{{1000, 100}}; // each process and its parent
    pid_t next = 1001;
    fanout_trace::Micros now = 0;
    for (int pass = 0; pass < passes; ++pass) {
        const auto before = made;
        for (const auto& each : before) {
            run.fork(each.first, pass, next, now += 10);
            made.emplace_back(next++, each.first);
        }
    }
    const std::vector<std::pair<pid_t, pid_t>> last_first(made.rbegin(), made.rend());
    for (const auto& [pid, parent] : last_first) {
        run.exit(pid, 0, now += 10);
        run.reaped(pid, parent, 0, now + 5);
    }
    return run.run();
}

TEST_F(PageOfAHandBuiltRun, OpensOnTheRootOfATreeOfSixtyFourProcesses)
{
    const fanout_trace::Run run = fork_passes(6);
    ASSERT_EQ(run.processes.size(), 64U);
    ASSERT_NO_FATAL_FAILURE(open(run));
    EXPECT_TRUE(view().root_in_view) << "the first process out of view as the page opens";
    EXPECT_THAT(view().nodes, testing::SizeIs(64U));
    expect_nothing_foreign();
}

TEST_F(PageOfAHandBuiltRun, WritesAZombiesStatusAtItsEndMarkAndTellsTheEndOfTheRun)
{
    // The child ends at 10 ms and stays a zombie until its parent reaps it
    // at 80 ms, near the end of the run.
    const fanout_trace::Run run = HandBuiltRun{100, 200, "/bin/parent"}
                                      .fork(200, 0, 201, 1'000)
                                      .write(201, 1, "child\n", 5'000)
                                      .exit(201, 3, 10'000)
                                      .reaped(201, 200, 3 << 8, 80'000)
                                      .exit(200, 0, 90'000)
                                      .reaped(200, 100, 0, 90'000)
                                      .run();
    ASSERT_NO_FATAL_FAILURE(open(run));
    ASSERT_THAT(view().ends, testing::SizeIs(2U));
    expect_each_end_written_at_its_end_mark();
    expect_the_controls_to_say_that_the_run_has_ended();
    expect_nothing_foreign();
}

class PageOfMarkup : public PageOfARun<testing::Test> {};

TEST_F(PageOfMarkup, ShowsWhatTheProgramWroteAndNamedAsTextAndRunsNoneOfIt)
{
    // A program whose very name is markup, as a learner's file might be: a
    // copy, since the tracer names the file that runs, not a link to it.
    const TempDir copies;
    const std::string name = "<img src=x onerror=window.injected=1>";
    std::filesystem::copy_file(fixture_path("writes_markup"), copies / name);
    TraceOptions options;
    options.program = copies / name;
    ASSERT_NO_FATAL_FAILURE(open(options));
    expect_nothing_foreign();
    ASSERT_FALSE(view().steps.empty());
    const std::string shown = view().steps.back().out;
    EXPECT_EQ(shown, all_output());
    EXPECT_THAT(shown, testing::HasSubstr("</script><script>window.injected = 'script'</script>\n"));
    EXPECT_THAT(shown, testing::HasSubstr("<img src=x onerror=\"window.injected = 'image'\">\n"));
    EXPECT_THAT(shown, testing::HasSubstr("<b id=\"theirs\">bold</b> &amp; &lt; <!-- ]]>\n"));
    EXPECT_THAT(shown, testing::HasSubstr("a line\u2028separator and \uFFFD\uFFFD cut \uFFFD\uFFFD\n"))
        << "each byte that is not UTF-8 as U+FFFD";
    EXPECT_EQ(view().without_script.out, shown);
    ASSERT_FALSE(view().nodes.empty());
    EXPECT_THAT(view().nodes.front().titles, testing::HasSubstr(name))
        << "the program's name, as text, in full where its label is shortened";
}

// A program that could not be started leaves a page with no process and no
// event, which still opens whole: the reason shown, no script error.
class PageOfARunThatNeverStarted : public PageOfARun<testing::Test> {};

TEST_F(PageOfARunThatNeverStarted, SaysWhyAndOpensWithNoConsoleError)
{
    const TempDir dir;
    const RunResult run = run_tracer({"--format=html", "-o", dir / "run.html", dir / "no-such-program"});
    ASSERT_EQ(exit_code(run), 127) << run.err;
    std::string why;
    const auto view = view_in_browser(dir / "run.html", why);
    ASSERT_TRUE(view) << why;
    EXPECT_THAT(view->console_errors, IsEmpty());
    EXPECT_THAT(view->nodes, IsEmpty());
    EXPECT_THAT(file_contents(dir / "run.html"), testing::HasSubstr("No process was traced"));
}

// A run whose calls' places are known: each process made by one says on
// keyboard focus, as on hover, which call made it and where.
class PageOfARunWithLines : public PageOfARun<testing::Test> {};

TEST_F(PageOfARunWithLines, TellsOnFocusTheCallThatMadeEachProcessAndItsPlace)
{
    if (!fanout_trace::CallSites::built_in()) {
        GTEST_SKIP() << "fanout-trace was built without libdw";
    }
    TraceOptions options;
    options.program = fixture_path("made_by_calls_debug");
    options.lines = fanout_trace::LinesWhen::with_debug_info;
    open(options);
    std::size_t told = 0;
    for (const PageView::Node& node : view().nodes) {
        const ReportedProcess& process = report().processes.at(node.pid);
        if (!process.made_at) {
            EXPECT_FALSE(node.on_focus) << node.pid << " takes the focus with nothing to tell";
            continue;
        }
        ASSERT_TRUE(node.on_focus) << node.pid << " does not take the focus";
        const auto& site = *process.made_at;
        const std::string place = "by the " + site.call + "() at made_by_calls.cpp:" + std::to_string(site.line) + ":" +
                                  std::to_string(site.column) + " in " + site.function;
        EXPECT_THAT(*node.on_focus, testing::HasSubstr(place)) << node.pid;
        EXPECT_THAT(node.titles, testing::HasSubstr(place)) << node.pid << ": its title, shown on hover";
        ++told;
    }
    EXPECT_EQ(told, report().processes.size() - 1) << "each process but the first, which the tracer made";
    expect_nothing_foreign();
}

class PageSize : public TracedTest<> {};

TEST_F(PageSize, StaysUnderOneHundredKilobytesForARunOfFanout)
{
    const Trace trace = trace_fanout(Stdout::pipe);
    ASSERT_THAT(trace.problem, IsEmpty());
    std::ostringstream out;
    fanout_trace::write_html(out, trace.run);
    EXPECT_LT(out.str().size(), 100U * 1024U);
    EXPECT_THAT(out.str(), testing::Not(testing::HasSubstr("unsafe-inline")));
}

} // namespace
} // namespace fanout_test
