// SPDX-License-Identifier: MIT
// How fanout-trace fails, with the statuses of env and timeout: a bad
// command line, a tracing that cannot be done, a report that cannot be
// written and a fork bomb that it stops are its own failures (125), a
// program that cannot be run is 126 and one that is not there 127; each says
// why and what to do, and none leaves a process behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_contents.hpp"
#include "program_run.hpp"
#include "report_lines.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "trace_status.hpp"
#include "traced_json_test.hpp"
#include "traced_test.hpp"
#include "tree_report.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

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
    EXPECT_EQ(exit_code(run), own_failure);
    EXPECT_THAT(run.err, StartsWith("fanout-trace: "));
    EXPECT_THAT(run.err, HasSubstr(GetParam().named));
    EXPECT_THAT(run.err, HasSubstr("Try 'fanout-trace --help'"));
    EXPECT_EQ(run.exits.size(), 1U) << "a process was started";
    EXPECT_THAT(run.out, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BadCommandLine,
    testing::Values(
        BadCommand{"unknown_option", {"--nope"}, "unknown option '--nope'"},
        BadCommand{"unknown_short_option", {"-x"}, "unknown option '-x'"},
        // getopt has not yet moved past the cluster when it refuses -x.
        BadCommand{"unknown_short_option_in_a_cluster_after_a_long_one", {"--pause", "-xV"}, "unknown option '-x'"},
        BadCommand{"ambiguous_h", {"--h"}, "'--h' is ambiguous: it could mean --hold or --help"},
        BadCommand{"ambiguous_f", {"--f=all"}, "'--f' is ambiguous: it could mean --format or --fail"},
        BadCommand{"pass_out_of_range",
                   {"--fail=pass=2000000"},
                   "pass 2000000 is out of range: --fail takes passes 0 to 999999"},
        BadCommand{"first_pass_out_of_range", {"--fail=pass=1000000"}, "pass 1000000 is out of range"},
        BadCommand{"pass_past_any_int", {"--fail=pass=99999999999"}, "pass 99999999999 is out of range"},
        BadCommand{"negative_pass", {"--fail=pass=-1"}, "pass -1 is out of range"},
        BadCommand{"pass_not_a_number", {"--fail=pass=two"}, "'two'"},
        BadCommand{"unknown_fail_choice", {"--fail=some"}, "'some'"},
        BadCommand{"unknown_errno",
                   {"--fail=all", "--errno=NOPE"},
                   "--errno: 'NOPE' is not an error that fork returns; choose EAGAIN, ENOMEM or ENOSYS"},
        // It would change nothing: no fork fails without --fail.
        BadCommand{"errno_without_fail", {"--errno=ENOMEM"}, "without --fail"},
        // Refused rather than merged: "first" and a list of passes do not add up.
        BadCommand{"fail_twice", {"--fail=pass=1", "--fail=pass=2"}, "--fail is given twice"},
        BadCommand{"no_processes", {"--max-processes=0"}, "--max-processes"},
        BadCommand{"not_a_count", {"--max-processes=many"}, "'many'"},
        BadCommand{"no_write_bytes", {"--max-write-bytes=0"}, "--max-write-bytes"},
        BadCommand{"negative_write_bytes", {"--max-write-bytes=-1"}, "'-1'"},
        BadCommand{"write_bytes_with_a_unit", {"--max-write-bytes=1k"}, "'1k'"},
        BadCommand{
            "unknown_format", {"--format=svg"}, "--format: 'svg' is not a format; choose tree, dot, json or html"},
        BadCommand{"unknown_hold", {"--hold=children"}, "'children' is not a choice; the one choice is --hold=parents"},
        BadCommand{"unknown_order",
                   {"--order=kernel"},
                   "--order: 'kernel' is not an order; choose parent-first, child-first or random"},
        BadCommand{"seed_without_an_order", {"--seed=7"}, "--order=random"},
        BadCommand{"seed_of_an_order_that_does_not_draw", {"--order=child-first", "--seed=7"}, "--order=random"},
        BadCommand{"seed_not_a_number", {"--order=random", "--seed=seven"}, "'seven'"},
        BadCommand{"negative_seed", {"--order=random", "--seed=-1"}, "'-1'"},
        BadCommand{"seed_past_64_bits", {"--order=random", "--seed=18446744073709551616"}, "'18446744073709551616'"},
        BadCommand{"order_with_pause", {"--order=parent-first", "--pause"}, "--pause"},
        BadCommand{"order_with_hold", {"--hold=parents", "--order=random"}, "--hold"},
        BadCommand{"timeline_of_a_graph", {"--format=dot", "--timeline"}, "--timeline"},
        BadCommand{"timeline_of_a_page", {"--format=html", "--timeline"}, "the page replays every event already"},
        BadCommand{"output_without_file", {"-o"}, "option '-o' needs a value"},
        BadCommand{"output_to_no_name", {"-o", ""}, "-o: the report needs the name of a file"},
        // The option is named as it was given.
        BadCommand{"long_output_to_no_name", {"--output="}, "--output: the report needs"},
        BadCommand{"long_output_apart_to_no_name", {"--output", ""}, "--output: the report needs"},
        BadCommand{"abbreviated_output_to_no_name", {"--out="}, "--out: the report needs"},
        BadCommand{"value_for_a_flag", {"--timeline=now"}, "'--timeline' takes no value"},
        BadCommand{"value_for_an_abbreviated_flag", {"--timel=now"}, "'--timeline' takes no value"},
        BadCommand{
            "pause_that_is_no_choice", {"--pause=now"}, "--pause: 'now' is not a choice; choose alive or zombies"},
        BadCommand{"pause_with_an_empty_choice", {"--pa="}, "--pause: '' is not a choice; choose alive or zombies"},
        BadCommand{"pause_with_hold", {"--pause", "--hold=parents"}, "--hold"},
        BadCommand{"hold_with_pause", {"--hold=parents", "--pause"}, "--hold"},
        BadCommand{"pause_with_step", {"--pause", "--step"}, "give one of them"},
        BadCommand{"value_for_step", {"--step=1"}, "'--step' takes no value"},
        BadCommand{"count_with_garbage", {"--max-processes=12x"}, "'12x'"},
        BadCommand{"count_with_a_unit", {"--max-processes=2k"}, "'2k'"},
        BadCommand{"count_after_a_space", {"--max-processes= 12"}, "' 12'"},
        BadCommand{"negative_count", {"--max-processes=-1"}, "'-1'"},
        BadCommand{"empty_count", {"--max-processes="}, "--max-processes"},
        BadCommand{"count_past_any_limit", {"--max-processes=99999999999999999999999"}, "'99999999999999999999999'"},
        BadCommand{
            "lines_that_is_no_choice", {"--lines=yes"}, "--lines: 'yes' is not a choice; choose auto, always or never"},
        BadCommand{"lines_never_with_a_call_expected", {"--lines=never", "--expect=reaped@12"}, "--lines=never"},
        BadCommand{"expectation_at_no_place", {"--expect=reaped@twelve"}, "after '@' comes the place of a call"}),
    [](const auto& test) { return std::string{test.param.name}; });

