// SPDX-License-Identifier: MIT
// A program cannot switch its tracer off: a seccomp filter of its own that
// hands its forks to a supervisor, a stop or a kill sent to fanout-trace,
// leave --fail, --max-processes, --time-limit and the report as they were.
// What the tracer refused is noted; a signal that ends the run names the
// process that sent it.
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "trace_command.hpp"
#include "trace_status.hpp"
#include "traced_json_test.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

struct Attempt {
    const char* name;
    std::vector<std::string> options; // fanout-trace's, before -o
    std::vector<std::string> program; // the fixture's arguments
    int status;                       // fanout-trace's exit status, or 128 plus its signal
    std::size_t processes;            // in the report
    std::size_t failed_forks;         // in the report
    const char* note;                 // a note that the report holds, or a part of its problem
};

class AProgramThatTurnsOnItsTracer : public TracedJsonTest, public testing::WithParamInterface<Attempt> {};

TEST_P(AProgramThatTurnsOnItsTracer, LeavesEveryLimitAndTheWholeReport)
{
    std::vector<std::string> args = GetParam().options;
    args.insert(args.end(), {"--format=json", "-o", json_path(), fixture_path("turns_on_its_tracer")});
    args.insert(args.end(), GetParam().program.begin(), GetParam().program.end());
    const RunResult run = run_tracer(args);
    ASSERT_THAT(run.problem, IsEmpty()) << "the run did not end";
    const int status = wait_status_of(run, run.first);
    EXPECT_EQ(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status), GetParam().status) << run.err;

    const JsonReport report = read_back();
    EXPECT_EQ(report.processes.size(), GetParam().processes) << run.err;
    std::size_t failed = 0;
    for (const auto& [pid, process] : report.processes) {
        failed += process.failed_forks.size();
        EXPECT_TRUE(process.exit_code || !process.signal.empty()) << "pid " << pid << " did not end";
    }
    EXPECT_EQ(failed, GetParam().failed_forks);
    const std::string all = report.problem + "\n" + testing::PrintToString(report.notes);
    EXPECT_THAT(all, HasSubstr(GetParam().note));
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, AProgramThatTurnsOnItsTracer,
    testing::Values(
        // Without the refusal the forks went to the supervisor: none failed,
        // and the report held the first process alone.
        Attempt{"listener_under_fail_all", {"--fail=all"}, {"notify"}, 8, 1, 8, "with a listener"},
        Attempt{"listener_under_a_process_limit",
                {"--max-processes=5"},
                {"notify", "40"},
                own_failure,
                5,
                0,
                "with a listener"},
        Attempt{"filter_that_fails_clone3", {"--fail=all"}, {"refuse"}, 8, 1, 8, "seccomp filter of its own"},
        // Stopped, fanout-trace kept no time limit.
        Attempt{"sigstop_to_the_tracer", {"--time-limit=1"}, {"stop"}, 124, 9, 0, "sent SIGSTOP to fanout-trace"},
        // Killed, it left no report.
        Attempt{"sigkill_to_the_tracer", {}, {"kill"}, 0, 9, 0, "sent SIGKILL to fanout-trace"},
        Attempt{"sigtstp_to_its_group", {}, {"tstp"}, 0, 9, 0, "sent SIGTSTP to fanout-trace"}),
    [](const testing::TestParamInfo<Attempt>& attempt) { return std::string{attempt.param.name}; });

using ASignalFromTheRun = TracedJsonTest;

// SIGTERM to its own group reaches the program and fanout-trace alike:
// fanout-trace dies of it once the report is written. Where it read the
// signal before it saw the program die of it, it stopped the run and names
// the sender; else the run had ended by itself, by that signal.
TEST_F(ASignalFromTheRun, EndsFanoutTraceAndIsNamedWithTheProcessThatSentIt)
{
    const RunResult run = run_tracer({"--format=json", "-o", json_path(), fixture_path("turns_on_its_tracer"), "term"});
    ASSERT_THAT(run.problem, IsEmpty()) << "the run did not end";
    const int status = wait_status_of(run, run.first);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;

    const JsonReport report = read_back();
    ASSERT_TRUE(report.processes.contains(report.first)) << run.err;
    const auto& first = report.processes.at(report.first);
    if (report.complete) {
        EXPECT_EQ(first.signal, "SIGTERM");
    } else {
        EXPECT_THAT(report.problem,
                    HasSubstr("stopped by SIGTERM from process " + std::to_string(report.first) + " of the run"));
        EXPECT_TRUE(first.exit_code || !first.signal.empty()) << "the program did not end";
    }
}

} // namespace
} // namespace fanout_test
