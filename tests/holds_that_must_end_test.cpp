// SPDX-License-Identifier: MIT
// A hold never makes a run impossible to end: an exec in a thread is not
// the process's end, and a held parent whose child waits for that parent's
// own end is let go, with the reason said.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_run.hpp"
#include "trace_command.hpp"
#include "traced_json_test.hpp"

namespace fanout_test {
namespace {

using HeldRun = TracedJsonTest;

TEST_F(HeldRun, TakesAThreadsExecForNoEndOfTheProcessAndHoldsItAtItsRealEnd)
{
    RunResult run;
    const JsonReport report = traced_json({"--hold=parents", fixture_path("exec_from_a_thread")}, run);
    EXPECT_EQ(wait_status_of(run, run.first), 0) << run.err;
    ASSERT_EQ(report.processes.size(), 2U);
    const ReportedProcess& first = report.processes.at(report.first);
    EXPECT_THAT(first.program, testing::EndsWith("/true"));
    EXPECT_EQ(first.exit_code, 0);
    ASSERT_EQ(first.children.size(), 1U);
    EXPECT_EQ(report.processes.at(first.children[0]).exit_code, 0);
    EXPECT_TRUE(report.complete);
}

TEST_F(HeldRun, LetsAHeldParentGoWhenItsChildWaitsForThatParentsEndAndSaysSo)
{
    RunResult run;
    const JsonReport report = traced_json({"--hold=parents", fixture_path("waits_for_its_parents_end")}, run);
    EXPECT_EQ(wait_status_of(run, run.first), 0) << run.err;
    ASSERT_EQ(report.processes.size(), 2U);
    const ReportedProcess& first = report.processes.at(report.first);
    ASSERT_EQ(first.children.size(), 1U);
    const ReportedProcess& child = report.processes.at(first.children[0]);
    EXPECT_EQ(child.exit_code, 0);
    // Let go, the parent ended first, and its child printed its adopter.
    EXPECT_NE(child.printed_parent_pid, first.pid);
    EXPECT_EQ(child.adopted_by, child.printed_parent_pid);
    EXPECT_TRUE(report.complete);
    EXPECT_THAT(report.notes, testing::ElementsAre(testing::HasSubstr("let go " + std::to_string(first.pid) +
                                                                      ", held at its exit, since " +
                                                                      std::to_string(child.pid) + " slept")));
}

} // namespace
} // namespace fanout_test
