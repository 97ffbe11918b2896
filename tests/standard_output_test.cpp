// SPDX-License-Identifier: MIT
// What a person sees at a terminal, in a pipe or in a file: the same
// seventeen whole lines, whatever the buffering of standard output.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_run.hpp"
#include "report_lines.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

class StandardOutput : public testing::TestWithParam<Stdout> {};

TEST_P(StandardOutput, GetsOneStartLineFirstThenOneFinishLineFromEachOfSixteenProcesses)
{
    const RunResult run = run_fanout(GetParam());

    EXPECT_THAT(complete_run_violations(run), IsEmpty()) << "output:\n" << run.out;
    EXPECT_EQ(parse_report(run.out).lines.size(), 17U);
}

TEST_P(StandardOutput, GetsLineFeedsOnlyAndPlainAscii)
{
    const RunResult run = run_fanout(GetParam());

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(run.out.find('\r'), std::string::npos);
    for (const char c : run.out) {
        EXPECT_TRUE(c == '\n' || (c >= ' ' && c <= '~')) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StandardOutput, testing::Values(Stdout::pipe, Stdout::regular_file, Stdout::terminal),
                         [](const auto& test) { return std::string{to_string(test.param)}; });

} // namespace
} // namespace fanout_test
