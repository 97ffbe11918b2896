// SPDX-License-Identifier: MIT
// With --expect, fanout-trace's exit status is the verdict: 0 where the run
// met every expectation, 1 where it did not, in place of the program's own
// status; a run that fanout-trace itself had to end keeps its status, 124
// or 125, and is not judged. The verdict follows the report, and is said
// on standard error too where the report goes to a file.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_contents.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "trace_status.hpp"
#include "traced_json_test.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;

struct Verdicted {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* said; // in the verdict on standard error
};

class ExpectOption : public TracedTest<testing::TestWithParam<Verdicted>> {};

TEST_P(ExpectOption, ExitsWithTheVerdictOrTheTracersOwnStatus)
{
    const Verdicted& verdicted = GetParam();
    const TempDir dir;
    std::vector<std::string> args{"-o", dir / "report"};
    args.insert(args.end(), verdicted.args.begin(), verdicted.args.end());

    const RunResult run = run_tracer(args);

    ASSERT_TRUE(run.problem.empty()) << run.problem;
    EXPECT_EQ(exit_code(run), verdicted.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(verdicted.said));
    // The report holds the verdict too, after the tree.
    EXPECT_THAT(file_contents(dir / "report"), HasSubstr(std::string{"\n\nverdict: "}));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ExpectOption,
    testing::Values(Verdicted{"fanout_met",
                              {"--hold=parents", "--expect=binomial:4", "--expect=processes=16", "--expect=exit=0",
                               "--expect=no-orphans", "--expect=lines=17", "--expect=start-once"},
                              0,
                              "verdict: 6 of 6 expectations met\n"},
                    Verdicted{
                        "fanout_not_a_chain",
                        {"--expect=chain:16", "--expect=processes=16"},
                        1,
                        "  not met  chain:16: the run made another tree: 16 processes; the first difference: the first "
                        "process, "},
                    Verdicted{"the_lines_of_a_buffer_copied_by_fork",
                              {"--expect=start-once", "--expect=lines=17", FANOUT_WITHOUT_THE_FLUSH},
                              1,
                              "  not met  start-once: the first process wrote no whole line before its first fork"},
                    // The program's own status gives way to the verdict.
                    Verdicted{"a_status_of_its_own_met",
                              {"--expect=processes=1", "/bin/sh", "-c", "exit 7"},
                              0,
                              "  met      processes=1: 1 process\n"},
                    Verdicted{"a_status_of_its_own_not_met",
                              {"--expect=exit=0", "/bin/sh", "-c", "exit 7"},
                              1,
                              "  not met  exit=0: 1 of 1 process did not exit with status 0: "},
                    // A crash is the program's: judged, not fanout-trace's failure.
                    Verdicted{"a_crash",
                              {"--expect=exit=0", "--expect=processes=1", "/bin/sh", "-c", "kill -SEGV $$"},
                              1,
                              " SIGSEGV\n  met      processes=1"},
                    Verdicted{"too_many_processes",
                              {"--max-processes=8", "--expect=binomial:4", fixture_path("fork_bomb")},
                              own_failure,
                              "  not met  binomial:4: not judged: the run did not end by itself ("},
                    Verdicted{"out_of_time",
                              {"--time-limit=0.5s", "--expect=processes=2", fixture_path("hang")},
                              124,
                              "  not met  processes=2: not judged: the run did not end by itself ("}),
    [](const testing::TestParamInfo<Verdicted>& param_info) { return std::string{param_info.param.name}; });

TEST(ExpectOptionRefusal, NamesTheCauseAndTheFormsAndRunsNothing)
{
    const RunResult run = run_tracer({"--expect=binomial:4", "--expect=tree:(()", "/bin/sh", "-c", "echo ran"});
    EXPECT_EQ(exit_code(run), own_failure);
    EXPECT_THAT(run.err, HasSubstr("fanout-trace: --expect: 'tree:(()': 1 '(' is not closed; add the ')' that "
                                   "closes it; give one of binomial:N, chain:N"));
    EXPECT_EQ(run.out, "");
}

// What a terminal would act on: control bytes (an escape sequence that
// sets the title, a bell, a carriage return that hides what came before),
// a C1 control, and bytes that are no UTF-8.
struct HostileBytes {
    const char* name;
    std::string expectation;
    const char* shown; // as the refusal quotes it
};

class ExpectOptionWithHostileBytes : public testing::TestWithParam<HostileBytes> {};

TEST_P(ExpectOptionWithHostileBytes, IsRefusedWithEachByteEscapedAndNoneRaw)
{
    const RunResult run = run_tracer({"--expect=" + GetParam().expectation, "/bin/sh", "-c", "echo ran"});
    EXPECT_EQ(exit_code(run), own_failure);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(GetParam().shown));
    for (const char c : run.err) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << "raw byte " << int{byte} << " in " << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, ExpectOptionWithHostileBytes,
                         testing::Values(HostileBytes{"title_escape", "\x1b]0;owned\x07=3", "\\x1b]0;owned\\x07=3"},
                                         HostileBytes{"in_a_count", "lines=\x1b[2J\xff", "lines=\\x1b[2J\\xff"},
                                         HostileBytes{"in_a_tree", "tree:(\r)", "tree:(\\r)"},
                                         HostileBytes{"c1_control",
                                                      "processes=\xc2\x9b"
                                                      "31m",
                                                      "processes=\\xc2\\x9b31m"},
                                         HostileBytes{"cut_utf8", "chain:\xe2\x94", "chain:\\xe2\\x94"}),
                         [](const testing::TestParamInfo<HostileBytes>& bytes) {
                             return std::string{bytes.param.name};
                         });

TEST(ExpectOptionNotFound, KeepsTheStatusOfAProgramThatIsNotThere)
{
    const RunResult run = run_tracer({"--expect=processes=1", "no-such-program-of-the-tests"});
    EXPECT_EQ(exit_code(run), not_found);
}

class ExpectOptionJson : public TracedJsonTest {};

TEST_F(ExpectOptionJson, HoldsTheExpectationsOfTheRun)
{
    const RunResult run = run_tracer({"--format=json", "-o", json_path(), "--hold=parents", "--expect=tree:((())())",
                                      "--expect=fan:16", FANOUT_CHILDREN_LEAVE});
    EXPECT_EQ(exit_code(run), 1) << run.err;
    std::string why;
    const auto report = read_json_report(json_path(), why);
    ASSERT_TRUE(report) << why;
    ASSERT_EQ(report->expectations.size(), 2U);
    EXPECT_EQ(report->expectations[0].asked, "tree:((())())");
    EXPECT_FALSE(report->expectations[0].met);
    EXPECT_EQ(report->expectations[0].actual_tree, "(()()()())");
    EXPECT_EQ(report->expectations[0].detail,
              "the run made another tree: 5 processes, 4 expected; the first difference: the first process, " +
                  std::to_string(report->first) + ", has 4 children, 2 expected");
    EXPECT_EQ(report->expectations[1].asked, "fan:16");
    EXPECT_FALSE(report->expectations[1].met);
    // The verdict is said on standard error, the JSON being in its file.
    EXPECT_THAT(run.err, HasSubstr("verdict: 0 of 2 expectations met\n"));
}

} // namespace
} // namespace fanout_test
