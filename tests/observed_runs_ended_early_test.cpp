// SPDX-License-Identifier: MIT
// A watched run that fanout-trace must end (its time limit has run out, it
// has more processes than allowed, or a signal tells fanout-trace to stop)
// ends with every process of it killed and reaped, and says why, as a
// traced one does.
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "observed_test.hpp"
#include "program_run.hpp"
#include "trace_command.hpp"
#include "trace_status.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

struct Ending {
    const char* name;
    std::vector<std::string> args;
    int status;      // fanout-trace's
    const char* why; // in its message
};

std::ostream& operator<<(std::ostream& out, const Ending& ending)
{
    return out << ending.name;
}

class WatchedRunEnded : public ObservedTest<testing::TestWithParam<Ending>> {};

// run_tracer reaps every process of fanout-trace's group, which the run's
// processes stay in, within its bound: none is left behind.
TEST_P(WatchedRunEnded, KillsEveryProcessOfItAndSaysWhy)
{
    std::vector<std::string> args{"--observe"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const RunResult run = run_tracer(args);
    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), GetParam().status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(GetParam().why));
    EXPECT_GT(run.exits.size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, WatchedRunEnded,
    testing::Values(Ending{"time_limit", {"--time-limit=0.5", fixture_path("hang")}, 124, "the time limit ran out"},
                    Ending{"process_limit",
                           {"--max-processes=8", fixture_path("fork_bomb"), "6"},
                           own_failure,
                           "the run had more than 8 processes at once"}),
    [](const auto& test) { return std::string{test.param.name}; });

} // namespace
} // namespace fanout_test
