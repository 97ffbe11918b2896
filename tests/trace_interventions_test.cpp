// SPDX-License-Identifier: MIT
// What fanout-trace changes in a run on request, and nothing else: held
// exits that keep every parent in place, a pause that shows the whole tree
// alive, and forks made to fail.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "paused_run.hpp"
#include "proc.hpp"
#include "program_run.hpp"
#include "reap.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_json_test.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

using TraceWithJson = TracedJsonTest;

// With exits held, no parent can be gone when its child prints its parent's pid. The three
// accounts then agree for all 16 processes: the pid the program printed, the parent the tracer
// recorded, and no adoption by another process.
TEST_F(TraceWithJson, HoldingParentsMakesEveryPrintedParentTheTrueOne)
{
    RunResult run;
    const JsonReport report = traced_json({"--hold=parents"}, run);
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;

    ASSERT_EQ(report.processes.size(), 16U);
    for (const auto& [pid, process] : report.processes) {
        EXPECT_EQ(process.printed_parent_pid, process.parent) << "pid " << pid;
        EXPECT_EQ(process.adopted_by, std::nullopt) << "pid " << pid;
    }
}

// One choice of forks to fail, with the totals summed over every process of the run. Each process
// but the first comes from one successful fork, so forks_made is processes - 1 in each row. The
// error is compared once per failed fork, so a row with none never uses it.
struct Failures {
    const char* name;
    std::vector<std::string> args;
    std::size_t processes;
    std::size_t forks_made;
    std::size_t forks_failed;
    const char* error;
};

// The parameter comes through WithParamInterface because TracedJsonTest already is a
// testing::Test; TestWithParam would bring in a second one and make the base ambiguous.
class FailedForksOfTheTracer : public TracedJsonTest, public testing::WithParamInterface<Failures> {};

TEST_P(FailedForksOfTheTracer, LeaveTheProcessesOfTheOtherForksAndShowEachFailureWithItsErrno)
{
    const auto& failures = GetParam();
    RunResult run;
    // Fills run as well as returning the report, so the wait status can be checked before the
    // report is trusted to cover a whole run.
    const JsonReport report = traced_json(failures.args, run);
    // fanout does not notice: its own status stays 0, and so does the tracer's.
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;

    std::size_t made = 0;
    std::size_t failed = 0;
    for (const auto& [pid, process] : report.processes) {
        made += process.children.size();
        failed += process.failed_forks.size();
        for (const auto& [pass, error] : process.failed_forks) {
            EXPECT_EQ(error, failures.error) << "pid " << pid << " pass " << pass;
        }
        EXPECT_EQ(process.exit_code, 0) << "pid " << pid;
    }
    EXPECT_EQ(report.processes.size(), failures.processes);
    EXPECT_EQ(made, failures.forks_made);
    EXPECT_EQ(failed, failures.forks_failed);
    // The program prints one line more than it has processes: 2 lines for a single process, 17 for
    // all 16. A failed fork must neither lose nor repeat a line.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), static_cast<long>(failures.processes + 1)) << run.out;
}

// Untraced by failures, each pass doubles the processes: 1, 2, 4, 8, 16 over passes 0 to 3.
// Failing pass 2 stops the 4 processes there, and pass 3 doubles them to 8: 7 forks made, 4
// failed. Failing passes 0 and 3 costs 1 fork, then passes 1 and 2 grow the run to 4, whose 4
// forks in pass 3 fail too: 3 made, 5 failed.
INSTANTIATE_TEST_SUITE_P(
    Choices, FailedForksOfTheTracer,
    testing::Values(Failures{"all", {"--fail=all"}, 1, 0, 4, "EAGAIN"},
                    Failures{"first_with_enomem", {"--fail=first", "--errno=ENOMEM"}, 1, 0, 4, "ENOMEM"},
                    Failures{"pass_2", {"--fail=pass=2"}, 8, 7, 4, "EAGAIN"},
                    Failures{"pass_3", {"--fail=pass=3", "--errno=EAGAIN"}, 8, 7, 8, "EAGAIN"},
                    Failures{"passes_0_and_3_with_enosys", {"--fail=pass=0,3", "--errno=ENOSYS"}, 4, 3, 5, "ENOSYS"},
                    // The highest pass that can be named, which fanout never reaches.
                    Failures{"pass_7", {"--fail=pass=7"}, 16, 15, 0, ""}),
    [](const auto& test) { return std::string{test.param.name}; });

