// SPDX-License-Identifier: MIT
// A line still in stdio's buffer at a fork is in the child's copy of the
// buffer too: without the flush after the start line, wherever stdout is
// fully buffered every process writes the start line at its exit, together
// with its own finish line.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_run.hpp"
#include "report_lines.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

class WithoutTheFlush : public testing::TestWithParam<Buffering> {};

TEST_P(WithoutTheFlush, EveryProcessWritesTheStartLineUnlessStdoutIsLineBuffered)
{
    const auto& [kind, line_buffered] = GetParam();
    const RunResult run = run_program(FANOUT_WITHOUT_THE_FLUSH, kind);
    ASSERT_THAT(quiet_exit_violations(run), IsEmpty());
    const Report report = parse_report(run.out);
    ASSERT_THAT(report.error, IsEmpty()) << run.out;

    // Line-buffered, the start line is out before the first fork; fully
    // buffered, each process writes its buffer whole at its exit: a copy of
    // the start line, then its finish line.
    std::vector<Label> expected{Label::start};
    for (int process = 0; process < 16; ++process) {
        if (!line_buffered && process > 0) {
            expected.push_back(Label::start);
        }
        expected.push_back(Label::finish);
    }
    EXPECT_EQ(labels_of(report), expected) << run.out;
    const std::string start_line = line_text(ReportLine{Label::start, run.first, run.launcher});
    for (const auto& line : report.lines) {
        if (line.label == Label::start) {
            EXPECT_EQ(line_text(line), start_line);
        }
    }
    EXPECT_EQ(finish_pids(report), pids_of(run.exits));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WithoutTheFlush, testing::ValuesIn(bufferings),
                         [](const auto& test) { return std::string{to_string(test.param.kind)}; });

} // namespace
} // namespace fanout_test
