// SPDX-License-Identifier: MIT
// A child that runs another program with exec keeps its pid, its parent and
// its open descriptors, and loses the old program's memory: it runs no more
// passes, and the shell it runs prints the same pid that fork gave its
// parent, into the same output.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reap.hpp"
#include "traced_test.hpp"
#include "written_lines.hpp"

namespace fanout_test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

using ForkThenExec = TracedTest<>;

TEST_F(ForkThenExec, KeepsThePidParentAndOutputOfEachChildButNotItsLoop)
{
    TraceOptions options;
    options.program = FANOUT_EXEC_IN_CHILD;
    // Each parent kept at its exit until its children have ended, so that
    // the shell's $PPID is the process that forked it.
    options.hold = fanout_trace::Hold::parents;
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());

    ASSERT_EQ(trace.run.processes.size(), 5U);
    const auto& first = trace.run.processes.at(trace.run.first);
    EXPECT_FALSE(first.ran_exec);
    EXPECT_EQ(first.children.size(), 4U);
    const auto shell = std::filesystem::canonical("/bin/sh").string();
    for (const pid_t child : first.children) {
        const auto& process = trace.run.processes.at(child);
        EXPECT_TRUE(process.ran_exec) << "pid " << child;
        EXPECT_EQ(process.program, shell) << "pid " << child;
        // The loop counter went with the old program's memory.
        EXPECT_EQ(process.fork_calls, 0) << "pid " << child;
        const std::string line =
            "EXEC| pid: " + std::to_string(process.pid) + " parent_pid: " + std::to_string(trace.run.first);
        EXPECT_THAT(written_lines(process, 1), ElementsAre(line)) << "pid " << child;
        // Written on the descriptor the child inherited: the run's one pipe.
        EXPECT_THAT(trace.out, HasSubstr(line + "\n"));
        EXPECT_TRUE(exited_with_status_zero(process.status)) << "pid " << child;
    }
    EXPECT_THAT(trace.err, IsEmpty());
}

} // namespace
} // namespace fanout_test
