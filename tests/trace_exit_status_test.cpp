// SPDX-License-Identifier: MIT
// fanout-trace exits as its program's first process did, as strace does:
// with its exit status, or 128 plus the number of the signal that ended it;
// a run that fanout-trace itself had to end is its own failure, 125.
// Signals reach the traced program as they would untraced, and the report's
// last line counts how every process ended.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "file_contents.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "trace_status.hpp"
#include "traced_test.hpp"
#include "tree_report.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

struct Ending {
    const char* name;
    std::vector<std::string> args; // after -o FILE
    Stdout out;                    // the traced program's standard output
    int exit_code;                 // fanout-trace's
    const char* summary;           // what the report's last line says
};

class TracerExitStatus : public TracedTest<testing::TestWithParam<Ending>> {};

TEST_P(TracerExitStatus, IsThatOfTheFirstProcessAndTheSummaryCountsHowEachEnded)
{
    const auto& ending = GetParam();
    const TempDir dir;
    LaunchOptions options;
    options.args = {"-o", dir / "tree"};
    options.args.insert(options.args.end(), ending.args.begin(), ending.args.end());
    options.env = {no_leak_check};

    const RunResult run = run_program(fanout_trace_path(), ending.out, options);

    ASSERT_THAT(run.problem, IsEmpty());
    const int status = wait_status_of(run, run.first);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), ending.exit_code) << run.err;
    const TreeReport tree = parse_tree_report(file_contents(dir / "tree"));
    EXPECT_THAT(tree.summary, HasSubstr(ending.summary));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TracerExitStatus,
    testing::Values(
        Ending{"exit_status", {"/bin/sh", "-c", "exit 7"}, Stdout::pipe, 7, "; exit status 7 from the one process"},
        // The statuses that fanout-trace once gave its own failures are
        // the program's alone now.
        Ending{"exit_status_1", {"/bin/sh", "-c", "exit 1"}, Stdout::pipe, 1, "; exit status 1 from the one process"},
        Ending{"exit_status_2", {"/bin/sh", "-c", "exit 2"}, Stdout::pipe, 2, "; exit status 2 from the one process"},
        // The signal is the program's own, sent to itself: the tracer passes it on.
        Ending{"own_signal",
               {"/bin/sh", "-c", "kill -TERM $$"},
               Stdout::pipe,
               128 + SIGTERM,
               "; SIGTERM ended the one process"},
        // The first process writes its start line first, before any fork.
        Ending{"reader_gone", {}, Stdout::reader_gone, 128 + SIGPIPE, "0 lines written; SIGPIPE ended the one process"},
        // The first process's status, not the last one's to end: its child
        // ends after it, with another.
        Ending{"first_outlived_by_its_child",
               {fixture_path("outlived_by_child"), "5", "3"},
               Stdout::pipe,
               5,
               "; exit 3 from 1, exit 5 from 1"},
        Ending{"first_outlived_by_a_failing_child",
               {fixture_path("outlived_by_child"), "0", "3"},
               Stdout::pipe,
               0,
               "; exit 0 from 1, exit 3 from 1"},
        Ending{"full_device", {}, Stdout::full_device, 0, "0 lines written; exit status 0 from all 16"},
        // Sixteen processes that all exist at once, at and over the limit.
        Ending{"at_the_process_limit",
               {"--max-processes=16", fixture_path("fork_bomb"), "4"},
               Stdout::pipe,
               0,
               "; exit status 0 from all 16"},
        Ending{"over_the_process_limit",
               {"--max-processes=15", fixture_path("fork_bomb"), "4"},
               Stdout::pipe,
               own_failure,
               "0 lines written; SIGKILL ended all"}),
    [](const auto& test) { return std::string{test.param.name}; });

class TracedProgram : public TracedTest<testing::TestWithParam<const char*>> {};

TEST_P(TracedProgram, BehavesAsItWouldUntraced)
{
    const std::string program = fixture_path(GetParam());
    LaunchOptions options;
    const RunResult untraced = run_program(program, Stdout::pipe, options);
    const RunResult traced = run_tracer({"-o", "/dev/null", program});

    ASSERT_THAT(untraced.problem, IsEmpty());
    ASSERT_THAT(traced.problem, IsEmpty());
    EXPECT_EQ(traced.out, untraced.out);
    EXPECT_THAT(untraced.out, testing::Not(HasSubstr("not "))) << "the fixture itself went wrong";
    EXPECT_EQ(wait_status_of(traced, traced.first), wait_status_of(untraced, untraced.first)) << traced.err;
}

// A stop and a SIGCONT that reach the parent as they would, a thread and an
// exec, vfork both ways, and a line of waiting parents.
INSTANTIATE_TEST_SUITE_P(Fixtures, TracedProgram,
                         testing::Values("stops_itself", "thread_and_exec", "vfork", "chain", "fork_error"),
                         [](const auto& test) { return std::string{test.param}; });

} // namespace
} // namespace fanout_test
