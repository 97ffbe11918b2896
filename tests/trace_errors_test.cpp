// SPDX-License-Identifier: MIT
// How fanout-trace fails: a bad command line is a usage error, a program it
// cannot run or trace and a report it cannot write are errors, and a fork
// bomb is stopped; each says why, and none leaves a process behind.
#include <cstddef>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "program_run.hpp"
#include "report_lines.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

int exit_code(const RunResult& run)
{
    const int status = wait_status_of(run, run.first);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct BadCommand {
    const char* name;
    std::vector<std::string> args;
    const char* named; // what the message must name
};

class BadCommandLine : public testing::TestWithParam<BadCommand> {};

TEST_P(BadCommandLine, IsAUsageErrorThatNamesTheFaultAndRunsNothing)
{
    const RunResult run = run_tracer(GetParam().args);

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), 2);
    EXPECT_THAT(run.err, StartsWith("fanout-trace: "));
    EXPECT_THAT(run.err, HasSubstr(GetParam().named));
    EXPECT_THAT(run.err, HasSubstr("Try 'fanout-trace --help'"));
    EXPECT_EQ(run.exits.size(), 1U) << "a process was started";
    EXPECT_THAT(run.out, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Faults, BadCommandLine,
                         testing::Values(BadCommand{"unknown_option", {"--nope"}, "'--nope'"},
                                         BadCommand{"unknown_short_option", {"-x"}, "'-x'"},
                                         BadCommand{"pass_out_of_range", {"--fail=pass=9"}, "pass 9"},
                                         BadCommand{"first_pass_out_of_range", {"--fail=pass=8"}, "pass 8"},
                                         BadCommand{"pass_not_a_number", {"--fail=pass=two"}, "'two'"},
                                         BadCommand{"unknown_fail_choice", {"--fail=some"}, "'some'"},
                                         BadCommand{"unknown_errno", {"--errno=NOPE"}, "'NOPE'"},
                                         BadCommand{"no_processes", {"--max-processes=0"}, "--max-processes"},
                                         BadCommand{"not_a_count", {"--max-processes=many"}, "'many'"},
                                         BadCommand{"unknown_format", {"--format=svg"}, "'svg'"},
                                         BadCommand{"unknown_hold", {"--hold=children"}, "'children'"},
                                         BadCommand{
                                             "timeline_of_a_graph", {"--format=dot", "--timeline"}, "--timeline"},
                                         BadCommand{"output_without_file", {"-o"}, "'-o'"},
                                         BadCommand{"output_to_no_name", {"-o", ""}, "the name of a file"},
                                         BadCommand{"value_for_a_flag", {"--pause=now"}, "'--pause' takes no value"}),
                         [](const auto& test) { return std::string{test.param.name}; });

TEST(HelpAndVersion, AreShownOnStandardOutputWithStatusZero)
{
    for (const char* option : {"--help", "-h"}) {
        const RunResult run = run_tracer({option});
        EXPECT_EQ(exit_code(run), 0) << option;
        EXPECT_THAT(run.out, StartsWith("Usage: fanout-trace [OPTION]... [--] [PROGRAM [ARGUMENT]...]\n")) << option;
        EXPECT_THAT(run.err, IsEmpty());
    }
    for (const char* option : {"--version", "-V"}) {
        const RunResult run = run_tracer({option});
        EXPECT_EQ(exit_code(run), 0) << option;
        EXPECT_EQ(run.out, "fanout-trace (fanout) " FANOUT_VERSION "\n") << option;
    }
}

struct Unrunnable {
    const char* name;
    std::string program;
    const char* named;
};

class UnrunnableProgram : public TracedTest<testing::TestWithParam<Unrunnable>> {};

TEST_P(UnrunnableProgram, EndsWithStatusOneAndTheReason)
{
    const RunResult run = run_tracer({GetParam().program});

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), 1);
    EXPECT_THAT(run.err, HasSubstr(GetParam().named));
    EXPECT_EQ(run.exits.size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Programs, UnrunnableProgram,
                         testing::Values(Unrunnable{"missing", "./no-such-program", "No such file or directory"},
                                         Unrunnable{"not_in_path", "no-such-program", "in PATH"},
                                         Unrunnable{"not_executable", FANOUT_TRACE_MANUAL_PAGE, "Permission denied"}),
                         [](const auto& test) { return std::string{test.param.name}; });

TEST(RefusedPtrace, EndsWithStatusOneNamesTheSeccompFilterAndLeavesNothing)
{
    // As a container runtime does: ptrace fails with EPERM, all else runs.
    static sock_filter refuse_ptrace[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    static const sock_fprog program{static_cast<unsigned short>(std::size(refuse_ptrace)), refuse_ptrace};
    LaunchOptions options;
    options.env = {no_leak_check};
    options.before_exec = [] {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            return errno;
        }
        return 0;
    };

    const RunResult run = run_program(fanout_trace_path(), Stdout::pipe, options);

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), 1);
    EXPECT_THAT(run.err, HasSubstr("ptrace: Operation not permitted"));
    EXPECT_THAT(run.err, HasSubstr("seccomp filter"));
    EXPECT_EQ(run.exits.size(), 1U) << "the program was left to the test to reap";
    EXPECT_THAT(run.out, IsEmpty()) << "the program ran untraced";
}

struct Unwritable {
    const char* name;
    std::vector<std::string> args;
    bool close_stderr;
    const char* named; // in the message, where one can be seen
};

class UnwritableReport : public TracedTest<testing::TestWithParam<Unwritable>> {};

TEST_P(UnwritableReport, EndsWithStatusOneAfterTheWholeRun)
{
    LaunchOptions options;
    options.args = GetParam().args;
    options.env = {no_leak_check};
    if (GetParam().close_stderr) {
        options.before_exec = [] { return ::close(2) == 0 ? 0 : errno; };
    }

    const RunResult run = run_program(fanout_trace_path(), Stdout::pipe, options);

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), 1);
    EXPECT_THAT(run.err, HasSubstr(GetParam().named));
    // The program ran to its end all the same.
    EXPECT_EQ(parse_report(run.out).lines.size(), 17U) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Streams, UnwritableReport,
                         testing::Values(Unwritable{"full_file", {"-o", "/dev/full"}, false, "No space left on device"},
                                         Unwritable{"closed_standard_error", {}, true, ""}),
                         [](const auto& test) { return std::string{test.param.name}; });

class ForkBomb : public TracedTest<> {};

TEST_F(ForkBomb, IsEndedAtTheProcessLimitWithAReportAndNothingLeft)
{
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    const RunResult run =
        run_tracer({"--max-processes=64", "--format=json", "-o", dir / "run.json", fixture_path("fork_bomb")});

    ASSERT_THAT(run.problem, IsEmpty()) << "processes of the run were left";
    EXPECT_EQ(exit_code(run), 1);
    EXPECT_THAT(run.err, HasSubstr("more than 64 processes"));
    EXPECT_THAT(run.err, HasSubstr("--max-processes"));
    std::string why;
    const auto report = read_json_report(dir / "run.json", why);
    ASSERT_TRUE(report) << why;
    EXPECT_FALSE(report->complete);
    EXPECT_LE(report->processes.size(), 64U);
    EXPECT_GE(report->processes.size(), 32U);
    for (const auto& [pid, process] : report->processes) {
        EXPECT_EQ(process.signal, "SIGKILL") << "pid " << pid;
    }
}

} // namespace
} // namespace fanout_test
