// SPDX-License-Identifier: MIT
// Runs made to follow an order, one process at a time: after a fork the
// parent first, the child first, or a seeded draw. What each order makes of
// fanout and its variants follows from the order alone, whatever the
// machine's scheduler would have done.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "places.hpp"
#include "program_run.hpp"
#include "reap.hpp"
#include "report_lines.hpp"
#include "scheduler.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using fanout_trace::Order;
using testing::HasSubstr;
using testing::IsEmpty;

struct OrderedProgram {
    const char* name;
    std::string path;
    Stdout out; // where its finish lines come out
    std::size_t processes;
    bool parents_wait; // each parent waits for its children before its finish line
};

std::vector<OrderedProgram> ordered_programs()
{
    return {
        {"fanout", program_path(), Stdout::pipe, 16, false},
        {"without_the_flush", FANOUT_WITHOUT_THE_FLUSH, Stdout::pipe, 16, false},
        // Into a pipe it loses every finish line; a terminal shows them.
        {"exit_at_once", FANOUT_EXIT_AT_ONCE, Stdout::terminal, 16, false},
        {"children_leave", FANOUT_CHILDREN_LEAVE, Stdout::pipe, 5, false},
        {"parents_wait", FANOUT_PARENTS_WAIT, Stdout::pipe, 16, true},
    };
}

// The pids of the finish lines, in the order they came out.
std::vector<pid_t> finish_order(const std::string& out)
{
    std::vector<pid_t> pids;
    std::string_view rest{out};
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (const auto line = parse_line(rest.substr(0, end)); line && line->label == Label::finish) {
            pids.push_back(line->pid);
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return pids;
}

std::set<pid_t> descendants_of(const fanout_trace::Run& run, pid_t key)
{
    std::set<pid_t> found;
    std::vector<pid_t> to_visit{key};
    while (!to_visit.empty()) {
        const pid_t parent = to_visit.back();
        to_visit.pop_back();
        for (const pid_t child : run.processes.at(parent).children) {
            found.insert(child);
            to_visit.push_back(child);
        }
    }
    return found;
}

class ChosenOrder : public TracedTest<testing::TestWithParam<OrderedProgram>> {
protected:
    static Trace run_under(Order order, std::uint64_t seed = 0)
    {
        TraceOptions options;
        options.program = GetParam().path;
        options.order = fanout_trace::order_policy(order, seed);
        Trace trace = trace_fanout(GetParam().out, options);
        EXPECT_THAT(trace.problem, IsEmpty());
        EXPECT_EQ(trace.run.processes.size(), GetParam().processes);
        EXPECT_EQ(trace.run.end_order.size(), GetParam().processes);
        EXPECT_THAT(trace.run.notes, IsEmpty()) << "nothing here blocks outside a wait";
        return trace;
    }
};

TEST_P(ChosenOrder, UnderParentFirstPrintsAnAdopterInEveryFinishLineButTheFirstsUnlessParentsWait)
{
    const Trace trace = run_under(Order::parent_first);
    const auto& run = trace.run;
    std::size_t adopters = 0;
    for (const auto& [key, process] : run.processes) {
        ASSERT_TRUE(process.printed_parent) << "pid " << process.pid << " printed no parent:\n" << trace.out;
        if (key == run.first) {
            continue;
        }
        const pid_t made_by = run.processes.at(process.parent).pid;
        if (GetParam().parents_wait) {
            EXPECT_EQ(*process.printed_parent, made_by) << "pid " << process.pid;
        } else if (process.adopted_by && *process.printed_parent == *process.adopted_by) {
            ++adopters;
        }
    }
    EXPECT_EQ(adopters, GetParam().parents_wait ? 0 : GetParam().processes - 1) << trace.out;

    // The first process runs to its end before any child starts, unless it
    // waits for them; then its line is the last.
    const std::vector<pid_t> finished = finish_order(trace.out);
    ASSERT_EQ(finished.size(), GetParam().processes) << trace.out;
    EXPECT_EQ(GetParam().parents_wait ? finished.back() : finished.front(), run.processes.at(run.first).pid)
        << trace.out;
}

TEST_P(ChosenOrder, UnderChildFirstPrintsTheTrueParentsAndEachFinishLineRightAfterThoseOfItsDescendants)
{
    const Trace trace = run_under(Order::child_first);
    const auto& run = trace.run;
    const std::vector<pid_t> finished = finish_order(trace.out);
    ASSERT_EQ(finished.size(), GetParam().processes) << trace.out;
    const auto position = [&finished](pid_t pid) {
        return std::find(finished.begin(), finished.end(), pid) - finished.begin();
    };
    for (const auto& [key, process] : run.processes) {
        EXPECT_FALSE(process.adopted_by) << "pid " << process.pid << " was orphaned";
        if (key != run.first) {
            ASSERT_TRUE(process.printed_parent) << "pid " << process.pid;
            EXPECT_EQ(*process.printed_parent, run.processes.at(process.parent).pid) << "pid " << process.pid;
        }
        // Its descendants' lines are the ones just before its own: no other
        // process goes on between its fork and its end.
        const std::set<pid_t> descendants = descendants_of(run, key);
        const auto own = position(process.pid);
        ASSERT_GE(own, static_cast<std::ptrdiff_t>(descendants.size())) << trace.out;
        for (auto at = own - static_cast<std::ptrdiff_t>(descendants.size()); at < own; ++at) {
            const pid_t before = finished[static_cast<std::size_t>(at)];
            const bool is_descendant = std::any_of(descendants.begin(), descendants.end(), [&](pid_t descendant) {
                return run.processes.at(descendant).pid == before;
            });
            EXPECT_TRUE(is_descendant) << "pid " << before << " finished between pid " << process.pid
                                       << " and its descendants:\n"
                                       << trace.out;
        }
    }
}

TEST_P(ChosenOrder, UnderTheSameSeedPrintsTheSameLinesInTheSameOrderWithTheSameParentsUpToPids)
{
    for (const std::uint64_t seed : {1ULL, 42ULL, 18446744073709551615ULL}) {
        const Trace once = run_under(Order::random, seed);
        const Trace again = run_under(Order::random, seed);
        EXPECT_EQ(with_places(again.out, again.run), with_places(once.out, once.run)) << "seed " << seed;
        ASSERT_EQ(again.run.end_order.size(), once.run.end_order.size());
        for (std::size_t at = 0; at < once.run.end_order.size(); ++at) {
            EXPECT_EQ(again.run.processes.at(again.run.end_order[at]).lineage,
                      once.run.processes.at(once.run.end_order[at]).lineage)
                << "seed " << seed << ": the processes ended in another order";
        }
        ASSERT_TRUE(once.run.order);
        EXPECT_EQ(once.run.order->policy, "random");
        EXPECT_EQ(once.run.order->seed, seed);
    }
}

INSTANTIATE_TEST_SUITE_P(FanoutAndItsVariants, ChosenOrder, testing::ValuesIn(ordered_programs()),
                         [](const auto& test) { return std::string{test.param.name}; });

class RandomOrderOfFanout : public TracedTest<> {};

TEST_F(RandomOrderOfFanout, ChangesWithTheSeed)
{
    std::set<std::string> outputs;
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        TraceOptions options;
        options.order = fanout_trace::order_policy(Order::random, seed);
        const Trace trace = trace_fanout(Stdout::pipe, options);
        ASSERT_THAT(trace.problem, IsEmpty());
        outputs.insert(with_places(trace.out, trace.run));
    }
    EXPECT_GT(outputs.size(), 1U) << "six seeds gave the same run";
}

