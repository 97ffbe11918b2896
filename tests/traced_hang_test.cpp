// SPDX-License-Identifier: MIT
// A traced run that does not end by itself is ended within its bound, and
// nothing of it is left: no process, not even a zombie, also where the
// tracer held processes at their exit and one waits inside vfork.
#include <chrono>
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reap.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;

class HungRun : public TracedTest<> {};

TEST_F(HungRun, IsReportedAsNotEndedAndLeavesNoProcessNorZombieWithinOneBound)
{
    TraceOptions options;
    options.program = fixture_path("hang");
    options.hold = fanout_trace::Hold::parents;
    options.bound = std::chrono::seconds(2);

    const auto started = std::chrono::steady_clock::now();
    const Trace trace = trace_fanout(Stdout::pipe, options);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_THAT(trace.problem, HasSubstr("the time limit ran out before the run was over"));
    // The first process, held at its exit; its child, inside vfork; and the
    // grandchild that never ends.
    EXPECT_EQ(trace.run.processes.size(), 3U);
    for (const auto& [pid, process] : trace.run.processes) {
        // A zombie still answers kill(pid, 0); only a reaped process is gone.
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "pid " << pid << " is still there";
        EXPECT_TRUE(process.ended) << "pid " << pid;
    }
    // Teardown takes moments, not a bound of its own on top.
    EXPECT_LT(took, options.bound * 2);
}

class VforkUnderAPause : public TracedTest<> {};

TEST_F(VforkUnderAPause, EndsBecauseAChildOfVforkIsNeverHeldWhileItsParentWaitsInVfork)
{
    TraceOptions options;
    options.program = fixture_path("vfork");
    // Every process held until all are there: a child that ends while its
    // parent is still in vfork, held, would keep the parent there for ever.
    options.hold = fanout_trace::Hold::all;

    const Trace trace = trace_fanout(Stdout::pipe, options);

    EXPECT_THAT(trace.problem, testing::IsEmpty());
    ASSERT_EQ(trace.run.processes.size(), 3U);
    for (const auto& [pid, process] : trace.run.processes) {
        EXPECT_TRUE(process.ended && exited_with_status_zero(process.status))
            << "pid " << pid << " wait status " << process.status;
    }
}

} // namespace
} // namespace fanout_test
