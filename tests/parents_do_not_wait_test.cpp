// SPDX-License-Identifier: MIT
// No process waits for its children: with every child kept at its exit, the
// first process still prints its finish line and ends.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reap.hpp"
#include "report_lines.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::Contains;
using testing::Field;
using testing::IsEmpty;

using Parents = TracedTest<>;

TEST_F(Parents, EndWithoutWaitingForTheirChildren)
{
    TraceOptions options;
    options.hold = fanout_trace::Hold::children;
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());

    // The first process ended while all its descendants were kept from
    // ending: had it waited for one of them, it would never have ended, and
    // the trace would have run out of time instead.
    ASSERT_EQ(trace.run.end_order.size(), 16U);
    EXPECT_EQ(trace.run.end_order.front(), trace.run.first);
    const auto& first = trace.run.processes.at(trace.run.first);
    EXPECT_TRUE(exited_with_status_zero(first.status)) << "wait status " << first.status;
    EXPECT_THAT(first.writes, Contains(Field(&fanout_trace::Write::bytes,
                                             line_text(ReportLine{Label::finish, trace.run.first, trace.run.tracer}))));
}

} // namespace
} // namespace fanout_test
