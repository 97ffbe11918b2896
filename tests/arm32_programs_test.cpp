// SPDX-License-Identifier: MIT
// 32-bit Arm programs on arm64, which the kernel runs through its 32-bit
// interface (AArch32) where it and the processor offer one: their calls
// have numbers of their own, and each is followed, limited and failed as
// an arm64 program's is.
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "arch.hpp"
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

// Why 32-bit Arm programs cannot be tried here, or empty.
std::string arm32_programs_missing()
{
#if !defined(__aarch64__)
    return "the 32-bit Arm interface is arm64's, and this machine has none";
#else
    if (!std::filesystem::exists(fixture_path("arm32_calls"))) {
        return "no 32-bit Arm compiler (arm-linux-gnueabihf-g++, in g++-arm-linux-gnueabihf) was found when the "
               "tests were configured, so the 32-bit fixture was not built";
    }
    LaunchOptions options;
    options.args = {"probe"};
    const RunResult probe = run_program(fixture_path("arm32_calls"), Stdout::pipe, options);
    if (!probe.problem.empty()) {
        return "the probe of 32-bit Arm programs did not end: " + probe.problem;
    }
    if (exit_code(probe) != 0) {
        return "this machine does not run 32-bit Arm programs: its processor or its kernel has no AArch32";
    }
    return {};
#endif
}

