// SPDX-License-Identifier: MIT
// fork copies memory: a counter that every child adds one to as it is made
// changes in the child alone. Each process prints the number of its
// ancestors in the run, the first 0, and each parent prints only after its
// children have made their change and ended.
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "traced_test.hpp"
#include "written_lines.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

using MemoryCopiedByFork = TracedTest<>;

TEST_F(MemoryCopiedByFork, KeepsEachChildsChangeOutOfItsParent)
{
    TraceOptions options;
    options.program = FANOUT_COPIED_VARIABLE;
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());
    ASSERT_EQ(trace.run.processes.size(), 16U);

    const std::regex finish{R"(FINISH\| pid: [0-9]+ parent_pid: [0-9]+ count: ([0-9]+))"};
    for (const auto& [key, process] : trace.run.processes) {
        int ancestors = 0;
        for (pid_t up = key; up != trace.run.first; up = trace.run.processes.at(up).parent) {
            ++ancestors;
        }
        const auto lines = written_lines(process, 1);
        ASSERT_FALSE(lines.empty()) << "pid " << key;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines.back(), match, finish)) << "pid " << key << ": " << lines.back();
        EXPECT_EQ(std::stoi(match[1]), ancestors) << "pid " << key;

        const auto finish_written_at = process.writes.back().at_us;
        for (const pid_t child : process.children) {
            const auto& made = trace.run.processes.at(child);
            EXPECT_TRUE(made.ended) << "pid " << child;
            EXPECT_LE(made.ended_us, finish_written_at)
                << "pid " << key << " printed before its child " << child << " had ended";
        }
    }
}

} // namespace
} // namespace fanout_test