struct ChoiceOption {
    const char* name;
    std::string option;             // as in "--format=tree"
    std::vector<std::string> needs; // the options it goes with
};

// The choices that the refusal of a bad value names: "choose a, b or c", or
// "the one choice is --option=a".
std::vector<std::string> choices_named(const std::string& message)
{
    std::string list = message.substr(0, message.find('\n'));
    if (const auto at = list.find("choose "); at != std::string::npos) {
        list = list.substr(at + std::string{"choose "}.size());
    } else if (const auto one = list.find("the one choice is "); one != std::string::npos) {
        list = list.substr(list.find('=', one) + 1);
    } else {
        return {};
    }
    std::vector<std::string> names;
    for (std::size_t at = 0; at < list.size();) {
        const auto comma = list.find(", ", at);
        const auto either = list.find(" or ", at);
        const auto end = std::min(comma, either);
        names.push_back(list.substr(at, end - at));
        at = end == std::string::npos ? list.size() : end + (end == comma ? 2 : 4);
    }
    return names;
}

// What --help says of one option: from its line to the next option's.
std::string help_of(const std::string& help, const std::string& option)
{
    const auto at = help.find(option);
    if (at == std::string::npos) {
        return {};
    }
    const auto next = help.find("\n  -", at);
    return help.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

class ChoicesOfAnOption : public TracedTest<testing::TestWithParam<ChoiceOption>> {};

TEST_P(ChoicesOfAnOption, AreTheSameInItsRefusalItsHelpAndItsParser)
{
    const auto& tested = GetParam();
    std::vector<std::string> refused = tested.needs;
    refused.push_back(tested.option + "=no-such-choice");
    const std::vector<std::string> names = choices_named(run_tracer(refused).err);
    ASSERT_FALSE(names.empty()) << "the refusal names no choice";
    const std::string help = run_tracer({"--help"}).out;

    for (const std::string& name : names) {
        const std::string given = tested.option + "=" + name;
        const std::string said = help_of(help, given) + help_of(help, tested.option + "=");
        EXPECT_THAT(said, HasSubstr(name)) << "--help does not offer " << given;
        std::vector<std::string> args = tested.needs;
        args.insert(args.end(), {given, "-o", "/dev/null", "/bin/true"});
        const RunResult run = run_tracer(args);
        ASSERT_THAT(run.problem, IsEmpty());
        EXPECT_EQ(exit_code(run), 0) << given << ": " << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Options, ChoicesOfAnOption,
                         testing::Values(ChoiceOption{"format", "--format", {}}, ChoiceOption{"hold", "--hold", {}},
                                         ChoiceOption{"order", "--order", {}},
                                         // A pass that /bin/true never reaches.
                                         ChoiceOption{"errno", "--errno", {"--fail=pass=7"}}),
                         [](const auto& test) { return std::string{test.param.name}; });

// What a test makes for PROGRAM in a folder of its own.
enum class Fixture { none, directory, file };

struct Unrunnable {
    const char* name;
    std::string program; // FILE stands for the fixture's path
    Fixture fixture;
    const char* contents; // of a file
    mode_t mode;          // of a file
    int status;
    std::string named;  // FILE stands for the fixture's path
    std::string unsaid; // advice that would be wrong here, or empty
};

// `text` with each FILE in it replaced by `path`.
std::string with_path(std::string text, const std::string& path)
{
    for (auto at = text.find("FILE"); at != std::string::npos; at = text.find("FILE", at + path.size())) {
        text.replace(at, 4, path);
    }
    return text;
}

class UnrunnableProgram : public TracedTest<testing::TestWithParam<Unrunnable>> {
protected:
    // Makes the case's fixture at `path`.
    static void make(const Unrunnable& tested, const std::string& path)
    {
        if (tested.fixture == Fixture::directory) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        } else if (tested.fixture == Fixture::file) {
            std::ofstream{path} << tested.contents;
            ASSERT_EQ(::chmod(path.c_str(), tested.mode), 0);
        }
    }
};

TEST_P(UnrunnableProgram, EndsWithItsStatusAndSaysWhatToDo)
{
    const auto& tested = GetParam();
    const TempDir dir;
    const std::string path = dir / "program";
    ASSERT_NO_FATAL_FAILURE(make(tested, path));

    const RunResult run = run_tracer({with_path(tested.program, path)});

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), tested.status);
    EXPECT_THAT(run.err, HasSubstr(with_path(tested.named, path)));
    if (!tested.unsaid.empty()) {
        EXPECT_THAT(run.err, testing::Not(HasSubstr(tested.unsaid)));
    }
    EXPECT_EQ(run.exits.size(), 1U);
    EXPECT_THAT(run.out, IsEmpty());
}

