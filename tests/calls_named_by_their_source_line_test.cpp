// SPDX-License-Identifier: MIT
// Which line of the program made each process: the tracer unwinds the
// caller's stack at each fork and write and names the place of the call,
// as the program's build allows. The places expected are read from the
// fixture's own source, whose comments mark each call on its line.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "call_sites.hpp"
#include "describe.hpp"
#include "file_contents.hpp"
#include "marked_calls.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_json_test.hpp"
#include "traced_test.hpp"
#include "tracer.hpp"

namespace fanout_test {
namespace {

using fanout_trace::CallSite;
using fanout_trace::LinesWhen;
using fanout_trace::Process;

using testing::AnyOf;
using testing::Eq;
using testing::HasSubstr;
using testing::IsEmpty;

// Traces the made_by_calls fixture in its debug, plain and stripped builds, and compares the call
// site recorded for each process and write with the marks in the fixture's source. A marked call
// carries its line, its columns and the places of the processes it makes; at_place walks the
// recorded run to such a place, so that calls and processes are paired by order of birth and not
// by pid. Some tests read the Run that traced returns, others start fanout-trace itself and read
// its tree or JSON report. No line number of the fixture is written here, but function_of knows
// two of its places and must keep in step with it.
constexpr const char* fixture_source = FANOUT_SOURCE_DIR "/tests/fixtures/made_by_calls.cpp";

// The function that holds the call that makes the process at `place`: two
// of them do not stand in main.
std::string function_of(const std::string& place)
{
    // These are the first process's fifth and seventh children. A nested place such as "7.0"
    // matches neither and gives main. A new call in the fixture ahead of these two shifts their
    // numbers, and the strings here have to follow.
    return place == "4" ? "make_one" : place == "6" ? "on_signal" : "main";
}

// The process at a place below the first: "3" is its fourth child in the
// order made, "7.0" the first child of its eighth.
const Process* at_place(const fanout_trace::Run& run, const std::string& place)
{
    // The walk begins at the first process, so an empty place would name that process itself. For
    // "7.0", the step "7" moves to its children[7] and the step "0" to that child's children[0].
    pid_t key = run.first;
    std::istringstream steps{place};
    for (std::string step; std::getline(steps, step, '.');) {
        const auto& children = run.processes.at(key).children;
        const auto index = static_cast<std::size_t>(std::stoul(step));
        // A run with fewer children than the marks promise gives null, which the callers assert on
        // under a trace that names the place.
        if (index >= children.size()) {
            return nullptr;
        }
        key = children[index];
    }
    return &run.processes.at(key);
}

// The marked calls without the write: the tests expect each call in this list to have made its
// processes, and the tree to show its line with a mark under it.
std::vector<MarkedCall> calls_that_make()
{
    auto calls = marked_calls(fixture_source);
    calls.erase(std::remove_if(calls.begin(), calls.end(), [](const MarkedCall& call) { return call.writes; }),
                calls.end());
    return calls;
}

// Gives the first marked write; any after it are passed over. The EXPECT records a failure but
// does not leave the function, so the return still has to guard against end() and hands back an
// empty MarkedCall.
MarkedCall the_write()
{
    const auto calls = marked_calls(fixture_source);
    const auto found = std::find_if(calls.begin(), calls.end(), [](const MarkedCall& call) { return call.writes; });
    EXPECT_NE(found, calls.end()) << "the fixture marks no write";
    return found == calls.end() ? MarkedCall{} : *found;
}

// Counts processes and not calls: a call with two places adds two. The first process has no mark,
// which is why the tests compare a whole run with this sum plus one.
std::size_t places_marked()
{
    const auto calls = calls_that_make();
    // The start value sets the type of the sum: a plain 0 would add up in int.
    return std::accumulate(calls.begin(), calls.end(), std::size_t{0},
                           [](std::size_t count, const MarkedCall& call) { return count + call.places.size(); });
}

// The build is the last part of the fixture's name: "debug" runs made_by_calls_debug. Standard
// output is a pipe, so stdio buffers it fully, and text printed without a flush stays in the
// buffer until exit.
Trace traced(const std::string& build, LinesWhen lines)
{
    TraceOptions options;
    options.program = fixture_path("made_by_calls_" + build);
    options.lines = lines;
    return trace_fanout(Stdout::pipe, options);
}

// A traced test of the call sites: skipped where fanout-trace was built
// without libdw, and names none.
template <typename Base = testing::Test>
class SitesTest : public TracedTest<Base> {
protected:
    // The base's set-up goes first, as it may skip the test for a reason of its own; IsSkipped
    // then keeps a second reason from being added. A skip in SetUp keeps the test's body from
    // running.
    void SetUp() override
    {
        TracedTest<Base>::SetUp();
        if (!fanout_trace::CallSites::built_in() && !this->IsSkipped()) {
            GTEST_SKIP() << "fanout-trace was built without libdw";
        }
    }
};

class CallsOfADebugBuild : public SitesTest<> {};

TEST_F(CallsOfADebugBuild, NameTheFileLineAndColumnThatTheSourceMarksForEachProcessFromEveryKindOfCall)
{
    const Trace trace = traced("debug", LinesWhen::with_debug_info);
    ASSERT_THAT(trace.problem, IsEmpty());
    const fanout_trace::Run& run = trace.run;
    // The loop below finds every marked process but would not notice one that no mark names; this
    // count does.
    ASSERT_EQ(run.processes.size(), places_marked() + 1) << "a process more or fewer than the fixture marks";
    EXPECT_FALSE(run.processes.at(run.first).made_at) << "the first process is made by the tracer";
    for (const MarkedCall& call : calls_that_make()) {
        for (const std::string& place : call.places) {
            SCOPED_TRACE("the " + call.name + " of line " + std::to_string(call.line) + ", making process " + place);
            const Process* process = at_place(run, place);
            // This and the next check have to be ASSERTs, since the lines after them dereference
            // the process and its call site.
            ASSERT_NE(process, nullptr);
            ASSERT_TRUE(process->made_at);
            const CallSite& site = *process->made_at;
            EXPECT_THAT(site.unsure, IsEmpty());
            // Only the base name is compared, because the directory recorded in debugging
            // information depends on how and where the fixture was compiled.
            EXPECT_EQ(fanout_trace::base_name(site.file), "made_by_calls.cpp");
            EXPECT_EQ(site.line, call.line);
            // GCC's C++ puts a call at the parenthesis that opens its
            // arguments, C compilers at its name: either is this call alone.
            EXPECT_THAT(site.column, AnyOf(Eq(call.name_column), Eq(call.parenthesis_column)));
            EXPECT_EQ(site.function, function_of(place));
            EXPECT_EQ(site.call, call.function);
            EXPECT_NE(site.return_address, 0U);
        }
    }
}

TEST_F(CallsOfADebugBuild, NameTheLineOfACallThatWroteAndSayThatExitWroteWhatMainLeftInTheBuffer)
{
    const Trace trace = traced("debug", LinesWhen::with_debug_info);
    ASSERT_THAT(trace.problem, IsEmpty());
    const auto& writes = trace.run.processes.at(trace.run.first).writes;
    // The first write is the marked call's own, the second the flush at exit; the count is
    // asserted because both are indexed below.
    ASSERT_EQ(writes.size(), 2U) << trace.out;
    const MarkedCall call = the_write();
    ASSERT_TRUE(writes[0].written_at);
    EXPECT_EQ(writes[0].bytes, "made\n");
    EXPECT_EQ(writes[0].written_at->line, call.line);
    EXPECT_THAT(writes[0].written_at->column, AnyOf(Eq(call.name_column), Eq(call.parenthesis_column)));
    EXPECT_EQ(writes[0].written_at->call, call.function);
    ASSERT_TRUE(writes[1].written_at);
    EXPECT_EQ(writes[1].bytes, "done\n");
    // "done" was still in the buffer when main returned, so no line of the program wrote it: the
    // flag stands in for a file and line, and the text names exit() instead.
    EXPECT_TRUE(writes[1].written_at->after_main_returned);
    EXPECT_THAT(writes[1].written_at->file, IsEmpty()) << "no line of the program made exit's write";
    EXPECT_EQ(fanout_trace::call_site_text(*writes[1].written_at), "exit() after main returned");
}

// A call whose function cannot be told (made through a register, to a
// function that left no frame of its own) is named by none, not by the
// frame the walk reached, and keeps its place.
TEST(ACallThatCannotBeTold, IsNamedByNoFunctionAndKeepsItsPlace)
{
    // The site is filled in by hand, so this test needs no tracer and runs without libdw too. Its
    // call is left empty at first, which is the case tested.
    CallSite site;
    site.program = "/work/spawns";
    site.file = "/work/spawns.c";
    site.line = 12;
    site.column = 9;
    site.function = "main";
    site.return_address = 0x55d0c0de1149;
    // The return address less a load address of 0x55d0c0de0000 leaves 0x1149. Neither number
    // appears in the texts expected below, where the file and line are known.
    site.program_address = 0x1149;
    EXPECT_EQ(fanout_trace::call_site_text(site), "the call at spawns.c:12:9 in main");
    // Only the call's name changes here, so the second text shows that the rest of the wording
    // does not depend on it.
    site.call = "posix_spawn";
    EXPECT_EQ(fanout_trace::call_site_text(site), "the posix_spawn() at spawns.c:12:9 in main");
}

// A build without lines: each process gets what the program carries of
// its place, and never a line.
struct LinelessBuild {
    const char* build;
    bool named; // it has its symbols: the function and the offset
};

class CallsOfALinelessBuild : public SitesTest<testing::TestWithParam<LinelessBuild>> {};

TEST_P(CallsOfALinelessBuild, AreNamedByWhatTheProgramCarriesAndNeverByALine)
{
    const LinelessBuild& build = GetParam();
    // These builds have no debugging information, so the sites must be asked for with always;
    // under with_debug_info the plain build gets none, as a later test checks.
    const Trace trace = traced(build.build, LinesWhen::always);
    ASSERT_THAT(trace.problem, IsEmpty());
    const fanout_trace::Run& run = trace.run;
    ASSERT_EQ(run.processes.size(), places_marked() + 1);
    for (const MarkedCall& call : calls_that_make()) {
        for (const std::string& place : call.places) {
            SCOPED_TRACE("the " + call.name + " of line " + std::to_string(call.line) + ", making process " + place);
            const Process* process = at_place(run, place);
            ASSERT_NE(process, nullptr);
            ASSERT_TRUE(process->made_at);
            const CallSite& site = *process->made_at;
            EXPECT_THAT(site.unsure, IsEmpty());
            EXPECT_THAT(site.file, IsEmpty());
            EXPECT_EQ(site.line, 0);
            EXPECT_EQ(site.call, call.function);
            EXPECT_NE(site.program_address, 0U);
            const std::string place_text = fanout_trace::place_text(site);
            if (build.named) {
                EXPECT_EQ(site.function, function_of(place));
                EXPECT_GT(site.function_offset, 0U);
                // The text is cut at its plus sign, so that main followed by an offset compares as
                // main and the offset itself is left open.
                EXPECT_EQ(place_text.substr(0, place_text.find('+')), function_of(place));
            } else {
                // Without symbols there is no function to name, and the text falls back on the
                // program's file.
                EXPECT_THAT(site.function, IsEmpty());
                EXPECT_THAT(place_text, HasSubstr(" in made_by_calls_stripped"));
            }
        }
    }
    EXPECT_THAT(run.notes, testing::Contains(HasSubstr("build it with -g to see their lines")));
}

INSTANTIATE_TEST_SUITE_P(Builds, CallsOfALinelessBuild,
                         testing::Values(LinelessBuild{"plain", true}, LinelessBuild{"stripped", false}),
                         [](const auto& build) { return std::string{build.param.build}; });

// Traces the plain build that the test above gets sites from, changing only the setting. Neither a
// process nor a write may then carry a site, and no note may advise building with -g, since nobody
// asked for lines.
TEST_F(CallsOfADebugBuild, AreNotLookedForInAProgramWithoutDebuggingInformationUnlessAsked)
{
    const Trace trace = traced("plain", LinesWhen::with_debug_info);
    ASSERT_THAT(trace.problem, IsEmpty());
    for (const auto& [key, process] : trace.run.processes) {
        EXPECT_FALSE(process.made_at) << process.pid;
        for (const auto& write : process.writes) {
            EXPECT_FALSE(write.written_at) << process.pid;
        }
    }
    EXPECT_THAT(trace.run.notes, IsEmpty());
}

// fanout-trace's own reports of the same run.
class CallsInTheReports : public TracedJsonTest {
protected:
    // The same skip as in SitesTest, which this class does not derive from.
    void SetUp() override
    {
        TracedJsonTest::SetUp();
        if (!fanout_trace::CallSites::built_in() && !IsSkipped()) {
            GTEST_SKIP() << "fanout-trace was built without libdw";
        }
    }
};

TEST_F(CallsOfADebugBuild, AreNamedInTheTreeAndMarkedOnTheirSourceLineShownOnce)
{
    const TempDir dir;
    LaunchOptions options;
    // No --lines is given: for a program with debugging information the tree shows the lines by
    // default.
    options.args = {"-o", dir / "tree", fixture_path("made_by_calls_debug")};
    options.env = {no_leak_check, "LC_ALL=C"};
    const RunResult result = run_program(fanout_trace_path(), Stdout::pipe, options);
    ASSERT_THAT(result.problem, IsEmpty());
    const std::string report = file_contents(dir / "tree");
    std::vector<std::string> lines;
    std::istringstream in{report};
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::ifstream source_file{fixture_source};
    std::vector<std::string> source;
    for (std::string line; std::getline(source_file, line);) {
        source.push_back(line);
    }
    for (const MarkedCall& call : calls_that_make()) {
        SCOPED_TRACE("the " + call.name + " of line " + std::to_string(call.line));
        // "NNNNN | text": the line once, and under it "      | " and a mark
        // under each call of the line that made a process.
        char number[16];
        std::snprintf(number, sizeof number, "%5d | ", call.line);
        // Lines are numbered from 1 and the vector from 0, hence the minus one.
        const std::string shown = number + source[static_cast<std::size_t>(call.line) - 1];
        const auto at = std::find(lines.begin(), lines.end(), shown);
        ASSERT_NE(at, lines.end()) << report;
        // A line that holds several calls, or whose call made several processes, must still be
        // shown a single time.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), shown), 1);
        ASSERT_NE(at + 1, lines.end());
        const std::string& marks = *(at + 1);
        std::set<std::size_t> expected_either;
        std::size_t calls_on_line = 0;
        // Calls that share a line share its one row of marks, so all of them are gathered before
        // the row is checked.
        for (const MarkedCall& other : calls_that_make()) {
            if (other.line == call.line) {
                ++calls_on_line;
                // Columns count from 1 and follow the 8 characters of the prefix: a call at column
                // 5 has its mark at index 8 + 5 - 1 = 12. The name's and the parenthesis's columns
                // are both allowed, as compilers differ in which they record.
                expected_either.insert(8 + static_cast<std::size_t>(other.name_column) - 1);
                expected_either.insert(8 + static_cast<std::size_t>(other.parenthesis_column) - 1);
            }
        }
        EXPECT_EQ(marks.substr(0, 8), "      | ");
        // The count finds a mark missing or too many, the loop after it a mark in the wrong
        // column.
        EXPECT_EQ(static_cast<std::size_t>(std::count(marks.begin(), marks.end(), '^')), calls_on_line) << marks;
        for (std::size_t column = 0; column < marks.size(); ++column) {
            if (marks[column] == '^') {
                EXPECT_TRUE(expected_either.contains(column)) << "a mark under no call: " << marks;
            }
        }
    }
    EXPECT_THAT(report, HasSubstr(", made by the posix_spawn() at made_by_calls.cpp:"));
    EXPECT_THAT(report, HasSubstr(" in on_signal,"));
}

TEST_F(CallsInTheReports, TheJsonGivesEachProcessItsCallsPlaceAndTheStrippedBuildTheAddressAlone)
{
    const TempDir dir;
    for (const std::string build : {"debug", "stripped"}) {
        SCOPED_TRACE(build);
        const std::string path = dir / (build + ".json");
        // The stripped build needs --lines, as it has no debugging information that would have its
        // calls looked for by default.
        const RunResult result =
            run_tracer({"--format=json", "--lines", "-o", path, fixture_path("made_by_calls_" + build)});
        ASSERT_THAT(result.problem, IsEmpty());
        std::string why;
        const auto report = read_json_report(path, why);
        ASSERT_TRUE(report) << why;
        std::size_t made = 0;
        for (const auto& [pid, process] : report->processes) {
            // The tracer made the first process, so it has no call site, and it is left out of the
            // count compared with the marks at the end.
            if (pid == report->first) {
                EXPECT_FALSE(process.made_at);
                continue;
            }
            ASSERT_TRUE(process.made_at) << pid;
            ++made;
            const auto& site = *process.made_at;
            EXPECT_THAT(site.unsure, IsEmpty());
            EXPECT_THAT(site.return_address, testing::StartsWith("0x"));
            if (build == "debug") {
                EXPECT_EQ(fanout_trace::base_name(site.file), "made_by_calls.cpp");
                EXPECT_GT(site.line, 0);
                EXPECT_GT(site.column, 0);
                // Processes come here by pid and not by place, so the function need only be one of
                // the fixture's three; which process belongs to which call is checked on the Run
                // above.
                EXPECT_THAT(site.function, AnyOf(Eq("main"), Eq("make_one"), Eq("on_signal")));
            } else {
                EXPECT_THAT(site.file, IsEmpty());
                EXPECT_EQ(site.line, 0);
                EXPECT_THAT(site.function, IsEmpty());
                EXPECT_THAT(site.program_address, testing::StartsWith("0x"));
            }
        }
        // Every process but the first was counted, so a report that lost or added one fails here
        // even if each site in it is right.
        EXPECT_EQ(made, places_marked());
    }
}

} // namespace
} // namespace fanout_test
