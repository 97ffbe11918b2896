// SPDX-License-Identifier: MIT
// Signal dispositions that fanout-trace was started with: an ignored stop
// signal stays ignored, as nohup expects, and an ignored SIGCHLD neither
// hangs the tracer nor changes what the program is given.
#include <csignal>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "program_run.hpp"
#include "reap.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

RunResult run_tracer_ignoring(int signal, const std::vector<std::string>& args)
{
    LaunchOptions options;
    options.args = args;
    options.env = {no_leak_check};
    options.before_exec = [signal] { return std::signal(signal, SIG_IGN) == SIG_ERR ? errno : 0; };
    return run_program(fanout_trace_path(), Stdout::pipe, options);
}

using TracerStartedUnderNohup = TracedTest<>;

TEST_F(TracerStartedUnderNohup, LetsTheProgramRunOnAfterASighup)
{
    // The program sends the hangup itself, so that it comes mid-run.
    const RunResult run =
        run_tracer_ignoring(SIGHUP, {"-o", "/dev/null", "/bin/sh", "-c", "kill -HUP $PPID && echo still here"});
    ASSERT_EQ(run.problem, "");
    EXPECT_EQ(run.out, "still here\n");
    EXPECT_EQ(wait_status_of(run, run.first), 0) << run.err;
}

using TracerWithSigchldIgnored = TracedTest<>;

TEST_F(TracerWithSigchldIgnored, FollowsTheRunToItsEndAndLeavesSigchldIgnoredForTheProgram)
{
    // SigIgn is a mask in hex, bit n - 1 for signal n.
    // (A shell would not do to look: dash sets SIGCHLD back itself.)
    const RunResult run = run_tracer_ignoring(SIGCHLD, {"-o", "/dev/null", "grep", "SigIgn:", "/proc/self/status"});
    ASSERT_EQ(run.problem, "");
    EXPECT_EQ(wait_status_of(run, run.first), 0) << run.err;
    ASSERT_THAT(run.out, testing::StartsWith("SigIgn:"));
    const unsigned long mask = std::stoul(run.out.substr(run.out.find(':') + 1), nullptr, 16);
    EXPECT_NE(mask & (1UL << (SIGCHLD - 1)), 0U) << run.out;
}

} // namespace
} // namespace fanout_test
