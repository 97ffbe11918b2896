// SPDX-License-Identifier: MIT
// Each line goes out in one write of the whole line, from the process that
// printed it, and no process touches standard input or standard error: the
// reason lines from sixteen processes never mix.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "report_lines.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

class EachLine : public TracedTest<testing::TestWithParam<Stdout>> {};

TEST_P(EachLine, ReachesStandardOutputInOneWriteOfTheWholeLine)
{
    const Trace trace = trace_fanout(GetParam());
    ASSERT_THAT(trace.problem, IsEmpty());
    const Report report = parse_report(trace.out);
    ASSERT_THAT(whole_run_violations(report, trace.run.first, trace.run.tracer), IsEmpty()) << trace.out;

    // What each process should have written, in order: the first its start
    // line and then its finish line, every other process its finish line.
    std::map<pid_t, std::vector<std::string>> expected;
    for (const auto& line : report.lines) {
        expected[line.pid].push_back(line_text(line));
    }
    for (const auto& [pid, process] : trace.run.processes) {
        std::vector<std::string> written;
        for (const auto& write : process.writes) {
            EXPECT_EQ(write.fd, 1) << "pid " << pid << " wrote on fd " << write.fd;
            EXPECT_EQ(write.result, static_cast<std::int64_t>(write.bytes.size())) << "pid " << pid;
            written.push_back(write.bytes);
        }
        EXPECT_EQ(written, expected[pid]) << "pid " << pid;
        EXPECT_THAT(process.stdin_calls, IsEmpty()) << "pid " << pid << " read or waited on standard input";
    }
    EXPECT_EQ(trace.run.processes.at(trace.run.first).writes.size(), 2U);
    EXPECT_THAT(trace.err, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachLine, testing::Values(Stdout::pipe, Stdout::regular_file, Stdout::terminal),
                         [](const auto& test) { return std::string{to_string(test.param)}; });

} // namespace
} // namespace fanout_test