struct ErrnoChoice {
    const char* name;
    std::vector<std::string> args;
    const char* seen; // what the program says its fork returned
};

class FailedForkSeenByTheProgram : public TracedTest<testing::TestWithParam<ErrnoChoice>> {};

TEST_P(FailedForkSeenByTheProgram, ReturnsMinusOneWithTheChosenErrno)
{
    // Copied because the parameter is const. The tracer's own options must come first, with the
    // program to run last.
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"-o", "/dev/null", fixture_path("fork_error")});
    const RunResult run = run_tracer(args);

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(wait_status_of(run, run.first), 0) << run.err;
    EXPECT_EQ(run.out, GetParam().seen);
}

// The first row is the control: with no option the same program gets its child. The last shows
// that passes count from 0 for this program too, as naming pass 0 fails its fork.
INSTANTIATE_TEST_SUITE_P(
    Errors, FailedForkSeenByTheProgram,
    testing::Values(ErrnoChoice{"no_failure", {}, "fork made a child\n"},
                    ErrnoChoice{"eagain_by_default", {"--fail=all"}, "fork failed: EAGAIN\n"},
                    ErrnoChoice{"enomem", {"--fail=first", "--errno=ENOMEM"}, "fork failed: ENOMEM\n"},
                    ErrnoChoice{"enosys", {"--fail=pass=0", "--errno=ENOSYS"}, "fork failed: ENOSYS\n"}),
    [](const auto& test) { return std::string{test.param.name}; });

// The state and parent of a live process, or '?' and -1 once it is gone.
fanout_trace::ProcStat proc_state(pid_t pid)
{
    // The default matches neither 't' nor 'S', so a process that has gone shows up as a failed
    // expectation on its state.
    return fanout_trace::proc_stat(pid).value_or(fanout_trace::ProcStat{});
}

