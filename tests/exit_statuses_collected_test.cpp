// SPDX-License-Identifier: MIT
// Each process exits with a status of its own, one more than the pass that
// made it, and each parent reaps its children with waitpid and prints the
// status that WEXITSTATUS takes out of each one's wait status.
#include <map>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "traced_test.hpp"
#include "written_lines.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

using ExitStatusesCollected = TracedTest<>;

TEST_F(ExitStatusesCollected, ByEachParentAreTheStatusesItsChildrenExitedWith)
{
    TraceOptions options;
    options.program = FANOUT_EXIT_STATUSES;
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());
    ASSERT_EQ(trace.run.processes.size(), 16U);

    const std::regex reaped{R"(REAPED\| child: ([0-9]+) exit status: ([0-9]+))"};
    const std::regex finish{R"(FINISH\| pid: [0-9]+ parent_pid: [0-9]+ exit status: ([0-9]+))"};
    for (const auto& [key, process] : trace.run.processes) {
        ASSERT_TRUE(WIFEXITED(process.status)) << "pid " << key << " wait status " << process.status;
        EXPECT_EQ(WEXITSTATUS(process.status), process.pass + 1) << "pid " << key;

        std::map<pid_t, int> printed; // child, the status its parent printed
        const auto lines = written_lines(process, 1);
        ASSERT_FALSE(lines.empty()) << "pid " << key;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            std::smatch match;
            if (key == trace.run.first && i == 0) {
                continue; // the start line
            }
            ASSERT_TRUE(std::regex_match(lines[i], match, reaped)) << "pid " << key << ": " << lines[i];
            printed[std::stoi(match[1])] = std::stoi(match[2]);
        }
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines.back(), match, finish)) << "pid " << key << ": " << lines.back();
        EXPECT_EQ(std::stoi(match[1]), WEXITSTATUS(process.status)) << "pid " << key;

        std::map<pid_t, int> exited;
        for (const pid_t child : process.children) {
            exited[trace.run.processes.at(child).pid] = WEXITSTATUS(trace.run.processes.at(child).status);
        }
        EXPECT_EQ(printed, exited) << "pid " << key << ": its REAPED lines against its children's ends";
    }
}

} // namespace
} // namespace fanout_test
