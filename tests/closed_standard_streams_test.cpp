// SPDX-License-Identifier: MIT
// A standard stream that is closed for fanout-trace is closed for the
// program it runs, as it would be untraced: the program's use of it fails,
// and nothing of the tracer's own takes its number.
#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

// Runs each small shell script twice with one standard descriptor closed, first directly under
// /bin/sh and then under fanout-trace, and compares the wait status, output and error text of the
// two runs. The untraced run supplies the expected values. The traced run's JSON report is then
// searched for writes to the closed descriptor.
struct Closed {
    // Used as the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    int fd;
    const char* script;
    bool writes_to_it; // the script writes to the closed stream itself
};

class ClosedStream : public TracedTest<testing::TestWithParam<Closed>> {};

TEST_P(ClosedStream, StaysClosedForTheTracedProgram)
{
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    LaunchOptions options;
    options.env = {no_leak_check};
    options.before_exec = [fd = GetParam().fd] { return ::close(fd) == 0 ? 0 : errno; };
    options.args = {"-c", GetParam().script};
    const RunResult untraced = run_program("/bin/sh", Stdout::pipe, options);

    const TempDir dir;
    // Only the arguments are replaced: before_exec stays set, so here it closes the descriptor for
    // the tracer itself. The report goes to a file, which keeps it out of the output compared
    // below.
    options.args = {"--format=json", "-o", dir / "run.json", "/bin/sh", "-c", GetParam().script};
    const RunResult traced = run_program(fanout_trace_path(), Stdout::pipe, options);

    ASSERT_THAT(untraced.problem, IsEmpty());
    ASSERT_THAT(traced.problem, IsEmpty());
    // Without this, a script that ended with 0 regardless would make the comparison of statuses
    // prove little.
    EXPECT_NE(wait_status_of(untraced, untraced.first), 0) << "the script does not notice the closed stream";
    EXPECT_EQ(wait_status_of(traced, traced.first), wait_status_of(untraced, untraced.first));
    EXPECT_EQ(traced.out, untraced.out);
    EXPECT_EQ(traced.err, untraced.err);

    std::string why;
    const auto report = read_json_report(dir / "run.json", why);
    ASSERT_TRUE(report) << why;
    bool failed_write = false;
    for (const auto& [pid, process] : report->processes) {
        for (const auto& write : process.writes) {
            // A failed write is recorded as its negated errno, and one from any process of the run
            // counts.
            failed_write = failed_write || (write.fd == GetParam().fd && write.result == -EBADF);
            EXPECT_FALSE(write.fd == GetParam().fd && write.result > 0) << "a write to the closed fd succeeded";
        }
    }
    EXPECT_EQ(failed_write, GetParam().writes_to_it);
}

// The standard_error script needs its exit 3: its last echo goes to the open standard output and
// would leave status 0.
INSTANTIATE_TEST_SUITE_P(Streams, ClosedStream,
                         testing::Values(Closed{"standard_output", 1, "echo hi", true},
                                         Closed{"standard_error", 2, "echo hi >&2; echo \"status $?\"; exit 3", true},
                                         Closed{"standard_input", 0, "read line", false}),
                         [](const auto& test) { return std::string{test.param.name}; });

} // namespace
} // namespace fanout_test
