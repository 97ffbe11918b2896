// SPDX-License-Identifier: MIT
// A chain of processes, each the only child of the one before, thousands
// deep: its tree report is drawn without a stack frame per level, and its
// size grows with the chain's length, not with the square of it.
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pthread.h>

#include "file_contents.hpp"
#include "hand_built_run.hpp"
#include "report.hpp"

namespace fanout_test {
namespace {

fanout_trace::Run chain(int length)
{
    HandBuiltRun run{1, 2, "/usr/bin/chain"};
    for (pid_t pid = 2; pid < 2 + length - 1; ++pid) {
        run.fork(pid, 0, pid + 1, pid);
    }
    for (pid_t pid = 2; pid < 2 + length; ++pid) {
        run.exit(pid, 0, 100000 - pid);
    }
    return run.run();
}

// The tree report, written on a thread with a small stack: a recursion as
// deep as the chain would overflow it.
std::string tree_on_a_small_stack(const fanout_trace::Run& run)
{
    struct Job {
        const fanout_trace::Run* run;
        std::string text;
    } job{&run, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{256} * 1024);
    pthread_t thread;
    const auto write = [](void* argument) -> void* {
        auto* of = static_cast<Job*>(argument);
        std::ostringstream out;
        fanout_trace::write_tree(out, *of->run, false, false);
        of->text = out.str();
        return nullptr;
    };
    EXPECT_EQ(pthread_create(&thread, &attributes, write, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return job.text;
}

TEST(DeepChain, IsDrawnWholeOnASmallStackAndSaysTheDepthPastTheIndentedLevels)
{
    constexpr int length = 10000;
    const std::string text = tree_on_a_small_stack(chain(length));
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(length) + 1); // and the summary
    EXPECT_EQ(lines[1], "`- 3 pass 0, exit 0");
    EXPECT_EQ(lines[2], "   `- 4 pass 0, exit 0");
    // Indented for 24 levels, then only numbered.
    const std::string deepest_indent(std::size_t{23} * 3, ' ');
    EXPECT_EQ(lines[24], deepest_indent + "`- 26 pass 0, exit 0");
    EXPECT_EQ(lines[25], deepest_indent + "[depth 25] `- 27 pass 0, exit 0");
    EXPECT_EQ(lines[length - 1], deepest_indent + "[depth 9999] `- 10001 pass 0, exit 0");
    EXPECT_EQ(lines[length],
              "10000 processes, 9999 forks made, 0 failed, 0 lines written; exit status 0 from all 10000");
    // No line is longer than the deepest one drawn.
    for (const std::string& line : lines) {
        ASSERT_LE(line.size(), 120U) << line;
    }
}

} // namespace
} // namespace fanout_test
