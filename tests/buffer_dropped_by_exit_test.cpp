// SPDX-License-Identifier: MIT
// _exit ends a process without flushing stdio's buffers: with it in place of
// the return from main, wherever stdout is fully buffered the finish lines
// never leave the processes, and only the start line, flushed before the
// forks, is written.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_run.hpp"
#include "report_lines.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

class ExitAtOnce : public testing::TestWithParam<Buffering> {};

TEST_P(ExitAtOnce, LosesEveryFinishLineUnlessStdoutIsLineBuffered)
{
    const auto& [kind, line_buffered] = GetParam();
    // Line-buffered, each line leaves at its line feed, before the _exit;
    // fully buffered, the finish lines are still in the buffers that _exit
    // drops.
    std::vector<Label> expected{Label::start};
    expected.insert(expected.end(), line_buffered ? 16U : 0U, Label::finish);

    const RunResult run = run_program(FANOUT_EXIT_AT_ONCE, kind);
    ASSERT_THAT(quiet_exit_violations(run), IsEmpty());
    const Report report = parse_report(run.out);
    ASSERT_THAT(report.error, IsEmpty()) << run.out;
    ASSERT_EQ(labels_of(report), expected) << run.out;
    EXPECT_EQ(line_text(report.lines.front()), line_text(ReportLine{Label::start, run.first, run.launcher}));
    EXPECT_EQ(finish_pids(report), line_buffered ? pids_of(run.exits) : std::set<pid_t>{});
    if (line_buffered) {
        // And the lines are those of a whole run, as without the _exit.
        EXPECT_THAT(whole_run_violations(report, run.first, run.launcher), IsEmpty()) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExitAtOnce, testing::ValuesIn(bufferings),
                         [](const auto& test) { return std::string{to_string(test.param.kind)}; });

} // namespace
} // namespace fanout_test
