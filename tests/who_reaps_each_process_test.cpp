// SPDX-License-Identifier: MIT
// Who reaps each process: a parent that waits reaps each of its children,
// and receives the status that child ended with; where no parent waits,
// each zombie goes to an adopter when its parent ends, and the adopter
// reaps it. fanout-trace, the first process's parent, reaps the first. Seen
// in the tracer's record and in the JSON report.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reap.hpp"
#include "trace_command.hpp"
#include "traced_json_test.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

struct Reapers {
    const char* name;
    const char* program; // empty for fanout
    std::size_t processes;
    bool parents_wait; // each parent reaps its children; else an adopter does
};

const Reapers programs[] = {
    {"parents_wait", FANOUT_PARENTS_WAIT, 16, true},
    {"fanout", "", 16, false},
    {"children_leave", FANOUT_CHILDREN_LEAVE, 5, false},
};

std::string name_of(const testing::TestParamInfo<Reapers>& info)
{
    return info.param.name;
}

class TheReaperOfEachProcess : public TracedTest<testing::TestWithParam<Reapers>> {};

TEST_P(TheReaperOfEachProcess, IsItsParentWhereTheParentWaitsAndItsAdopterWhereNot)
{
    TraceOptions options;
    options.program = GetParam().program;
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());
    const fanout_trace::Run& run = trace.run;
    ASSERT_EQ(run.processes.size(), GetParam().processes);
    for (const auto& [key, process] : run.processes) {
        ASSERT_TRUE(process.reaped) << "pid " << process.pid << " was never reaped";
        const fanout_trace::Reap& reap = *process.reaped;
        EXPECT_GE(reap.at_us, process.ended_us) << "pid " << process.pid << " was reaped before it ended";
        EXPECT_TRUE(exited_with_status_zero(reap.status)) << "pid " << process.pid << " status " << reap.status;
        if (key == run.first) {
            EXPECT_EQ(reap.by, run.tracer);
        } else if (GetParam().parents_wait) {
            EXPECT_EQ(reap.by, process.parent) << "pid " << process.pid;
        } else {
            EXPECT_EQ(reap.by, -1) << "pid " << process.pid << " was reaped by a process of the run";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, TheReaperOfEachProcess, testing::ValuesIn(programs), name_of);

class TheJsonReportOfTheReapers : public TracedJsonTest, public testing::WithParamInterface<Reapers> {};

TEST_P(TheJsonReportOfTheReapers, NamesTheParentThatReapedOrSaysThatAnAdopterDid)
{
    RunResult run;
    std::vector<std::string> args{"--timeline"};
    if (*GetParam().program != '\0') {
        args.emplace_back(GetParam().program);
    }
    const JsonReport report = traced_json(args, run);
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;
    ASSERT_EQ(report.processes.size(), GetParam().processes);
    std::size_t reap_events = 0;
    for (const auto& event : report.events) {
        if (event.kind != "reap") {
            continue;
        }
        ++reap_events;
        ASSERT_TRUE(report.processes.contains(event.pid)) << "pid " << event.pid;
        const auto& reaped = report.processes.at(event.pid).reaped;
        ASSERT_TRUE(reaped) << "pid " << event.pid;
        EXPECT_EQ(event.other, reaped->by.value_or(-1)) << "pid " << event.pid;
        EXPECT_EQ(event.at_us, reaped->at_us) << "pid " << event.pid;
        EXPECT_EQ(event.exit_code, 0) << "pid " << event.pid;
    }
    EXPECT_EQ(reap_events, GetParam().processes);
    for (const auto& [pid, process] : report.processes) {
        ASSERT_TRUE(process.reaped) << "pid " << pid << " was never reaped";
        EXPECT_EQ(process.reaped->exit_code, 0) << "pid " << pid;
        EXPECT_THAT(process.reaped->signal, IsEmpty()) << "pid " << pid;
        if (pid == report.first) {
            EXPECT_EQ(process.reaped->by, report.tracer);
            EXPECT_FALSE(process.reaped->by_adopter);
        } else if (GetParam().parents_wait) {
            EXPECT_EQ(process.reaped->by, process.parent) << "pid " << pid;
            EXPECT_FALSE(process.reaped->by_adopter) << "pid " << pid;
        } else {
            EXPECT_EQ(process.reaped->by, std::nullopt) << "pid " << pid;
            EXPECT_TRUE(process.reaped->by_adopter) << "pid " << pid;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, TheJsonReportOfTheReapers, testing::ValuesIn(programs), name_of);

// Reaps that no wait call with a place for the status makes: the kernel's,
// where the parent ignores SIGCHLD or set SA_NOCLDWAIT, as the child ends;
// a waitid with no siginfo; and a subreaper's, of an orphan it adopted.
struct UnnamedReap {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    bool at_once; // the kernel reaped it as it ended
    std::string tree_says;
};

class AReapWithoutAStatus : public TracedTest<testing::TestWithParam<UnnamedReap>> {};

TEST_P(AReapWithoutAStatus, IsSeenAndNamesItsReaperInTheRecordAndTheTree)
{
    TraceOptions options;
    options.program = fixture_path(GetParam().program);
    options.args = GetParam().args;
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());
    const fanout_trace::Run& run = trace.run;
    // The fixture's own check: each of its calls did what it should.
    EXPECT_EQ(run.processes.at(run.first).status, 0);
    for (const auto& [key, process] : run.processes) {
        if (key == run.first) {
            continue;
        }
        ASSERT_TRUE(process.reaped) << "pid " << key << " was not seen reaped";
        // The first process reaps each one, its child or the orphan it adopted.
        EXPECT_EQ(process.reaped->by, run.first) << "pid " << key;
        EXPECT_EQ(process.reaped->at_once, GetParam().at_once) << "pid " << key;
        EXPECT_EQ(process.reaped->status, process.status) << "pid " << key;
        if (GetParam().at_once) {
            EXPECT_EQ(process.reaped->at_us, process.ended_us);
        }
    }

    std::vector<std::string> args{fixture_path(GetParam().program)};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const RunResult tree = run_tracer(args);
    const std::string first = tree.err.substr(0, tree.err.find(' '));
    EXPECT_THAT(tree.err, testing::HasSubstr(GetParam().tree_says + first)) << tree.err;
    EXPECT_THAT(tree.err, testing::Not(testing::HasSubstr("reaped by its adopter"))) << tree.err;
}

INSTANTIATE_TEST_SUITE_P(
    Reaps, AReapWithoutAStatus,
    testing::Values(UnnamedReap{"sigchld_ignored", "ignores_sigchld", {}, true, ", reaped as it ended: "},
                    UnnamedReap{"sa_nocldwait", "reaps_another_way", {"nocldwait"}, true, ", reaped as it ended: "},
                    UnnamedReap{"waitid_without_siginfo", "reaps_another_way", {"no_siginfo"}, false, ", reaped by "},
                    UnnamedReap{"by_a_subreaper", "reaps_another_way", {"subreaper"}, false, ", reaped by "}),
    [](const testing::TestParamInfo<UnnamedReap>& reap) { return std::string{reap.param.name}; });

// A parent that asked the kernel to reap its children has them reaped by
// their own parent, as --expect=reaped asks.
class ReapedExpectation : public TracedTest<testing::TestWithParam<const char*>> {};

TEST_P(ReapedExpectation, IsMetByAParentThatReapsWithoutAStatus)
{
    const RunResult run = run_tracer({"--expect=reaped", fixture_path("reaps_another_way"), GetParam()});
    EXPECT_EQ(exit_code(run), 0) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Reaps, ReapedExpectation, testing::Values("nocldwait", "no_siginfo"));

} // namespace
} // namespace fanout_test