// On standard error the tree report's one line would only say again what
// the message has said: the message stands alone there.
TEST_P(UnrunnableProgram, SaysWhyInOneLineOfStandardErrorWithNoTreeReportAfterIt)
{
    const auto& tested = GetParam();
    const TempDir dir;
    const std::string path = dir / "program";
    ASSERT_NO_FATAL_FAILURE(make(tested, path));

    const RunResult run = run_tracer({with_path(tested.program, path)});

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_THAT(run.err, StartsWith("fanout-trace: "));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_THAT(run.err, testing::Not(HasSubstr("no process was traced")));
}

TEST_P(UnrunnableProgram, StillWritesAReportThatGivesTheReasonAndNoProcess)
{
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto& tested = GetParam();
    const TempDir dir;
    const std::string path = dir / "program";
    ASSERT_NO_FATAL_FAILURE(make(tested, path));
    const std::string program = with_path(tested.program, path);
    const std::string named = with_path(tested.named, path);

    const RunResult json = run_tracer({"--format=json", "-o", dir / "run.json", program});
    const RunResult tree = run_tracer({"-o", dir / "tree", program});

    ASSERT_THAT(json.problem, IsEmpty());
    ASSERT_THAT(tree.problem, IsEmpty());
    EXPECT_EQ(exit_code(json), tested.status);
    std::string why;
    const auto report = read_json_report(dir / "run.json", why);
    ASSERT_TRUE(report) << why;
    EXPECT_FALSE(report->complete);
    EXPECT_THAT(report->problem, HasSubstr(named));
    EXPECT_THAT(report->processes, IsEmpty());
    EXPECT_EQ(report->first, -1) << "a first process that is not among the processes";
    // The tree report is the reason, in one line.
    const std::string text = file_contents(dir / "tree");
    EXPECT_THAT(text, StartsWith("no process was traced: "));
    EXPECT_THAT(text, HasSubstr(named));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, UnrunnableProgram,
    testing::Values(
        Unrunnable{"missing", "./no-such-program", Fixture::none, "", 0, not_found, "No such file or directory", ""},
        Unrunnable{"not_in_path", "no-such-program", Fixture::none, "", 0, not_found, "in PATH", ""},
        Unrunnable{"directory", "FILE", Fixture::directory, "", 0, cannot_run, "cannot run FILE: it is a directory",
                   ""},
        Unrunnable{"not_executable", "FILE", Fixture::file, "#!/bin/sh\necho not run\n", 0644, cannot_run,
                   "it is not executable; make it so with `chmod +x FILE`", ""},
        // The start of an ELF file: a program that lacks only the bit.
        Unrunnable{"program_not_executable", "FILE", Fixture::file,
                   "\x7f"
                   "ELF\x02\x01\x01",
                   0644, cannot_run, "it is not executable; make it so with `chmod +x FILE`", ""},
        // As /etc/passwd: the execute bit would not make it a program.
        Unrunnable{"text_file", "FILE", Fixture::file, "root:x:0:0:root:/root:/bin/sh\n", 0644, cannot_run,
                   "cannot run FILE: it is not a program: neither an executable nor a script that starts with #!",
                   "chmod"},
        Unrunnable{"empty_file", "FILE", Fixture::file, "", 0644, cannot_run, "cannot run FILE: it is not a program",
                   "chmod"},
        // The kernel refuses it (ENOEXEC), though a shell would run it.
        Unrunnable{"script_without_interpreter_line", "FILE", Fixture::file, "echo not run\n", 0755, cannot_run,
                   "cannot run FILE: it is not a program: neither an executable nor a script that starts with #! "
                   "(Exec format error); if it is a shell script, run it with `sh FILE`",
                   "chmod"},
        Unrunnable{"missing_interpreter", "FILE", Fixture::file, "#!/no/such/interpreter\necho not run\n", 0755,
                   not_found, "its #! line names /no/such/interpreter, which does not exist", ""}),
    [](const auto& test) { return std::string{test.param.name}; });

