// SPDX-License-Identifier: MIT
// What fanout-trace reports of orphans and of parents that wait holds
// whatever order the kernel reports their ends in: an orphan's adoption is
// seen from its own side, and --pause counts a parent as waiting only once
// it sleeps in its wait.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include "follow.hpp"
#include "program_run.hpp"
#include "trace_command.hpp"
#include "traced_json_test.hpp"
#include "traced_test.hpp"
#include "tracer.hpp"

namespace fanout_test {
namespace {

using OrphanOfTheTracer = TracedJsonTest;

TEST_F(OrphanOfTheTracer, IsReportedAdoptedByWhomItPrintedWhenItEndsAfterItsParent)
{
    RunResult run;
    const JsonReport report = traced_json({fixture_path("orphan_after_its_parent")}, run);
    ASSERT_EQ(report.processes.size(), 3U);
    const ReportedProcess& first = report.processes.at(report.first);
    ASSERT_EQ(first.children.size(), 1U);
    const ReportedProcess& child = report.processes.at(first.children[0]);
    ASSERT_EQ(child.children.size(), 1U);
    const ReportedProcess& orphan = report.processes.at(child.children[0]);
    // The grandchild printed only once it had been adopted: the report must
    // name its adopter, whichever of the two ends the kernel reported first.
    ASSERT_TRUE(orphan.printed_parent_pid);
    EXPECT_NE(*orphan.printed_parent_pid, child.pid);
    EXPECT_EQ(orphan.adopted_by, orphan.printed_parent_pid);
    EXPECT_EQ(child.adopted_by, std::nullopt) << "its parent waited for it";
}

using SiblingOfItsMaker = TracedJsonTest;

TEST_F(SiblingOfItsMaker, IsReportedAsAChildOfItsMakersParentFromBirthAndNotAsAdopted)
{
    RunResult run;
    const JsonReport report = traced_json({fixture_path("clone_parent")}, run);
    ASSERT_EQ(report.processes.size(), 3U);
    const ReportedProcess& first = report.processes.at(report.first);
    ASSERT_EQ(first.children.size(), 1U);
    const ReportedProcess& maker = report.processes.at(first.children[0]);
    ASSERT_EQ(maker.children.size(), 1U);
    const ReportedProcess& sibling = report.processes.at(maker.children[0]);
    // Made by the child, in the pass after the one that made the child,
    // and the first process's own.
    EXPECT_EQ(sibling.parent, maker.pid);
    EXPECT_EQ(sibling.pass, 1);
    EXPECT_EQ(sibling.born_child_of, first.pid);
    EXPECT_EQ(sibling.printed_parent_pid, first.pid);
    EXPECT_EQ(sibling.adopted_by, std::nullopt);
    EXPECT_EQ(maker.born_child_of, std::nullopt);
}

using PauseOfParentsThatWait = TracedTest<>;

TEST_F(PauseOfParentsThatWait, PromptsOnlyOnceEachWaitingParentSleepsInItsWait)
{
    // Orphans come back here, to be reaped by the tracer.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    RunStreams streams{Stdout::pipe};
    fanout_trace::Options options = tracer_options(FANOUT_PARENTS_WAIT, streams.for_program());
    options.hold = fanout_trace::Hold::all;
    // Each parent is first said to be running, as one is between the entry
    // of its wait and its sleep there; the prompt must wait for the truth.
    std::map<pid_t, int> asked;
    options.pause.state_of = [&asked](pid_t pid) {
        const auto stat = fanout_trace::proc_stat(pid);
        return ++asked[pid] <= 2 ? 'R' : (stat ? stat->state : '?');
    };
    int prompts = 0;
    std::map<pid_t, char> state_at_prompt;
    options.pause.prompt = [&](const fanout_trace::Run&, const std::vector<pid_t>& waiting) {
        ++prompts;
        for (const pid_t pid : waiting) {
            const auto stat = fanout_trace::proc_stat(pid);
            state_at_prompt[pid] = stat ? stat->state : '?';
        }
    };
    const fanout_trace::Run run = fanout_trace::trace(options);
    streams.close_program_ends();
    ASSERT_TRUE(streams.drain(Deadline::in(run_bound)));

    EXPECT_EQ(run.outcome, fanout_trace::Outcome::ended) << run.problem;
    EXPECT_EQ(run.processes.size(), 16U);
    EXPECT_EQ(prompts, 1);
    // Every process with children waits for them: eight parents.
    EXPECT_EQ(state_at_prompt.size(), 8U);
    for (const auto& [pid, state] : state_at_prompt) {
        EXPECT_GT(asked[pid], 2) << "pid " << pid << " was counted while said to run";
        EXPECT_EQ(state, 'S') << "pid " << pid;
    }
}

} // namespace
} // namespace fanout_test
