// SPDX-License-Identifier: MIT
// A run in which the kernel gives pids out again: in a pid namespace of its
// own with a limit of 400 ids, a program makes and reaps 600 children one
// after another, so that some pids must come back. Each child is still a
// process of its own in the report: all of them are counted and drawn, once
// each, with what it printed and nothing that an earlier one printed.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "file_contents.hpp"
#include "pid_namespace.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"

namespace fanout_test {
namespace {

constexpr int children = 600; // each prints a line
// Fewer ids than children: the pigeonhole says some pid is used twice.
constexpr pid_t pid_max = 400;

// The pid at the start of a tree line, after its drawing.
pid_t pid_on(const std::string& line)
{
    const auto digit = line.find_first_of("0123456789");
    return digit == std::string::npos ? -1 : static_cast<pid_t>(std::stol(line.substr(digit)));
}

TEST(PidsThatComeBack, AreNewProcessesCountedAndDrawnOnceEach)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: only root may make a pid namespace and set its pid_max";
    }
    const TempDir dir;
    const std::string report = dir / "report.txt";
    NamespaceSetup setup;
    setup.args = {"--output=" + report, fixture_path("forks_and_reaps"), std::to_string(children)};
    setup.pid_max = pid_max;
    const NamespaceRun ns = run_in_pid_namespace(fanout_trace_path(), FirstParent::init, setup);
    if (!ns.skipped.empty()) {
        GTEST_SKIP() << ns.skipped;
    }
    ASSERT_EQ(ns.run.problem, "");
    ASSERT_EQ(ns.run.err, "");
    EXPECT_EQ(exit_code(ns.run), 0) << "fanout-trace's status, the program's";

    const std::vector<std::string> lines = lines_of(file_contents(report));
    ASSERT_EQ(lines.size(), std::size_t{children + 2}) << "the first process, its children and the summary";
    EXPECT_EQ(lines.back().substr(0, lines.back().find(';')), std::to_string(children + 1) + " processes, " +
                                                                  std::to_string(children) +
                                                                  " forks made, 0 failed, 600 lines written");
    std::map<pid_t, int> drawn;
    for (std::size_t at = 1; at + 1 < lines.size(); ++at) {
        const std::string& line = lines[at];
        ++drawn[pid_on(line)];
        // The children come in the order of their passes, and each third
        // one, from pass 0, printed its parent: what an earlier process
        // with the same pid printed is not the later one's.
        const std::size_t pass = at - 1;
        EXPECT_NE(line.find(" pass " + std::to_string(pass) + ","), std::string::npos) << line;
        EXPECT_EQ(line.find(", printed parent ") != std::string::npos, pass % 3 == 0) << line;
    }
    EXPECT_LT(drawn.size(), std::size_t{children}) << "no pid came back, so the run proves nothing";
    EXPECT_EQ(drawn.count(-1), 0U);
}

} // namespace
} // namespace fanout_test
