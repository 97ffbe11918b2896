// SPDX-License-Identifier: MIT
// No process waits for its children: with every child kept at its exit, the
// first process still prints its finish line and ends.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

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
    options.hold = Hold::children;
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());

    // The first process ended while all its descendants were kept from
    // ending: had it waited for one of them, it would never have ended, and
    // the trace would have run out of time instead.
    ASSERT_EQ(trace.end_order.size(), 16U);
    EXPECT_EQ(trace.end_order.front(), trace.first);
    const auto& first = trace.processes.at(trace.first);
    EXPECT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0) << "wait status " << first.status;
    EXPECT_THAT(first.writes,
                Contains(Field(&WriteCall::bytes, line_text(ReportLine{Label::finish, trace.first, trace.tracer}))));
}

} // namespace
} // namespace fanout_test
