// SPDX-License-Identifier: MIT
// A fork that fails returns -1 and sets errno; the variant that checks for it
// says so with perror, one line on standard error for each failed fork, from
// the process whose fork failed, with the message of the error it got.
#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "traced_test.hpp"
#include "written_lines.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

struct FailedForkCase {
    const char* name;
    int error;
    const char* message; // as perror words it, in the C locale
};

class FailedForksReported : public TracedTest<testing::TestWithParam<FailedForkCase>> {};

TEST_P(FailedForksReported, ByOneLineOnStandardErrorForEachFork)
{
    TraceOptions options;
    options.program = FANOUT_REPORTS_FAILED_FORKS;
    options.fail_fork = [](Lineage, int pass) { return pass == 2; };
    options.fail_errno = GetParam().error;
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());
    ASSERT_EQ(trace.run.processes.size(), 8U);

    const std::string line = std::string{"fork: "} + GetParam().message;
    std::size_t failed = 0;
    for (const auto& [key, process] : trace.run.processes) {
        failed += process.failed_forks.size();
        EXPECT_EQ(written_lines(process, 2), std::vector<std::string>(process.failed_forks.size(), line))
            << "pid " << key;
    }
    EXPECT_EQ(failed, 4U);
    std::string all;
    for (std::size_t i = 0; i < failed; ++i) {
        all += line + "\n";
    }
    EXPECT_EQ(trace.err, all);
}

INSTANTIATE_TEST_SUITE_P(Errors, FailedForksReported,
                         testing::Values(FailedForkCase{"EAGAIN", EAGAIN, "Resource temporarily unavailable"},
                                         FailedForkCase{"ENOMEM", ENOMEM, "Cannot allocate memory"}),
                         [](const testing::TestParamInfo<FailedForkCase>& param_info) {
                             return param_info.param.name;
                         });

} // namespace
} // namespace fanout_test
