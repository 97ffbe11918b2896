// SPDX-License-Identifier: MIT
// A watched run of thousands of processes loses nothing on its way from the
// kernel: every fork, write, getppid, end and reap of ten thousand children
// is in the record, and so is every one of a thousand processes alive at
// once.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "observed_test.hpp"
#include "report_lines.hpp"
#include "trace_command.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

using ObservedLargeRuns = ObservedTest<>;

TEST_F(ObservedLargeRuns, OfTenThousandChildrenRecordEveryForkWriteEndAndReap)
{
    constexpr std::size_t children = 10000;
    TraceOptions options;
    options.program = fixture_path("many_children");
    options.args = {std::to_string(children)};
    const Trace watched = observe_fanout(Stdout::regular_file, options);
    ASSERT_THAT(watched.problem, IsEmpty());
    EXPECT_EQ(watched.run.events_lost, 0U);
    ASSERT_EQ(watched.run.processes.size(), children + 1);

    const auto& first = watched.run.processes.at(watched.run.first);
    EXPECT_EQ(first.children.size(), children);
    EXPECT_EQ(finish_pids(parse_report(watched.out)).size(), children);
    std::size_t whole = 0;
    for (const pid_t key : first.children) {
        const fanout_trace::Process& child = watched.run.processes.at(key);
        const std::string line =
            "FINISH| pid: " + std::to_string(child.pid) + " parent_pid: " + std::to_string(first.pid) + "\n";
        const bool all_there = child.ended && child.status == 0 && child.reaped &&
                               child.reaped->by == watched.run.first && child.writes.size() == 1 &&
                               child.writes[0].bytes == line && child.asked_parents == std::vector<pid_t>{first.pid};
        EXPECT_TRUE(all_there) << "child " << child.pid << " lacks a fact";
        whole += all_there ? 1 : 0;
    }
    EXPECT_EQ(whole, children);
}

TEST_F(ObservedLargeRuns, OfAThousandProcessesAliveAtOnceRecordEachOne)
{
    TraceOptions options;
    options.program = fixture_path("fork_bomb");
    options.args = {"10"};
    const Trace watched = observe_fanout(Stdout::regular_file, options);
    ASSERT_THAT(watched.problem, IsEmpty());
    EXPECT_EQ(watched.run.events_lost, 0U);
    EXPECT_EQ(watched.run.processes.size(), 1024U);
    EXPECT_EQ(watched.run.end_order.size(), 1024U);
    std::size_t reaped = 0;
    for (const auto& [key, process] : watched.run.processes) {
        reaped += process.reaped ? 1 : 0;
    }
    EXPECT_EQ(reaped, 1024U);
}

} // namespace
} // namespace fanout_test
