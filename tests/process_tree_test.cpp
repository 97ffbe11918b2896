// SPDX-License-Identifier: MIT
// Who made whom, from the kernel's own fork events: the tree that the output
// alone shows only in part, because parents end early and their children
// are adopted.
#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "report_lines.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

using ProcessTree = TracedTest<>;

TEST_F(ProcessTree, IsTheBinomialTreeOfOrderFour)
{
    const Trace trace = trace_fanout(Stdout::pipe);
    ASSERT_THAT(trace.problem, IsEmpty());

    EXPECT_EQ(trace.run.processes.size(), 16U);
    EXPECT_EQ(trace.run.fork_events, 15U);

    // Turns child pids into the passes that made them, in the order of the list, so the
    // ElementsAre checks below also fail on children listed out of order.
    const auto passes_of = [&trace](const std::vector<pid_t>& children) {
        std::vector<int> made_in;
        std::transform(children.begin(), children.end(), std::back_inserter(made_in),
                       [&trace](pid_t child) { return trace.run.processes.at(child).pass; });
        return made_in;
    };
    EXPECT_THAT(passes_of(trace.run.processes.at(trace.run.first).children), ElementsAre(0, 1, 2, 3));

    std::map<int, int> per_generation;
    for (const auto& [pid, process] : trace.run.processes) {
        // A process made in pass k makes one child in each later pass; the
        // first process, made in no pass, counts as made in pass -1.
        std::vector<int> expected_passes;
        // With four passes, a process made in pass 1 is expected to have children from passes 2
        // and 3, and one made in pass 3 none.
        for (int pass = process.pass + 1; pass < passes; ++pass) {
            expected_passes.push_back(pass);
        }
        EXPECT_THAT(passes_of(process.children), ElementsAreArray(expected_passes)) << "children of pid " << pid;
        // The links must agree in both directions, since the walk below relies on the parent
        // alone.
        for (const pid_t child : process.children) {
            EXPECT_EQ(trace.run.processes.at(child).parent, pid);
        }

        // The generation is the number of steps up to the first process, which is itself
        // generation 0. A parent that is not in the map makes at() throw, which fails the test.
        int generation = 0;
        for (pid_t up = pid; up != trace.run.first; up = trace.run.processes.at(up).parent) {
            ++generation;
        }
        ++per_generation[generation];
    }
    // These are the binomial coefficients of 4: 1 + 4 + 6 + 4 + 1 = 16 processes. The map iterates
    // by generation, so the pairs come in this order.
    EXPECT_THAT(per_generation,
                ElementsAre(std::pair{0, 1}, std::pair{1, 4}, std::pair{2, 6}, std::pair{3, 4}, std::pair{4, 1}));

    EXPECT_EQ(finish_pids(parse_report(trace.out)), traced_pids(trace));
}

class HeldExits : public TracedTest<testing::TestWithParam<Stdout>> {};

TEST_P(HeldExits, LetEveryFinishLineNameItsTrueParent)
{
    TraceOptions options;
    options.hold = fanout_trace::Hold::parents;
    const Trace trace = trace_fanout(GetParam(), options);
    ASSERT_THAT(trace.problem, IsEmpty());
    const Report report = parse_report(trace.out);
    ASSERT_THAT(whole_run_violations(report, trace.run.first, trace.run.tracer), IsEmpty()) << trace.out;

    std::map<pid_t, int> children;
    for (const auto& line : report.lines) {
        if (line.label == Label::finish) {
            // A process without children still needs an entry, with count 0. try_emplace leaves a
            // count alone that a child's earlier finish line has already raised.
            children.try_emplace(line.pid, 0);
            ++children[line.parent_pid];
            EXPECT_EQ(line.parent_pid, trace.run.processes.at(line.pid).parent) << "finish line of pid " << line.pid;
        }
    }
    EXPECT_EQ(children[trace.run.first], 4);

    std::vector<int> counts;
    for (const auto& [pid, count] : children) {
        // The first process names the tracer as its parent, so the counting above gave the tracer
        // an entry too. It is not part of the tree and is left out.
        if (pid != trace.run.tracer) {
            counts.push_back(count);
        }
    }
    // Pids say nothing about the shape, so only the sorted counts are compared. A process made in
    // pass k has 3 - k children: one process has 4, one 3, two 2, four 1 and eight none, 15 in
    // all, one for each fork.
    std::sort(counts.begin(), counts.end(), std::greater<>{});
    EXPECT_THAT(counts, ElementsAre(4, 3, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Kinds, HeldExits, testing::Values(Stdout::pipe, Stdout::regular_file, Stdout::terminal),
                         [](const auto& test) { return std::string{to_string(test.param)}; });

} // namespace
} // namespace fanout_test