template <typename Base = testing::Test>
class Arm32Test : public TracedTest<Base> {
protected:
    void SetUp() override
    {
        TracedTest<Base>::SetUp();
        if (this->IsSkipped()) {
            return;
        }
        if (const auto why = arm32_programs_missing(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (const auto why = json_parser_missing(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    // The JSON report of a run whose problems were none, or a failure.
    static JsonReport report_of(const RunResult& run, const std::string& path)
    {
        std::string why;
        auto report = read_json_report(path, why);
        if (!report) {
            ADD_FAILURE() << why << "\nfanout-trace said: " << run.err;
            return {};
        }
        return *report;
    }
};

// The fork, clone and vfork calls, each a way to make a process.
class Arm32Fork : public Arm32Test<testing::TestWithParam<const char*>> {};

TEST_P(Arm32Fork, FailsUnderFailAllAndIsShownAsNotMade)
{
    const TempDir dir;
    const bool vfork = std::string{GetParam()} == "vfork";
    std::vector<std::string> args{"--fail=all", "-o", dir / "run.txt", fixture_path("arm32_calls"), GetParam()};
    if (!vfork) {
        args.emplace_back("2");
    }
    const RunResult run = run_tracer(args);

    ASSERT_THAT(run.problem, IsEmpty()) << "processes of the run were left";
    EXPECT_EQ(exit_code(run), 0) << run.err;
    const std::string tree = file_contents(dir / "run.txt");
    EXPECT_THAT(tree, HasSubstr("not made: pass 0, EAGAIN")) << tree;
    if (!vfork) {
        EXPECT_THAT(tree, HasSubstr("not made: pass 1, EAGAIN")) << tree;
    }
    EXPECT_THAT(tree, HasSubstr("1 process")) << tree;
}

// The program sees the failure too, with the errno asked for, as the
// result of its call.
TEST_P(Arm32Fork, FailsWithTheErrnoAskedAsItsResult)
{
    const TempDir dir;
    const RunResult run = run_tracer(
        {"--fail=all", "--errno=ENOMEM", "-o", dir / "run.txt", fixture_path("arm32_calls"), "once", GetParam()});

    ASSERT_THAT(run.problem, IsEmpty()) << "processes of the run were left";
    EXPECT_EQ(exit_code(run), 12) << "the fixture's call did not fail with ENOMEM; fanout-trace said: " << run.err;
    EXPECT_THAT(file_contents(dir / "run.txt"), HasSubstr("not made: pass 0, ENOMEM"));
}

TEST_P(Arm32Fork, MakesChildrenInTheirPasses)
{
    const TempDir dir;
    const bool vfork = std::string{GetParam()} == "vfork";
    std::vector<std::string> args{"--format=json", "-o", dir / "run.json", fixture_path("arm32_calls"), GetParam()};
    if (!vfork) {
        args.emplace_back("2");
    }
    const RunResult run = run_tracer(args);

    ASSERT_THAT(run.problem, IsEmpty()) << "processes of the run were left";
    EXPECT_EQ(exit_code(run), 0) << run.err;
    const JsonReport report = report_of(run, dir / "run.json");
    ASSERT_TRUE(report.processes.contains(report.first)) << run.err;
    // Two doublings: the first process's children in passes 0 and 1, and
    // the child of the first of them in pass 1; or vfork's one child.
    std::multiset<int> passes_made_in;
    for (const auto& [pid, process] : report.processes) {
        passes_made_in.insert(process.pass);
        EXPECT_EQ(process.exit_code, 0) << "pid " << pid;
        EXPECT_THAT(process.failed_forks, IsEmpty()) << "pid " << pid;
    }
    EXPECT_EQ(passes_made_in, vfork ? (std::multiset<int>{-1, 0}) : (std::multiset<int>{-1, 0, 1, 1}));
}

INSTANTIATE_TEST_SUITE_P(Calls, Arm32Fork, testing::Values("fork", "clone", "vfork"),
                         [](const testing::TestParamInfo<const char*>& call) { return std::string{call.param}; });

// The fork and clone calls, by which the fixture doubles its processes.
class Arm32Doublings : public Arm32Test<testing::TestWithParam<const char*>> {};

TEST_P(Arm32Doublings, AreStoppedByMaxProcesses)
{
    const TempDir dir;
    // 64 processes, all alive until the last has made its children.
    const RunResult run = run_tracer(
        {"--max-processes=8", "--format=json", "-o", dir / "run.json", fixture_path("arm32_calls"), GetParam(), "6"});

    ASSERT_THAT(run.problem, IsEmpty()) << "processes of the run were left";
    EXPECT_EQ(exit_code(run), own_failure);
    EXPECT_THAT(run.err, HasSubstr("more than 8 processes"));
    const JsonReport report = report_of(run, dir / "run.json");
    EXPECT_FALSE(report.complete);
    EXPECT_LE(report.processes.size(), 8U);
    for (const auto& [pid, process] : report.processes) {
        EXPECT_EQ(process.signal, "SIGKILL") << "pid " << pid;
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, Arm32Doublings, testing::Values("fork", "clone"),
                         [](const testing::TestParamInfo<const char*>& call) { return std::string{call.param}; });

class Arm32Write : public Arm32Test<> {};

TEST_F(Arm32Write, AndWritevAppearInTheJsonReport)
{
    const TempDir dir;
    const RunResult run = run_tracer({"--format=json", "-o", dir / "run.json", fixture_path("arm32_calls"), "write"});

    ASSERT_THAT(run.problem, IsEmpty()) << "processes of the run were left";
    EXPECT_EQ(exit_code(run), 0) << run.err;
    EXPECT_EQ(run.out, "arm32 write\narm32 writev\n");
    const JsonReport report = report_of(run, dir / "run.json");
    ASSERT_TRUE(report.processes.contains(report.first)) << run.err;
    const auto& writes = report.processes.at(report.first).writes;
    ASSERT_THAT(writes, SizeIs(2));
    EXPECT_EQ(writes[0].fd, 1);
    EXPECT_EQ(writes[0].text, "arm32 write\n");
    EXPECT_EQ(writes[1].fd, 1);
    EXPECT_EQ(writes[1].text, "arm32 writev\n");
}

// The tracer's own table of the 32-bit calls, which it is built with no
// 32-bit headers to check against, holds the numbers that a program built
// with them calls.
class Arm32Numbers : public Arm32Test<> {};

TEST_F(Arm32Numbers, OfTheTracersTableAreThoseOfThe32BitHeaders)
{
    LaunchOptions options;
    options.args = {"numbers"};
    const RunResult run = run_program(fixture_path("arm32_calls"), Stdout::pipe, options);
    ASSERT_THAT(run.problem, IsEmpty());
    ASSERT_EQ(exit_code(run), 0);
    std::map<std::string, int> headers;
    std::istringstream lines{run.out};
    std::string name;
    int nr = 0;
    while (lines >> name >> nr) {
        headers[name] = nr;
    }

    const auto& abis = fanout_trace::arch::compat_abis();
    ASSERT_THAT(abis, SizeIs(1)) << "arm64's one other interface, the 32-bit one";
    std::map<std::string, int> table;
    for (const auto& call : abis[0].calls) {
        table[call.name] = call.nr;
    }
    EXPECT_EQ(table, headers);
}

} // namespace
} // namespace fanout_test