// The options that hold the run at the terminal.
class WithoutATerminal : public testing::TestWithParam<std::string> {};

TEST_P(WithoutATerminal, IsRefusedWithStatus125AndRunsNothing)
{
    LaunchOptions options;
    options.args = {GetParam()};
    options.env = {no_leak_check};
    options.new_session = true; // and so no controlling terminal

    const RunResult run = run_program(fanout_trace_path(), Stdout::pipe, options);

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), own_failure);
    EXPECT_THAT(run.err, HasSubstr("there is none to open"));
    EXPECT_THAT(run.err, HasSubstr("run it at a terminal, or leave out " + GetParam()));
    EXPECT_EQ(run.exits.size(), 1U);
    EXPECT_THAT(run.out, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Options, WithoutATerminal, testing::Values("--pause", "--step"),
                         [](const auto& test) { return test.param.substr(2); });

TEST(RefusedPtrace, EndsWithStatus125NamesTheSeccompFilterAndLeavesNothing)
{
    // As a container runtime does: ptrace fails with EPERM, all else runs.
#if defined(__x86_64__)
    constexpr std::uint32_t this_machine = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t this_machine = AUDIT_ARCH_AARCH64;
#endif
    static sock_filter refuse_ptrace[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_machine, 0, 3),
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
    EXPECT_EQ(exit_code(run), own_failure);
    EXPECT_THAT(run.err, HasSubstr("ptrace: Operation not permitted"));
    EXPECT_THAT(run.err, HasSubstr("seccomp filter"));
    EXPECT_EQ(run.exits.size(), 1U) << "the program was left to the test to reap";
    EXPECT_THAT(run.out, IsEmpty()) << "the program ran untraced";
}

