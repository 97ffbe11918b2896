// SPDX-License-Identifier: MIT
// Many runs at once, into one standard output: lines never mix and never get
// lost, because each process hands its line over in one write, and every
// process of every run ends with status 0.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "program_run.hpp"
#include "report_lines.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

constexpr std::size_t runs = 64;

class ConcurrentRuns : public testing::TestWithParam<Stdout> {};

TEST_P(ConcurrentRuns, KeepEveryLineWholeAndEveryRunComplete)
{
    RunStreams streams{GetParam()};
    std::vector<pid_t> firsts;
    std::vector<std::unique_ptr<GroupGuard>> guards;
    for (std::size_t i = 0; i < runs; ++i) {
        firsts.push_back(launch(program_path(), streams.for_program()));
        guards.push_back(std::make_unique<GroupGuard>(firsts.back()));
    }
    streams.close_program_ends();

    const auto deadline = Deadline::in(run_bound);
    ASSERT_TRUE(streams.drain(deadline));
    // Each run is a process group of its own: reaping group by group tells
    // which processes belong to which run.
    std::map<pid_t, pid_t> run_of;
    std::map<pid_t, std::vector<ProcessExit>> exits;
    for (std::size_t i = 0; i < runs; ++i) {
        ASSERT_TRUE(reap_group(firsts[i], deadline, exits[firsts[i]]));
        guards[i]->release();
        for (const auto& exit : exits[firsts[i]]) {
            run_of[exit.pid] = firsts[i];
        }
    }
    EXPECT_THAT(streams.err(), IsEmpty());

    const Report all = parse_report(streams.out());
    ASSERT_THAT(all.error, IsEmpty());
    EXPECT_EQ(all.lines.size(), runs * 17);
    std::map<pid_t, Report> by_run;
    for (const auto& line : all.lines) {
        const auto run = run_of.find(line.pid);
        ASSERT_NE(run, run_of.end()) << "a line from pid " << line.pid << ", which is in no run";
        by_run[run->second].lines.push_back(line);
    }
    for (const pid_t first : firsts) {
        EXPECT_EQ(exits[first].size(), 16U) << "run of " << first;
        for (const auto& exit : exits[first]) {
            EXPECT_TRUE(exited_with_status_zero(exit.status))
                << "pid " << exit.pid << " of the run of " << first << ": wait status " << exit.status;
        }
        EXPECT_THAT(whole_run_violations(by_run[first], first, ::getpid()), IsEmpty()) << "run of " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConcurrentRuns, testing::Values(Stdout::pipe, Stdout::regular_file),
                         [](const auto& test) { return std::string{to_string(test.param)}; });

} // namespace
} // namespace fanout_test