// The fixture's parent reads its child's pipe to the end: a sleep that no
// point of the order explains.
struct PipeCase {
    const char* name;
    Order order;
    bool relaxed; // the parent reads before its child has written
};

class OrderAroundAPipe : public TracedTest<testing::TestWithParam<PipeCase>> {};

TEST_P(OrderAroundAPipe, EndsWholeAndSaysWhereTheOrderWasRelaxed)
{
    TraceOptions options;
    options.program = fixture_path("reads_its_child");
    options.order = fanout_trace::order_policy(GetParam().order, 0);
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());
    ASSERT_EQ(trace.run.end_order.size(), 2U);
    for (const auto& [key, process] : trace.run.processes) {
        EXPECT_TRUE(exited_with_status_zero(process.status)) << "pid " << process.pid;
    }
    if (GetParam().relaxed) {
        ASSERT_EQ(trace.run.notes.size(), 1U);
        EXPECT_THAT(trace.run.notes.front(),
                    HasSubstr("relaxed at process " + std::to_string(trace.run.processes.at(trace.run.first).pid) +
                              ": it slept in read"));
    } else {
        EXPECT_THAT(trace.run.notes, IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, OrderAroundAPipe,
                         testing::Values(PipeCase{"parent_first", Order::parent_first, true},
                                         PipeCase{"child_first", Order::child_first, false}),
                         [](const auto& test) { return std::string{test.param.name}; });

// A child that computes for ever, in no system call, comes to no point at
// all: where it runs first, it is held once it has used a second of
// processor time, and the order says so; a child that waits for the
// processor on a busy machine uses none, and does not relax the order.
struct SpinCase {
    const char* name;
    Order order;
    bool relaxed;
};

class OrderAroundALoopWithNoCall : public TracedTest<testing::TestWithParam<SpinCase>> {};

TEST_P(OrderAroundALoopWithNoCall, GivesWayToTheNextProcessAndSaysWhy)
{
    TraceOptions options;
    options.program = fixture_path("spins");
    options.order = fanout_trace::order_policy(GetParam().order, 0);
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());
    EXPECT_EQ(trace.out, "parent\n");
    const fanout_trace::Process& parent = trace.run.processes.at(trace.run.first);
    EXPECT_TRUE(exited_with_status_zero(parent.status));
    ASSERT_EQ(parent.children.size(), 1U);
    const fanout_trace::Process& child = trace.run.processes.at(parent.children.front());
    EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL) << "status " << child.status;
    if (GetParam().relaxed) {
        ASSERT_EQ(trace.run.notes.size(), 1U);
        EXPECT_THAT(trace.run.notes.front(), HasSubstr("relaxed at process " + std::to_string(child.pid) +
                                                       ": it ran for 1000 ms of processor time with no call that "
                                                       "the order sees, so it was held there and process " +
                                                       std::to_string(parent.pid) + " went on in its place"));
    } else {
        EXPECT_THAT(trace.run.notes, IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, OrderAroundALoopWithNoCall,
                         testing::Values(SpinCase{"child_first", Order::child_first, true},
                                         SpinCase{"parent_first", Order::parent_first, false}),
                         [](const auto& test) { return std::string{test.param.name}; });

// A loop that computes in two turns of more than a second each, with a
// call between them, is held twice for the same reason: one note says so,
// and how many times, rather than the same words twice.
class ALoopHeldTwice : public TracedTest<> {};

TEST_F(ALoopHeldTwice, IsNotedOnceWithTheNumberOfTimes)
{
    TraceOptions options;
    options.program = fixture_path("computes_in_turns");
    options.order = fanout_trace::order_policy(Order::child_first, 0);
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());
    const fanout_trace::Process& parent = trace.run.processes.at(trace.run.first);
    EXPECT_TRUE(exited_with_status_zero(parent.status));
    ASSERT_EQ(parent.children.size(), 1U);
    const std::string child = std::to_string(trace.run.processes.at(parent.children.front()).pid);
    ASSERT_EQ(trace.run.notes.size(), 1U) << testing::PrintToString(trace.run.notes);
    EXPECT_THAT(trace.run.notes.front(), HasSubstr("relaxed at process " + child + ": it ran for 1000 ms"));
    EXPECT_THAT(trace.run.notes.front(), HasSubstr("the same came about twice, the last time at process " + child));
}

