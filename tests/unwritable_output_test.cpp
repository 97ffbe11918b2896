// SPDX-License-Identifier: MIT
// Output that cannot be written is not the program's concern: every process
// still runs, says nothing about it and ends with status 0; but a reader that
// has gone ends the run as it ends any writer's.
#include <csignal>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "program_run.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

class UnwritableOutput : public testing::TestWithParam<Stdout> {};

TEST_P(UnwritableOutput, StillRunsSixteenProcessesThatEndWithStatusZeroInSilence)
{
    const RunResult run = run_fanout(GetParam());

    EXPECT_THAT(quiet_exit_violations(run), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnwritableOutput, testing::Values(Stdout::closed, Stdout::full_device),
                         [](const auto& test) { return std::string{to_string(test.param)}; });

// A pipe whose reader has gone is another matter: the program keeps the
// platform's dispositions, so its first write there, the flush of the start
// line before any fork, ends the first process as it ends every filter, by
// SIGPIPE. A run cut short that way never ends with status 0.
TEST(OutputWhoseReaderHasGone, EndsTheFirstProcessBySigpipeBeforeAnyOtherProcessExists)
{
    const RunResult run = run_fanout(Stdout::reader_gone);

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_THAT(run.err, IsEmpty());
    // Every process of the run comes back here to be reaped: one exit is
    // the first process alone.
    ASSERT_EQ(run.exits.size(), 1U);
    const auto& exit = run.exits.front();
    EXPECT_EQ(exit.pid, run.first);
    EXPECT_TRUE(WIFSIGNALED(exit.status) && WTERMSIG(exit.status) == SIGPIPE) << "wait status " << exit.status;
}

} // namespace
} // namespace fanout_test
