// SPDX-License-Identifier: MIT
// Every way that this machine has to make a process is followed and can be
// failed: the C library's fork, vfork and posix_spawn, and the calls
// themselves. Machines differ in the calls: x86-64 has fork and vfork
// calls; arm64 has clone and clone3 alone, through which its C library
// makes every process (fork and vfork by clone, posix_spawn and threads by
// clone3).
#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include "arch.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;
using testing::SizeIs;

constexpr int no_such_call = 78; // the fixture's status where the machine lacks the call
constexpr int no_clone3 = 38;    // ENOSYS, where the kernel lacks clone3

struct Way {
    const char* name;
    // Why this machine has no such way, or nullptr where it has.
    const char* missing_here;
};

std::ostream& operator<<(std::ostream& out, const Way& way)
{
    return out << way.name;
}

#if defined(SYS_fork)
constexpr const char* no_fork_call = nullptr;
#else
constexpr const char* no_fork_call =
    "this machine has no fork call: its C library makes processes with clone and clone3";
#endif
#if defined(__x86_64__)
constexpr const char* no_vfork_call = nullptr;
#else
constexpr const char* no_vfork_call =
    "this machine has no vfork call: its C library's vfork is clone with CLONE_VM and CLONE_VFORK";
#endif

class WayToMakeAProcess : public TracedTest<testing::TestWithParam<Way>> {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (GetParam().missing_here != nullptr) {
            // The fixture says so too, with a status of its own, so that the
            // skip cannot hide a way that failed.
            LaunchOptions options;
            options.args = {GetParam().name};
            const RunResult run = run_program(fixture_path("makes_a_process"), Stdout::pipe, options);
            ASSERT_THAT(run.problem, IsEmpty());
            ASSERT_EQ(exit_code(run), no_such_call) << "the fixture makes a process in a way the test takes as missing";
            GTEST_SKIP() << GetParam().missing_here;
        }
        if (const auto why = json_parser_missing(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    static JsonReport traced(const std::vector<std::string>& options, RunResult& run)
    {
        const TempDir dir;
        std::vector<std::string> args{"--format=json", "-o", dir / "run.json"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {fixture_path("makes_a_process"), GetParam().name});
        run = run_tracer(args);
        EXPECT_THAT(run.problem, IsEmpty()) << "processes of the run were left";
        std::string why;
        auto report = read_json_report(dir / "run.json", why);
        EXPECT_TRUE(report) << why << "\nfanout-trace said: " << run.err;
        return report.value_or(JsonReport{});
    }
};

TEST_P(WayToMakeAProcess, MakesAChildOfTheFirstProcessInPassZero)
{
    RunResult run;
    const JsonReport report = traced({}, run);
    if (exit_code(run) == no_clone3 && std::string{GetParam().name} == "clone3") {
        GTEST_SKIP() << "the kernel has no clone3";
    }
    ASSERT_EQ(exit_code(run), 0) << "the fixture's way failed, or its child did; fanout-trace said: " << run.err;
    ASSERT_TRUE(report.processes.contains(report.first)) << run.err;
    const auto& first = report.processes.at(report.first);
    ASSERT_THAT(first.children, SizeIs(1)) << "the child is missing";
    const auto& child = report.processes.at(first.children[0]);
    EXPECT_EQ(child.parent, report.first);
    EXPECT_EQ(child.pass, 0);
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_THAT(first.failed_forks, IsEmpty());
    EXPECT_EQ(report.processes.size(), 2U);
}

TEST_P(WayToMakeAProcess, FailsUnderFailAllWithTheErrnoAsked)
{
    RunResult run;
    const JsonReport report = traced({"--fail=all", "--errno=ENOMEM"}, run);
    // The fixture ends with the errno that its way got.
    EXPECT_EQ(exit_code(run), 12) << "not ENOMEM; fanout-trace said: " << run.err;
    ASSERT_TRUE(report.processes.contains(report.first)) << run.err;
    EXPECT_EQ(report.processes.size(), 1U);
    EXPECT_EQ(report.processes.at(report.first).failed_forks,
              (std::vector<std::pair<int, std::string>>{{0, "ENOMEM"}}));
}

INSTANTIATE_TEST_SUITE_P(Ways, WayToMakeAProcess,
                         testing::Values(Way{"fork", nullptr}, Way{"vfork", nullptr}, Way{"posix_spawn", nullptr},
                                         Way{"clone", nullptr}, Way{"clone3", nullptr}, Way{"fork_call", no_fork_call},
                                         Way{"vfork_call", no_vfork_call}),
                         [](const auto& test) { return std::string{test.param.name}; });

// Where the machine's own interface lacks calls that its 32-bit one has
// (arm64), the tracer knows those by numbers of its own: a call that a
// program makes with one of them is none of those calls, and the kernel
// refuses it as any call it does not know.
class CallNumberedAsTheTracersOwn : public TracedTest<> {};

TEST_F(CallNumberedAsTheTracersOwn, IsRefusedByTheKernelAndNotTakenForAFork)
{
    const auto& older = fanout_trace::arch::older_calls();
    if (!older.stand_ins) {
        GTEST_SKIP() << "this machine's fork calls are numbers of its own interface";
    }
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    for (const int nr : older.fork) {
        const TempDir dir;
        const RunResult run = run_tracer({"--fail=all", "--format=json", "-o", dir / "run.json",
                                          fixture_path("makes_a_process"), "call", std::to_string(nr)});
        ASSERT_THAT(run.problem, IsEmpty());
        EXPECT_EQ(exit_code(run), ENOSYS) << "call " << nr << " was failed as a fork; fanout-trace said: " << run.err;
        std::string why;
        const auto report = read_json_report(dir / "run.json", why);
        ASSERT_TRUE(report) << why;
        ASSERT_EQ(report->processes.size(), 1U);
        EXPECT_THAT(report->processes.at(report->first).failed_forks, IsEmpty()) << "call " << nr;
    }
}

// A thread is not a process: pthread_create (clone3, or clone with
// CLONE_THREAD) makes none, and --fail=all does not fail it.
class ThreadOfTheProgram : public TracedTest<testing::TestWithParam<const char*>> {};

TEST_P(ThreadOfTheProgram, IsNoProcessAndIsNotFailed)
{
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    std::vector<std::string> args{"--format=json", "-o", dir / "run.json"};
    if (!std::string{GetParam()}.empty()) {
        args.emplace_back(GetParam());
    }
    args.insert(args.end(), {fixture_path("makes_a_process"), "thread"});
    const RunResult run = run_tracer(args);
    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), 0) << "pthread_create or pthread_join failed; fanout-trace said: " << run.err;
    std::string why;
    const auto report = read_json_report(dir / "run.json", why);
    ASSERT_TRUE(report) << why;
    ASSERT_EQ(report->processes.size(), 1U);
    EXPECT_THAT(report->processes.at(report->first).failed_forks, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Options, ThreadOfTheProgram, testing::Values("", "--fail=all"), [](const auto& test) {
    return std::string{test.param}.empty() ? std::string{"plain"} : std::string{"fail_all"};
});

} // namespace
} // namespace fanout_test
