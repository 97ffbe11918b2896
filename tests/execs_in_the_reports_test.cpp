// SPDX-License-Identifier: MIT
// Every exec call that a traced program makes is in its reports with what
// came of it: the tree and the graph name each failed one with its path
// and errno, the JSON lists each one, and the timeline has each as an
// event, the ones that ran too. A failed exec leaves the process running
// what it ran, and no other trace of itself.
#include <algorithm>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_contents.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_json_test.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;

// fanout-trace's report of the fixture in one format, in a file of `dir`.
std::string report_of(const TempDir& dir, const std::vector<std::string>& options)
{
    std::vector<std::string> args{"-o", dir / "report"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(fixture_path("execs_that_fail"));
    LaunchOptions started;
    started.args = args;
    started.env = {no_leak_check, "LC_ALL=C"};
    const RunResult run = run_program(fanout_trace_path(), Stdout::pipe, started);
    EXPECT_EQ(exit_code(run), 0) << run.err;
    return file_contents(dir / "report");
}

using ExecsThatFail = TracedTest<>;

TEST_F(ExecsThatFail, AreNamedWithTheirErrnoInTheTreeAndTheGraphAndAreEventsOfTheTimeline)
{
    const TempDir dir;
    const std::string tree = report_of(dir, {"--timeline"});
    EXPECT_THAT(tree, HasSubstr(" pass 0, ran execs_that_fail, 2 execs failed: /no/such/program ENOENT, / EACCES, "
                                "exit 0, reaped by "))
        << tree;
    // The three calls of the child, in the order it made them.
    const std::regex call{R"( +\d+  (\d+) exec ([^:]*): (.*))"};
    std::vector<std::string> calls;
    std::vector<std::string> callers;
    std::istringstream lines{tree};
    for (std::string line; std::getline(lines, line);) {
        if (std::smatch found; std::regex_match(line, found, call)) {
            calls.push_back(found[2].str() + ": " + found[3].str());
            callers.push_back(found[1]);
        }
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"/no/such/program: not run, ENOENT", "/: not run, EACCES",
                                               "/proc/self/exe: ran it"}))
        << tree;
    EXPECT_THAT(callers, testing::Each(testing::Eq(callers.empty() ? "" : callers.front())));

    const std::string graph = report_of(dir, {"--format=dot"});
    EXPECT_THAT(graph, HasSubstr("\\nexecs_that_fail\\n2 execs failed: /no/such/program ENOENT, / EACCES\\nexit 0\""))
        << graph;
}

using ExecsInTheJson = TracedJsonTest;

TEST_F(ExecsInTheJson, AreEachListedWithTheirResultAndAreInTheTimeline)
{
    const RunResult run =
        run_tracer({"--format=json", "--timeline", "-o", json_path(), fixture_path("execs_that_fail")});
    ASSERT_EQ(exit_code(run), 0) << run.err;
    const JsonReport report = read_back();
    ASSERT_EQ(report.processes.size(), 2U);
    const ReportedProcess& first = report.processes.at(report.first);
    // The launcher's exec, which started the program, is none of its own.
    EXPECT_THAT(first.execs, testing::IsEmpty());
    ASSERT_EQ(first.children.size(), 1U);
    const pid_t child = first.children.front();
    const auto& execs = report.processes.at(child).execs;
    std::vector<std::pair<std::string, std::string>> results;
    std::transform(execs.begin(), execs.end(), std::back_inserter(results), [](const ReportedProcess::Exec& exec) {
        return std::pair{exec.path, exec.error};
    });
    EXPECT_EQ(results, (std::vector<std::pair<std::string, std::string>>{
                           {"/no/such/program", "ENOENT"}, {"/", "EACCES"}, {"/proc/self/exe", ""}}));

    std::vector<std::pair<std::string, std::string>> events;
    for (const ReportedEvent& event : report.events) {
        if (event.kind == "exec") {
            EXPECT_EQ(event.pid, child);
            events.emplace_back(event.path, event.error);
        }
    }
    EXPECT_EQ(events, results);
}

} // namespace
} // namespace fanout_test
