// SPDX-License-Identifier: MIT
// A child that uses the result of fork to leave the loop makes no child of
// its own: only the first process forks, once in each pass, and the run has
// five processes, the first the parent of the four others.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "report_lines.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

using ChildrenThatLeaveTheLoop = TracedTest<>;

TEST_F(ChildrenThatLeaveTheLoop, MakeFiveProcessesWithTheFirstTheParentOfTheFourOthers)
{
    TraceOptions options;
    options.program = FANOUT_CHILDREN_LEAVE;
    // Each parent kept at its exit until its children have ended, so that
    // every finish line names its true parent.
    options.hold = fanout_trace::Hold::parents;
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());

    ASSERT_EQ(trace.run.processes.size(), 5U);
    EXPECT_EQ(trace.run.fork_events, 4U);
    const auto& first = trace.run.processes.at(trace.run.first);
    std::vector<int> passes_made_in;
    std::transform(first.children.begin(), first.children.end(), std::back_inserter(passes_made_in),
                   [&trace](pid_t child) { return trace.run.processes.at(child).pass; });
    EXPECT_THAT(passes_made_in, ElementsAre(0, 1, 2, 3));
    for (const auto& [pid, process] : trace.run.processes) {
        if (pid != trace.run.first) {
            EXPECT_EQ(process.parent, trace.run.first) << "pid " << pid;
            EXPECT_EQ(process.fork_calls, 0) << "pid " << pid;
        }
    }

    const Report report = parse_report(trace.out);
    ASSERT_THAT(whole_run_violations(report, trace.run.first, trace.run.tracer, 5), IsEmpty()) << trace.out;
    for (const auto& line : report.lines) {
        if (line.label == Label::finish && line.pid != trace.run.first) {
            EXPECT_EQ(line.parent_pid, trace.run.first) << "finish line of pid " << line.pid;
        }
    }
    EXPECT_EQ(finish_pids(report), traced_pids(trace));
}

} // namespace
} // namespace fanout_test
