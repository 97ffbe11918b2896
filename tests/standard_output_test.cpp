// SPDX-License-Identifier: MIT
// What a person sees at a terminal, in a pipe or in a file: the same
// seventeen whole lines, whatever the buffering of standard output. Output
// that cannot be written is not the program's concern: every process still
// runs, says nothing about it and ends with status 0; but a reader that has
// gone ends the run as it ends any writer's.
#include <algorithm>
#include <csignal>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "program_run.hpp"
#include "report_lines.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

struct Output {
    Stdout kind;
    bool read_back; // whether the test can read back what the run wrote
    // The signal that ends the first process at its first write, before any
    // fork; 0 where every process runs and ends with status 0.
    int ends_first_by;
};

// A pipe whose reader has gone is the one kind that ends the run: the
// program keeps the platform's dispositions, so its first write there, the
// flush of the start line, ends the first process as it ends every filter,
// by SIGPIPE. A run cut short that way never ends with status 0.
constexpr Output outputs[] = {
    {Stdout::pipe, true, 0},    {Stdout::regular_file, true, 0}, {Stdout::terminal, true, 0},
    {Stdout::closed, false, 0}, {Stdout::full_device, false, 0}, {Stdout::reader_gone, false, SIGPIPE},
};

std::vector<Output> readable_outputs()
{
    std::vector<Output> some;
    std::copy_if(std::begin(outputs), std::end(outputs), std::back_inserter(some),
                 [](const Output& output) { return output.read_back; });
    return some;
}

const auto name = [](const auto& test) { return std::string{to_string(test.param.kind)}; };

class StandardOutput : public testing::TestWithParam<Output> {};

TEST_P(StandardOutput, EndsEveryProcessAsItsKindAllowsWithNothingOnStandardError)
{
    const auto& output = GetParam();
    const RunResult run = run_fanout(output.kind);

    if (output.ends_first_by == 0) {
        EXPECT_THAT(quiet_exit_violations(run), IsEmpty());
    } else {
        ASSERT_THAT(run.problem, IsEmpty());
        EXPECT_THAT(run.err, IsEmpty());
        // Every process of the run comes back here to be reaped: one exit
        // is the first process alone.
        ASSERT_EQ(run.exits.size(), 1U);
        const auto& exit = run.exits.front();
        EXPECT_EQ(exit.pid, run.first);
        EXPECT_TRUE(WIFSIGNALED(exit.status) && WTERMSIG(exit.status) == output.ends_first_by)
            << "wait status " << exit.status;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StandardOutput, testing::ValuesIn(outputs), name);

class StandardOutputReadBack : public StandardOutput {};

TEST_P(StandardOutputReadBack, GetsOneStartLineFirstThenOneFinishLineFromEachOfSixteenProcesses)
{
    const RunResult run = run_fanout(GetParam().kind);

    EXPECT_THAT(complete_run_violations(run), IsEmpty()) << "output:\n" << run.out;
    EXPECT_EQ(parse_report(run.out).lines.size(), 17U);
}

TEST_P(StandardOutputReadBack, GetsLineFeedsOnlyAndPlainAscii)
{
    const RunResult run = run_fanout(GetParam().kind);

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(run.out.find('\r'), std::string::npos);
    for (const char c : run.out) {
        EXPECT_TRUE(c == '\n' || (c >= ' ' && c <= '~')) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StandardOutputReadBack, testing::ValuesIn(readable_outputs()), name);

} // namespace
} // namespace fanout_test
