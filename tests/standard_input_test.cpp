// SPDX-License-Identifier: MIT
// The program never reads standard input, nor waits until it could: whatever
// stands there, a pipe that brings nothing, one with a line already waiting,
// a terminal that nobody types into or /dev/null, the run is the same.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_run.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

auto kinds()
{
    return testing::Values(Stdin::held_open_pipe, Stdin::pipe_with_bytes_waiting, Stdin::terminal, Stdin::dev_null);
}

const auto name = [](const auto& test) { return std::string{to_string(test.param)}; };

class StandardInput : public testing::TestWithParam<Stdin> {};

// Only /dev/null ever ends: a program that read any other kind would wait
// for ever, and its run would not end within the bound.
TEST_P(StandardInput, OfAnyKindLeavesTheRunWhole)
{
    const RunResult run = run_fanout(Stdout::pipe, {}, GetParam());

    EXPECT_THAT(complete_run_violations(run), IsEmpty()) << "output:\n" << run.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, StandardInput, kinds(), name);

// What the output cannot show: a process that reads standard input only
// when something is there to read, or that only looks whether it could.
class TracedStandardInput : public TracedTest<testing::TestWithParam<Stdin>> {};

TEST_P(TracedStandardInput, IsNeitherReadNorWaitedOnByAnyProcess)
{
    TraceOptions options;
    options.input = GetParam();
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());

    EXPECT_EQ(trace.run.processes.size(), 16U);
    for (const auto& [pid, process] : trace.run.processes) {
        EXPECT_THAT(process.stdin_calls, IsEmpty()) << "pid " << pid << " read or waited on standard input";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TracedStandardInput, kinds(), name);

} // namespace
} // namespace fanout_test