// Programs whose processes wait on one another in the kernel: a vfork
// parent for its child's exec, a parent in its wait, a chain of them, a
// child that stops itself until its parent, in a wait for that stop, sends
// SIGCONT. Each order must see them to their end.
struct WaitingProgram {
    const char* name;
    const char* fixture;
    Order order;
    std::size_t relaxed = 0; // the times the order must be relaxed
};

class OrderOfProcessesThatWait : public TracedTest<testing::TestWithParam<WaitingProgram>> {};

TEST_P(OrderOfProcessesThatWait, EndsWholeRelaxingTheOrderOnlyWhereNoPointExplainsABlock)
{
    TraceOptions options;
    options.program = fixture_path(GetParam().fixture);
    options.order = fanout_trace::order_policy(GetParam().order, 7);
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());
    EXPECT_EQ(trace.run.end_order.size(), trace.run.processes.size());
    EXPECT_EQ(trace.run.notes.size(), GetParam().relaxed) << testing::PrintToString(trace.run.notes);
}

std::vector<WaitingProgram> waiting_programs()
{
    std::vector<WaitingProgram> cases;
    for (const char* fixture : {"vfork", "forks_and_reaps", "chain"}) {
        cases.push_back({"parent_first", fixture, Order::parent_first});
        cases.push_back({"child_first", fixture, Order::child_first});
        cases.push_back({"random", fixture, Order::random});
    }
    // Its wait for the stop sleeps in the kernel, which says so: the child
    // goes on to stop itself, with nothing to relax.
    cases.push_back({"parent_first", "stops_itself", Order::parent_first, 0});
    cases.push_back({"child_first", "stops_itself", Order::child_first, 0});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OrderOfProcessesThatWait, testing::ValuesIn(waiting_programs()),
                         [](const auto& test) { return std::string{test.param.fixture} + "_" + test.param.name; });

} // namespace
} // namespace fanout_test
