// Output that cannot be written is not the program's concern: every process
// still runs, says nothing about it and ends with status 0.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run.hpp"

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

} // namespace
} // namespace fanout_test
