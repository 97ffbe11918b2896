// SPDX-License-Identifier: MIT
// fanout-trace --order: every report names the order and its seed, and the
// seed that a random order chose by itself gives the same run again.
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_contents.hpp"
#include "places.hpp"
#include "program_run.hpp"
#include "trace_command.hpp"
#include "traced_json_test.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

// One way to ask for an order. The name becomes the suffix of the test's name, so it must be
// unique in the list and hold only letters, digits and underscores.
struct NamedOrder {
    const char* name;
    std::vector<std::string> args;
    const char* named; // what the report says of the order
};

class OrderInTheReport : public TracedTest<testing::TestWithParam<NamedOrder>> {};

TEST_P(OrderInTheReport, NamesThePolicyAndTheSeed)
{
    const RunResult run = run_tracer(GetParam().args);
    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), 0) << run.err;
    // With no -o among the arguments, the report is looked for on standard error. A substring is
    // enough, as the rest of the report varies with the run.
    EXPECT_THAT(run.err, HasSubstr(GetParam().named));
}

// An order without a seed must still say so in JSON, as null. The seed 18446744073709551615 is
// 2^64 - 1, the largest that 64 unsigned bits hold: a signed or floating-point step on the way
// would change its digits.
INSTANTIATE_TEST_SUITE_P(
    Formats, OrderInTheReport,
    testing::Values(
        NamedOrder{"tree", {"--order=child-first"}, "order: child-first, one process at a time\n"},
        NamedOrder{"tree_with_a_seed", {"--order=random", "--seed=12"}, "order: random, seed 12, one process"},
        NamedOrder{"dot", {"--format=dot", "--order=random", "--seed=12"}, "label=\"order: random, seed 12\""},
        NamedOrder{"json",
                   {"--format=json", "--order=parent-first"},
                   "\"order\": {\"policy\": \"parent-first\", \"seed\": null}"},
        NamedOrder{"json_with_a_seed",
                   {"--format=json", "--order=random", "--seed=18446744073709551615"},
                   "\"order\": {\"policy\": \"random\", \"seed\": 18446744073709551615}"},
        NamedOrder{"html",
                   {"--format=html", "--order=random", "--seed=12"},
                   "<p id=\"order\">order: random, seed 12, one process at a time</p>"}),
    [](const auto& test) { return std::string{test.param.name}; });

using SeedChosenByItself = TracedJsonTest;

TEST_F(SeedChosenByItself, IsNamedInTheReportAndGivesTheSameRunAgain)
{
    RunResult chosen;
    const JsonReport first = traced_json({"--order=random"}, chosen);
    ASSERT_EQ(exit_code(chosen), 0) << chosen.err;
    // The matches point into the text searched, so that string must outlive the last use of
    // seed[1].
    std::smatch seed;
    const std::string text = file_contents(json_path());
    // Only digits match, so a null seed fails here instead of reaching the second run.
    ASSERT_TRUE(std::regex_search(text, seed, std::regex{"\"seed\": ([0-9]+)"})) << text;

    RunResult again;
    const JsonReport second = traced_json({"--order=random", "--seed=" + seed[1].str()}, again);
    ASSERT_EQ(exit_code(again), 0) << again.err;
    // Pids differ between the runs, so each output is compared through its own run's report, not
    // as raw text.
    EXPECT_EQ(with_places(again.out, second), with_places(chosen.out, first));
}

} // namespace
} // namespace fanout_test
