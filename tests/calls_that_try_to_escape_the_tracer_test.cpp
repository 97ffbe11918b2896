// SPDX-License-Identifier: MIT
// Calls that would take a program out of fanout-trace's sight: a clone that
// asks not to be traced, and the calls of the i386 interface (int $0x80)
// from a 64-bit program. Each is followed, limited and failed as any other.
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

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

constexpr int no_clone3 = 77; // the untraced_clone fixture's status where the kernel lacks clone3

// Joins the text of the writes in the order the report holds them, whatever descriptor each went
// to, so a message that came out in several calls still compares equal to the whole.
std::string joined_writes(const ReportedProcess& process)
{
    std::string text;
    for (const auto& write : process.writes) {
        text += write.text;
    }
    return text;
}

// The JSON report of a run whose problems were none, or a failure.
JsonReport report_of(const RunResult& run, const std::string& path)
{
    std::string why;
    auto report = read_json_report(path, why);
    if (!report) {
        // The function returns a value, so a fatal ASSERT cannot be used here. The failure is
        // recorded without stopping the test, and the caller goes on with an empty report; it must
        // check that a process is there before it looks it up.
        ADD_FAILURE() << why << "\nfanout-trace said: " << run.err;
        return {};
    }
    return *report;
}

// The parameter names the call by which the fixture makes its child. It is handed to the fixture
// as its argument and also ends the name of the test.
class UntracedClone : public TracedTest<testing::TestWithParam<const char*>> {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so control still comes here.
        // IsSkipped() keeps a second reason from being added to the first.
        if (const auto why = json_parser_missing(); !IsSkipped() && !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

TEST_P(UntracedClone, MakesAChildThatIsTracedWithItsWriteAndItsFork)
{
    const TempDir dir;
    const RunResult run =
        run_tracer({"--format=json", "-o", dir / "run.json", fixture_path("untraced_clone"), GetParam()});

    ASSERT_THAT(run.problem, IsEmpty()) << "processes of the run were left";
    // The run's exit code is compared with the fixture's own status, so this has to come before
    // the check for 0: a kernel without clone3 is a skip, not a failure.
    if (exit_code(run) == no_clone3) {
        GTEST_SKIP() << "the kernel has no clone3";
    }
    EXPECT_EQ(exit_code(run), 0) << "the child's write or fork failed with errno " << exit_code(run);
    const JsonReport report = report_of(run, dir / "run.json");
    // An empty or partial report would make at() throw; the assertion ends the test here with what
    // the tracer printed instead.
    ASSERT_TRUE(report.processes.contains(report.first)) << run.err;
    const auto& first = report.processes.at(report.first);
    ASSERT_THAT(first.children, SizeIs(1)) << "the untraced child is missing";
    const auto& child = report.processes.at(first.children[0]);
    EXPECT_EQ(joined_writes(child), "untraced child\n");
    EXPECT_THAT(child.children, SizeIs(1)) << "the child's fork is missing";
    EXPECT_THAT(child.failed_forks, IsEmpty());
    EXPECT_EQ(child.exit_code, 0);
    // The first process, the child it cloned and the one that child forked: 1 + 1 + 1 = 3. One
    // more or one fewer means a process was invented or lost.
    EXPECT_EQ(report.processes.size(), 3U);
}

TEST_P(UntracedClone, MakesAChildThatIsKilledWithTheRunWhenTheRunIsStopped)
{
    const TempDir dir;
    // The child's own fork would be the third process: the run is stopped
    // there, with the child alive.
    const RunResult run = run_tracer({"--max-processes=2", "--format=json", "-o", dir / "run.json",
                                      fixture_path("untraced_clone"), GetParam(), "stay"});

    ASSERT_THAT(run.problem, IsEmpty()) << "processes of the run were left";
    if (exit_code(run) == no_clone3) {
        GTEST_SKIP() << "the kernel has no clone3";
    }
    // The status is the tracer's own, not one passed on from the program, since the tracer ended
    // the run.
    EXPECT_EQ(exit_code(run), own_failure);
    EXPECT_THAT(run.err, HasSubstr("more than 2 processes"));
    const JsonReport report = report_of(run, dir / "run.json");
    ASSERT_EQ(report.processes.size(), 2U) << run.err;
    // The first process must have been killed too, not only the child that asked to go untraced.
    for (const auto& [pid, process] : report.processes) {
        EXPECT_EQ(process.signal, "SIGKILL") << "pid " << pid;
    }
    const auto& first = report.processes.at(report.first);
    ASSERT_THAT(first.children, SizeIs(1));
    // The child wrote before the fork that stopped the run, so its text must be in the report even
    // though it was killed.
    EXPECT_EQ(joined_writes(report.processes.at(first.children[0])), "untraced child\n");
}

INSTANTIATE_TEST_SUITE_P(Calls, UntracedClone, testing::Values("clone", "clone3"),
                         [](const testing::TestParamInfo<const char*>& call) { return std::string{call.param}; });

// Where the kernel has no IA32 emulation, an i386 call returns ENOSYS and
// there is nothing to follow.
std::string i386_calls_refused()
{
    // The probe runs the fixture by itself, not under the tracer, so a refusal seen here comes
    // from the machine. An empty result means that i386 calls work; any other text is the reason
    // to skip.
    LaunchOptions options;
    options.args = {"probe"};
    const RunResult probe = run_program(fixture_path("int80"), Stdout::pipe, options);
    if (!probe.problem.empty()) {
        return "the probe of i386 calls did not end: " + probe.problem;
    }
    const int status = wait_status_of(probe, probe.first);
    if (WIFSIGNALED(status)) {
        // sigabbrev_np gives the name without its prefix, SEGV for SIGSEGV, hence the SIG that
        // ends the literal.
        return std::string{"an i386 call killed the probe with SIG"} + ::sigabbrev_np(WTERMSIG(status)) +
               ": the kernel has no IA32 emulation";
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return probe.out.empty() ? "the kernel does not answer i386 calls" : probe.out;
    }
    return {};
}

// Base lets the same checks serve tests with a parameter and plain ones. As it is a dependent
// base, its members are reached through this-> or a qualified name.
template <typename Base = testing::Test>
class I386Test : public TracedTest<Base> {
protected:
    void SetUp() override
    {
        TracedTest<Base>::SetUp();
        if (this->IsSkipped()) {
            return;
        }
#if !defined(__x86_64__)
        GTEST_SKIP() << "the i386 interface (int $0x80) is x86-64's, and this machine has none";
#endif
        if (const auto why = i386_calls_refused(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (const auto why = json_parser_missing(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

// i386 fork and i386 clone, each a way to make a process.
class I386Fork : public I386Test<testing::TestWithParam<const char*>> {};

TEST_P(I386Fork, FailsUnderFailAllAndIsShownAsNotMade)
{
    const TempDir dir;
    const RunResult run = run_tracer({"--fail=all", "-o", dir / "run.txt", fixture_path("int80"), GetParam(), "2"});

    ASSERT_THAT(run.problem, IsEmpty()) << "processes of the run were left";
    // The fixture ends with 0 although its forks fail: a refused fork is a result it expects.
    EXPECT_EQ(exit_code(run), 0) << run.err;
    const std::string tree = file_contents(dir / "run.txt");
    EXPECT_THAT(tree, HasSubstr("not made: pass 0, EAGAIN")) << tree;
    EXPECT_THAT(tree, HasSubstr("not made: pass 1, EAGAIN")) << tree;
    EXPECT_THAT(tree, HasSubstr("1 process")) << tree;
}

TEST_P(I386Fork, IsStoppedByMaxProcesses)
{
    const TempDir dir;
    // 64 processes, all alive until the last has made its children.
    const RunResult run = run_tracer(
        {"--max-processes=8", "--format=json", "-o", dir / "run.json", fixture_path("int80"), GetParam(), "6"});

    ASSERT_THAT(run.problem, IsEmpty()) << "processes of the run were left";
    EXPECT_EQ(exit_code(run), own_failure);
    EXPECT_THAT(run.err, HasSubstr("more than 8 processes"));
    const JsonReport report = report_of(run, dir / "run.json");
    EXPECT_FALSE(report.complete);
    // The limit is an upper bound: the count of processes recorded when the run is stopped may be
    // lower, but never above 8.
    EXPECT_LE(report.processes.size(), 8U);
    for (const auto& [pid, process] : report.processes) {
        EXPECT_EQ(process.signal, "SIGKILL") << "pid " << pid;
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, I386Fork, testing::Values("fork", "clone"),
                         [](const testing::TestParamInfo<const char*>& call) { return std::string{call.param}; });

class I386Write : public I386Test<> {};

TEST_F(I386Write, AndWritevAppearInTheJsonReport)
{
    const TempDir dir;
    const RunResult run = run_tracer({"--format=json", "-o", dir / "run.json", fixture_path("int80"), "write"});

    ASSERT_THAT(run.problem, IsEmpty()) << "processes of the run were left";
    EXPECT_EQ(exit_code(run), 0) << run.err;
    EXPECT_EQ(run.out, "int 0x80 write\nint 0x80 writev\n");
    const JsonReport report = report_of(run, dir / "run.json");
    ASSERT_TRUE(report.processes.contains(report.first)) << run.err;
    const auto& writes = report.processes.at(report.first).writes;
    // Each call must give one entry, the writev included, and the indexing below relies on there
    // being two.
    ASSERT_THAT(writes, SizeIs(2));
    EXPECT_EQ(writes[0].fd, 1);
    EXPECT_EQ(writes[0].text, "int 0x80 write\n");
    EXPECT_EQ(writes[1].fd, 1);
    EXPECT_EQ(writes[1].text, "int 0x80 writev\n");
}

} // namespace
} // namespace fanout_test
