// SPDX-License-Identifier: MIT
// _exit ends a process without flushing stdio's buffers: with it in place of
// the return from main, wherever stdout is fully buffered the finish lines
// never leave the processes, and only the start line, flushed before the
// forks, is written.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_run.hpp"
#include "report_lines.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

class ExitAtOnce : public testing::TestWithParam<Stdout> {};

TEST_P(ExitAtOnce, LosesTheFinishLinesIntoAPipeOrAFile)
{
    const RunResult run = run_program(FANOUT_EXIT_AT_ONCE, GetParam());

    EXPECT_THAT(quiet_exit_violations(run), IsEmpty());
    EXPECT_EQ(run.out, line_text(ReportLine{Label::start, run.first, run.launcher}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExitAtOnce, testing::Values(Stdout::pipe, Stdout::regular_file),
                         [](const auto& test) { return std::string{to_string(test.param)}; });

TEST(ExitAtOnceAtATerminal, KeepsEveryLineSinceEachIsWrittenAtItsLineFeed)
{
    const RunResult run = run_program(FANOUT_EXIT_AT_ONCE, Stdout::terminal);

    EXPECT_THAT(complete_run_violations(run), IsEmpty()) << "output:\n" << run.out;
}

} // namespace
} // namespace fanout_test
