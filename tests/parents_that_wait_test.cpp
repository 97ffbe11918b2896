// SPDX-License-Identifier: MIT
// Parents that wait for their children before their finish line: no process
// ends before its children, so none is orphaned, every parent_pid printed is
// the true parent, and the first process, which waits for the whole tree,
// ends last. Seen from the tracer, which nothing here holds back.
#include <algorithm>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reap.hpp"
#include "report_lines.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

class ParentsThatWait : public TracedTest<> {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        TraceOptions options;
        options.program = FANOUT_PARENTS_WAIT;
        trace_ = trace_fanout(Stdout::pipe, options);
        ASSERT_THAT(trace_.problem, IsEmpty());
        ASSERT_EQ(trace_.run.processes.size(), 16U);
        ASSERT_EQ(trace_.run.end_order.size(), 16U);
    }

    const Trace& trace() const { return trace_; }

private:
    Trace trace_;
};

TEST_F(ParentsThatWait, OrphanNoProcess)
{
    const auto& order = trace().run.end_order;
    const auto position = [&order](pid_t pid) { return std::find(order.begin(), order.end(), pid) - order.begin(); };
    for (const auto& [pid, process] : trace().run.processes) {
        EXPECT_TRUE(exited_with_status_zero(process.status)) << "pid " << pid << " wait status " << process.status;
        if (pid != trace().run.first) {
            EXPECT_LT(position(pid), position(process.parent)) << "pid " << pid << " outlived its parent";
        }
    }
}

TEST_F(ParentsThatWait, PrintTheTrueParentOnEveryFinishLine)
{
    const Report report = parse_report(trace().out);
    ASSERT_THAT(whole_run_violations(report, trace().run.first, trace().run.tracer), IsEmpty()) << trace().out;

    for (const auto& line : report.lines) {
        if (line.label == Label::finish) {
            EXPECT_EQ(line.parent_pid, trace().run.processes.at(line.pid).parent) << "finish line of pid " << line.pid;
        }
    }
}

TEST_F(ParentsThatWait, EndTheFirstProcessLastAfterItsFinishLineComesLast)
{
    EXPECT_EQ(trace().run.end_order.back(), trace().run.first);

    const Report report = parse_report(trace().out);
    ASSERT_THAT(report.lines, testing::Not(IsEmpty())) << trace().out;
    EXPECT_EQ(line_text(report.lines.back()),
              line_text(ReportLine{Label::finish, trace().run.first, trace().run.tracer}));
}

} // namespace
} // namespace fanout_test
