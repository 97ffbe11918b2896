// SPDX-License-Identifier: MIT
// Output that bypasses write: whatever call puts bytes on a descriptor
// counts as a write, with its bytes where they can be read again, so that
// the lines, the printed parent and --expect=lines=N see it. Where they
// cannot (a copy from a pipe, a ring shared with the kernel), the report
// says so rather than counting nothing.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "trace_command.hpp"
#include "trace_status.hpp"
#include "traced_json_test.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

constexpr int call_missing = 2; // the fixture's status where the kernel lacks the call

struct OutputCall {
    const char* call;
    // The bytes can be read again: from the tracee's memory, or from the
    // regular file that a copy read them from. A pipe's are gone.
    bool readable = true;
};

class OutputByAnyCall : public TracedJsonTest, public testing::WithParamInterface<OutputCall> {};

TEST_P(OutputByAnyCall, IsAWriteWithItsBytesItsLinesAndItsPrintedParent)
{
    const RunResult run = run_tracer(
        {"--format=json", "--expect=lines=2", "-o", json_path(), fixture_path("writes_through"), GetParam().call});
    ASSERT_THAT(run.problem, IsEmpty());
    const JsonReport report = read_back();
    ASSERT_TRUE(report.processes.contains(report.first)) << run.err;
    const auto& process = report.processes.at(report.first);
    if (process.exit_code == call_missing) {
        GTEST_SKIP() << GetParam().call << " is not there";
    }
    ASSERT_EQ(process.exit_code, 0) << "the fixture's call failed";
    std::vector<ReportedProcess::Write> output;
    std::copy_if(process.writes.begin(), process.writes.end(), std::back_inserter(output),
                 [](const ReportedProcess::Write& write) { return write.fd == 1; });
    const std::string text = "first line\nparent_pid: " + std::to_string(report.tracer) + "\n";
    std::string written;
    long long bytes = 0;
    for (const auto& write : output) {
        written += write.text;
        bytes += write.result;
    }
    EXPECT_EQ(bytes, static_cast<long long>(text.size())) << "the bytes the call wrote were not counted";
    if (GetParam().readable) {
        EXPECT_EQ(written, text);
        EXPECT_EQ(process.printed_parent_pid, report.tracer);
        EXPECT_EQ(exit_code(run), 0) << "lines=2 was not met:\n" << run.err;
    } else {
        EXPECT_EQ(written, "");
        EXPECT_EQ(exit_code(run), 1) << "lines=2 was judged met";
        EXPECT_THAT(run.err, HasSubstr("could not be read"));
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, OutputByAnyCall,
                         testing::Values(OutputCall{"copy_file_range"}, OutputCall{"sendfile"}, OutputCall{"splice"},
                                         OutputCall{"tee", false}, OutputCall{"vmsplice"}, OutputCall{"pwrite64"},
                                         OutputCall{"pwritev"}, OutputCall{"writev"}, OutputCall{"sendto"},
                                         OutputCall{"sendmsg"}, OutputCall{"sendmmsg"}),
                         [](const testing::TestParamInfo<OutputCall>& call) { return std::string{call.param.call}; });

using OutputThroughARing = TracedJsonTest;

TEST_F(OutputThroughARing, IsNotedAsUnseen)
{
    const RunResult run = run_tracer({"--format=json", "-o", json_path(), fixture_path("writes_through"), "io_uring"});
    ASSERT_THAT(run.problem, IsEmpty());
    const JsonReport report = read_back();
    ASSERT_TRUE(report.processes.contains(report.first)) << run.err;
    if (report.processes.at(report.first).exit_code == call_missing) {
        GTEST_SKIP() << "io_uring is not there, or is turned off";
    }
    EXPECT_THAT(report.notes,
                testing::Contains(HasSubstr("set up an io_uring: what it writes through it is not seen")));
}

} // namespace
} // namespace fanout_test
