// SPDX-License-Identifier: MIT
// A parent that reaps its child with waitid: the record names the parent as
// the reaper, with the status the child ended with. A look with WNOWAIT
// leaves the child a zombie, so the reap is the later call's; and a parent
// that polls waitid under WNOHANG, under an order, is seen to its end
// without the order being relaxed.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "scheduler.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {

namespace {

using testing::IsEmpty;

struct WaitidCase {
    const char* name;
    const char* mode;                         // the fixture's argument
    std::optional<fanout_trace::Order> order; // one process at a time, as it picks; else the kernel's
};

const WaitidCase waitid_cases[] = {
    {"waitid", "", std::nullopt},
    {"peek_then_waitpid", "peek", std::nullopt},
    {"polled_waitid", "poll", std::nullopt},
    // The parent polls while its child is held: the order must let the
    // child go on.
    {"polled_waitid_under_parent_first", "poll", fanout_trace::Order::parent_first},
    {"polled_waitid_under_child_first", "poll", fanout_trace::Order::child_first},
    {"polled_waitid_under_a_random_order", "poll", fanout_trace::Order::random},
};

class AChildReapedWithWaitid : public TracedTest<testing::TestWithParam<WaitidCase>> {};

TEST_P(AChildReapedWithWaitid, IsReapedByItsParentWithItsExitStatusAtTheCallThatReapedIt)
{
    TraceOptions options;
    options.program = fixture_path("reaps_with_waitid");
    if (*GetParam().mode != '\0') {
        options.args = {GetParam().mode};
    }
    if (GetParam().order) {
        options.order = fanout_trace::order_policy(*GetParam().order, 7);
    }
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());
    const fanout_trace::Run& run = trace.run;
    EXPECT_THAT(run.notes, IsEmpty()) << "the order had to be relaxed";
    ASSERT_EQ(run.processes.size(), 2U);
    const fanout_trace::Process& parent = run.processes.at(run.first);
    // The fixture's own check: each of its calls saw the child end with 3.
    EXPECT_EQ(parent.status, 0);
    ASSERT_EQ(parent.children.size(), 1U);
    const fanout_trace::Process& child = run.processes.at(parent.children.front());

    ASSERT_TRUE(child.reaped) << "pid " << child.pid << " was never reaped";
    EXPECT_EQ(child.reaped->by, run.first);
    EXPECT_FALSE(child.reaped->at_once);
    EXPECT_GE(child.reaped->at_us, child.ended_us);
    EXPECT_TRUE(WIFEXITED(child.reaped->status)) << "status " << child.reaped->status;
    EXPECT_EQ(WEXITSTATUS(child.reaped->status), 3) << "status " << child.reaped->status;

    if (std::string{GetParam().mode} == "peek") {
        // The parent wrote between its look and its reap.
        ASSERT_EQ(parent.writes.size(), 1U);
        EXPECT_EQ(parent.writes.front().bytes, "peeked\n");
        EXPECT_GE(child.reaped->at_us, parent.writes.front().at_us) << "the look with WNOWAIT was taken for the reap";
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, AChildReapedWithWaitid, testing::ValuesIn(waitid_cases),
                         [](const auto& test) { return std::string{test.param.name}; });

} // namespace
} // namespace fanout_test
