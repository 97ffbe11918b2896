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

// No wait call reaps the child of a parent that ignores SIGCHLD: the kernel
// does, as the child ends, and no adopter ever sees it.
class AChildOfAParentThatIgnoresSigchld : public TracedTest<> {};

TEST_F(AChildOfAParentThatIgnoresSigchld, IsReapedAsItEndsAndNeverHandedToAnAdopter)
{
    TraceOptions options;
    options.program = fixture_path("ignores_sigchld");
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());
    const fanout_trace::Run& run = trace.run;
    ASSERT_EQ(run.processes.size(), 2U);
    // The fixture's own check: its wait found no zombie to reap.
    EXPECT_EQ(run.processes.at(run.first).status, 0);
    const fanout_trace::Process& child = run.processes.at(run.processes.at(run.first).children.at(0));
    ASSERT_TRUE(child.reaped);
    EXPECT_TRUE(child.reaped->at_once);
    EXPECT_EQ(child.reaped->by, run.first);
    EXPECT_EQ(child.reaped->at_us, child.ended_us);

    // The tree report begins with the first process's pid.
    const RunResult tree = run_tracer({fixture_path("ignores_sigchld")});
    const std::string first = tree.err.substr(0, tree.err.find(' '));
    EXPECT_THAT(tree.err, testing::HasSubstr(", reaped as it ended: " + first + " ignores SIGCHLD")) << tree.err;
}

} // namespace
} // namespace fanout_test
