// SPDX-License-Identifier: MIT
// A fork that fails goes unnoticed, whatever the error: the process that
// called it carries on with its next pass as if it had made a child, so the
// run has exactly the processes that the successful forks make, says nothing
// about the rest, and every process ends with status 0.
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reap.hpp"
#include "report_lines.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

struct Failures {
    const char* name;
    ForkFailure fails;
    std::size_t processes; // what the tree leaves, worked out by hand
};

// Which forks fail, and the error each of them returns: EAGAIN for a limit
// on processes, ENOMEM for a kernel short of memory.
class FailedForks : public TracedTest<testing::TestWithParam<std::tuple<Failures, int>>> {};

TEST_P(FailedForks, LeaveExactlyTheProcessesThatTheOtherForksMake)
{
    const auto& [failures, error] = GetParam();
    const auto expected = expected_lineages(failures.fails);
    ASSERT_EQ(expected.size(), failures.processes);

    TraceOptions options;
    options.fail_fork = failures.fails;
    options.fail_errno = error;
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());

    std::set<Lineage> lineages;
    for (const auto& [pid, process] : trace.run.processes) {
        lineages.insert(process.lineage);
        // Every pass still ran, the failed ones included.
        EXPECT_EQ(process.fork_calls, passes - 1 - process.pass) << "pid " << pid;
        EXPECT_TRUE(exited_with_status_zero(process.status)) << "pid " << pid << " wait status " << process.status;
        for (const auto& write : process.writes) {
            EXPECT_EQ(write.fd, 1) << "pid " << pid << " wrote on fd " << write.fd << ": " << write.bytes;
        }
    }
    EXPECT_EQ(lineages, expected);
    EXPECT_THAT(whole_run_violations(parse_report(trace.out), trace.run.first, trace.run.tracer, failures.processes),
                IsEmpty())
        << trace.out;
    EXPECT_THAT(trace.err, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedForks,
    testing::Combine(
        testing::Values(Failures{"every_fork", [](Lineage, int) { return true; }, 1},
                        Failures{"pass_0", [](Lineage, int pass) { return pass == 0; }, 8},
                        Failures{"pass_3", [](Lineage, int pass) { return pass == 3; }, 8},
                        Failures{"passes_0_and_2", [](Lineage, int pass) { return pass == 0 || pass == 2; }, 4},
                        Failures{"first_process_only", [](Lineage lineage, int) { return lineage == 0; }, 1},
                        Failures{"first_process_pass_2",
                                 [](Lineage lineage, int pass) { return lineage == 0 && pass == 2; }, 14},
                        Failures{"pass_1_of_the_first_child",
                                 [](Lineage lineage, int pass) { return lineage == 0b0001 && pass == 1; }, 12},
                        Failures{"no_fork", [](Lineage, int) { return false; }, 16}),
        testing::Values(EAGAIN, ENOMEM)),
    [](const auto& test) {
        return std::string{std::get<0>(test.param).name} + "_" + strerrorname_np(std::get<1>(test.param));
    });

} // namespace
} // namespace fanout_test