class TracerUnderATracer : public TracedTest<> {};

// A tracer that follows forks takes the inner fanout-trace's child before
// the inner one can; the inner one says who holds it.
TEST_F(TracerUnderATracer, SaysThatItIsAlreadyTracedAndByWhomAndEndsWithStatus125)
{
    const TempDir dir;
    const RunResult run = run_tracer({"-o", dir / "outer", fanout_trace_path(), "-o", dir / "inner"});

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_THAT(run.err, HasSubstr("fanout-trace is already traced, by process " + std::to_string(run.first) +
                                   " (fanout-trace)"));
    EXPECT_THAT(run.err, testing::Not(HasSubstr("seccomp")));
    EXPECT_EQ(exit_code(run), own_failure) << "the outer one passes the inner one's status on";
    const TreeReport outer = parse_tree_report(file_contents(dir / "outer"));
    ASSERT_TRUE(outer.nodes.contains(outer.root)) << file_contents(dir / "outer");
    EXPECT_THAT(outer.nodes.at(outer.root).text, HasSubstr("exit 125"));
}

struct ReportPlace {
    const char* name;
    std::vector<std::string> args;
    bool close_stderr;
    int status;
    bool program_runs;
    const char* named; // in the message, where one can be seen
};

class ReportThatCannotBeWritten : public TracedTest<testing::TestWithParam<ReportPlace>> {};

