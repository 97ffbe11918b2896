// SPDX-License-Identifier: MIT
// A run in a pid namespace of its own, as process 1 of a small system: its
// ids have seven digits, close to the namespace's limit, and wrap around to
// small ones; its orphans are adopted by process 1, not by the test. Every
// line is still whole, in decimal without sign, and each orphan names 1.
#include <algorithm>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "pid_namespace.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

// Ids from pid_max - 7 up: seven processes get the largest ids there are,
// and the rest wrap around.
constexpr int below_limit = 8;

class InAPidNamespace : public testing::TestWithParam<FirstParent> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: only root may make a pid namespace and set its ns_last_pid";
        }
    }
};

TEST_P(InAPidNamespace, SevenDigitIdsAndTheirWrapAreWholeLinesAndOrphansNameProcessOne)
{
    const NamespaceRun ns = run_in_pid_namespace(program_path(), GetParam(), NamespaceSetup{{}, below_limit, 0});
    if (!ns.skipped.empty()) {
        GTEST_SKIP() << ns.skipped;
    }
    const RunResult& run = ns.run;

    EXPECT_THAT(complete_run_violations(run), IsEmpty()) << "output:\n" << run.out;
    EXPECT_GE(run.first, 1'000'000);
    EXPECT_LT(run.first, ns.pid_max);
    EXPECT_TRUE(std::any_of(run.exits.begin(), run.exits.end(), [&run](const ProcessExit& exit) {
        return exit.pid < run.first;
    })) << "no id wrapped around";
    if (GetParam() == FirstParent::init) {
        EXPECT_EQ(run.launcher, 1);
    } else {
        // Its start line and its finish line name a parent of seven digits.
        EXPECT_GE(run.launcher, 1'000'000);
        EXPECT_TRUE(exited_with_status_zero(ns.parent_status))
            << "the waiting parent's wait status " << ns.parent_status;
    }
}

INSTANTIATE_TEST_SUITE_P(FirstParents, InAPidNamespace, testing::Values(FirstParent::init, FirstParent::waiting_parent),
                         [](const auto& test) { return std::string{to_string(test.param)}; });

} // namespace
} // namespace fanout_test