bool exists(pid_t pid)
{
    // Signal 0 delivers nothing and only tests for the pid. Only ESRCH means gone: EPERM would
    // still mean a process is there. A zombie counts as existing too, so the callers' checks also
    // require that the process was reaped.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

TEST_F(TraceWithJson, PauseShowsAllSixteenProcessesAliveUnderTheirTrueParentsUntilEnter)
{
    PausedRun run{{"--pause", "--format=json", "-o", json_path()}};
    const std::string prompt = run.read_prompt(Deadline::in(run_bound));
    const std::vector<pid_t> pids = listed_pids(prompt);
    ASSERT_EQ(pids.size(), 16U) << prompt;
    EXPECT_THAT(prompt, HasSubstr("all 16 processes are alive, each held at its exit"));
    EXPECT_THAT(prompt, HasSubstr("pstree -p "));

    // Taken from /proc while the pause lasts, since after Enter the processes end and their
    // entries go with them.
    std::map<pid_t, pid_t> parents;
    for (const pid_t pid : pids) {
        const fanout_trace::ProcStat seen = proc_state(pid);
        // Each one is alive, held in a tracing stop.
        EXPECT_EQ(seen.state, 't') << "pid " << pid;
        parents[pid] = seen.parent;
    }
    run.press_enter();
    // The tracer must have ended before the report is read back, or the file might still be
    // incomplete.
    EXPECT_EQ(wait_status_of(run.finish(), run.pid()), 0) << run.err();

    const JsonReport report = read_back();
    ASSERT_EQ(report.processes.size(), 16U);
    for (const auto& [pid, process] : report.processes) {
        // Must stop the test here: parents[pid] below would otherwise insert a parent of 0 for an
        // unlisted pid.
        ASSERT_TRUE(parents.contains(pid)) << "pid " << pid << " was not listed";
        EXPECT_EQ(parents[pid], process.parent) << "pid " << pid << ": /proc's PPid is not the true parent";
        EXPECT_EQ(process.printed_parent_pid, process.parent) << "pid " << pid;
        EXPECT_FALSE(exists(pid)) << "pid " << pid << " is still there";
    }
}

// A child held at its exit has not ended, so a parent waiting for it cannot reach its own exit.
// The pause has to count such parents as there, or it would never come.
TEST_F(TraceWithJson, PauseHoldsTheChildrenOfParentsThatWaitAndCountsThoseParentsAsThere)
{
    PausedRun run{{"--pause", "--format=json", "-o", json_path(), FANOUT_PARENTS_WAIT}};
    const std::string prompt = run.read_prompt(Deadline::in(run_bound));
    const std::vector<pid_t> pids = listed_pids(prompt);
    ASSERT_EQ(pids.size(), 16U) << prompt;
    // The eight made in pass 3 have no child to wait for, and reach their exit.
    EXPECT_THAT(prompt, HasSubstr("8 held at their exit, and 8 waiting for their children"));

    // A state not seen reads as 0, and 8 plus 8 accounts for all 16, leaving no process in any
    // other state.
    std::map<char, std::size_t> states;
    for (const pid_t pid : pids) {
        ++states[proc_state(pid).state];
    }
    EXPECT_EQ(states['t'], 8U) << prompt;
    EXPECT_EQ(states['S'], 8U) << "asleep in wait";

    run.press_enter();
    EXPECT_EQ(wait_status_of(run.finish(), run.pid()), 0) << run.err();
    const JsonReport report = read_back();
    ASSERT_EQ(report.processes.size(), 16U);
    for (const auto& [pid, process] : report.processes) {
        EXPECT_EQ(process.exit_code, 0) << "pid " << pid;
        EXPECT_FALSE(exists(pid)) << "pid " << pid << " is still there";
    }
}

using PauseThatCannotCome = TracedTest<>;

// One process is neither at its exit nor counted as waiting for children, so the pause cannot be
// reached. The tracer must say so instead of offering the Enter prompt, and still end when
// interrupted.
TEST_F(PauseThatCannotCome, SaysWhichProcessesStillRunAndEndsOnSigint)
{
    PausedRun run{{"--pause", "-o", "/dev/null", fixture_path("reads_its_child")}};
    const std::string shown = run.read_until("Ctrl-C ends the run", Deadline::in(run_bound));
    EXPECT_THAT(shown, HasSubstr("waiting for the pause: 1 process held at its exit, 1 still running: "));
    EXPECT_THAT(shown, testing::Not(HasSubstr("press Enter here")));

    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    const int status = wait_status_of(run.finish(), run.pid());
    // Death by the signal itself is required; an ordinary exit with status 130 would not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
}

class SignalDuringPause : public TracedTest<testing::TestWithParam<int>> {};

TEST_P(SignalDuringPause, EndsEveryProcessOfTheRunAndThenTheTracerBySameSignal)
{
    // Declared before run, so it is destroyed after it and the report's directory outlasts the
    // tracer.
    const TempDir dir;
    PausedRun run{{"--pause", "-o", dir / "tree"}};
    // The pids have to be collected before the signal, as they are what is checked for leftovers
    // afterwards.
    const std::vector<pid_t> pids = listed_pids(run.read_prompt(Deadline::in(run_bound)));
    ASSERT_EQ(pids.size(), 16U);

    ASSERT_EQ(::kill(run.pid(), GetParam()), 0);
    const int status = wait_status_of(run.finish(), run.pid());

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << "wait status " << status;
    for (const pid_t pid : pids) {
        EXPECT_FALSE(exists(pid)) << "pid " << pid << " is still there";
    }
    // SIGKILL cannot be caught, so no message can be expected from the tracer then.
    if (GetParam() != SIGKILL) {
        EXPECT_THAT(run.err(), HasSubstr("stopped by"));
    }
}

// SIGKILL leaves fanout-trace no time: the kernel ends the run for it.
INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringPause, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         [](const auto& test) { return std::string{sigabbrev_np(test.param)}; });

} // namespace
} // namespace fanout_test