// Where that can be known before the run, the program is not run at all;
// where it is found only when the report is written, the program has run
// to its end.
TEST_P(ReportThatCannotBeWritten, EndsWithStatus125AndTheProgramRunsOnlyWhereThatIsFoundAtTheEnd)
{
    const auto& place = GetParam();
    LaunchOptions options;
    options.args = place.args;
    options.env = {no_leak_check};
    if (place.close_stderr) {
        options.before_exec = [] { return ::close(2) == 0 ? 0 : errno; };
    }

    const RunResult run = run_program(fanout_trace_path(), Stdout::pipe, options);

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), place.status);
    EXPECT_THAT(run.err, HasSubstr(place.named));
    if (place.program_runs) {
        EXPECT_EQ(parse_report(run.out).lines.size(), 17U) << run.out;
    } else {
        EXPECT_THAT(run.out, IsEmpty());
        EXPECT_EQ(run.exits.size(), 1U) << "a process was started";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, ReportThatCannotBeWritten,
    testing::Values(ReportPlace{"full_file", {"-o", "/dev/full"}, false, own_failure, true, "No space left on device"},
                    ReportPlace{"file_in_no_folder",
                                {"-o", "/no/such/folder/tree"},
                                false,
                                own_failure,
                                false,
                                "cannot write the report to /no/such/folder/tree: No such file or directory"},
                    // Nothing can say why, so the status alone does.
                    ReportPlace{"closed_standard_error", {}, true, own_failure, false, ""},
                    // The report has a place of its own, and the program may run.
                    ReportPlace{"closed_standard_error_and_a_file", {"-o", "/dev/null"}, true, 0, true, ""}),
    [](const auto& test) { return std::string{test.param.name}; });

class ReportReaderGone : public TracedTest<testing::TestWithParam<const char*>> {};

TEST_P(ReportReaderGone, EndsFanoutTraceWithItsOwnFailureStatusNotBySigpipe)
{
    // The report's way is standard error: a pipe whose reader has gone.
    Pipe report = make_pipe();
    report.read.reset();
    UniqueFd nothing{::open("/dev/null", O_RDWR | O_CLOEXEC)};
    ASSERT_TRUE(nothing);
    LaunchOptions options;
    options.args = {std::string{"--format="} + GetParam(), "/bin/true"};
    options.env = {no_leak_check};
    const pid_t tracer =
        launch(fanout_trace_path(), StandardStreams{nothing.get(), nothing.get(), report.write.get()}, options);
    GroupGuard guard{tracer};
    report.write.reset();
    std::vector<ProcessExit> exits;
    ASSERT_TRUE(reap_group(tracer, Deadline::in(run_bound), exits));
    guard.release();

    const int status = wait_status_of(exits, tracer);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << (WIFSIGNALED(status) ? ", a signal" : "");
    EXPECT_EQ(WEXITSTATUS(status), own_failure);
}

INSTANTIATE_TEST_SUITE_P(Formats, ReportReaderGone, testing::Values("tree", "dot", "json"));

using ForkBomb = TracedJsonTest;

TEST_F(ForkBomb, IsEndedAtTheProcessLimitWithAReportAndNothingLeft)
{
    RunResult run;
    // A run whose processes were left has a problem, which fails the test.
    const JsonReport report = traced_json({"--max-processes=64", fixture_path("fork_bomb")}, run);

    EXPECT_EQ(exit_code(run), own_failure);
    EXPECT_THAT(run.err, HasSubstr("more than 64 processes"));
    EXPECT_THAT(run.err, HasSubstr("--max-processes"));
    EXPECT_FALSE(report.complete);
    // What the limit counted when it ended the run: the live processes and
    // the forks under way, 64 together, as the message says too.
    ASSERT_TRUE(report.live_at_limit && report.forks_under_way_at_limit);
    EXPECT_EQ(*report.live_at_limit + *report.forks_under_way_at_limit, 64U);
    EXPECT_THAT(run.err, HasSubstr(std::to_string(*report.live_at_limit) + " processes alive and " +
                                   std::to_string(*report.forks_under_way_at_limit)));
    EXPECT_THAT(report.problem, HasSubstr("under way"));
    EXPECT_LE(report.processes.size(), 64U);
    EXPECT_GE(report.processes.size(), 32U);
    for (const auto& [pid, process] : report.processes) {
        EXPECT_EQ(process.signal, "SIGKILL") << "pid " << pid;
    }
}

} // namespace
} // namespace fanout_test
