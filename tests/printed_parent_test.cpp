// SPDX-License-Identifier: MIT
// The parent that a process printed is the one of the last line it wrote
// that names one, however the lines were split into writes.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_contents.hpp"
#include "hex.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"
#include "tree_report.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

struct Lines {
    const char* name;
    // Each element goes to the fixture as one hex argument, in this order, so the place where a
    // line is cut between two elements is what a case tests.
    std::vector<std::string> writes;
};

class PrintedParent : public TracedTest<testing::TestWithParam<Lines>> {};

TEST_P(PrintedParent, IsTheOneOfTheLastLineThatNamesOneInTheTreeAndInJson)
{
    // The check comes before either run, so without a JSON parser the tree half is skipped too.
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::vector<std::string> program{fixture_path("writes_hex")};
    std::transform(GetParam().writes.begin(), GetParam().writes.end(), std::back_inserter(program),
                   [](const auto& bytes) { return to_hex(bytes); });
    const TempDir dir;
    // The program is traced once for each format, into a report file named after it. The two runs
    // are different processes, so the assertions compare only the printed parent, never the pid of
    // the process itself.
    for (const char* format : {"tree", "json"}) {
        std::vector<std::string> args{std::string{"--format="} + format, "-o", dir / format};
        args.insert(args.end(), program.begin(), program.end());
        const RunResult run = run_tracer(args);
        ASSERT_THAT(run.problem, IsEmpty());
        ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;
    }

    const std::string tree_text = file_contents(dir / "tree");
    const TreeReport tree = parse_tree_report(tree_text);
    ASSERT_EQ(tree.nodes.size(), 1U) << tree_text;
    // The commas on both sides pin the whole number. In split_across_writes the second write ends
    // in "parent_pid: 2" and the third begins with "22", so reading each write by itself would
    // give 2 or nothing, while the joined line gives 222.
    EXPECT_THAT(tree.nodes.at(tree.root).text, HasSubstr(", printed parent 222,"));
    // The earlier parent must not appear anywhere in the tree, not even beside the right one.
    EXPECT_THAT(tree_text, Not(HasSubstr("parent 111")));

    std::string why;
    const auto report = read_json_report(dir / "json", why);
    ASSERT_TRUE(report) << why;
    ASSERT_EQ(report->processes.size(), 1U);
    EXPECT_EQ(report->processes.at(report->first).printed_parent_pid, 222);
}

INSTANTIATE_TEST_SUITE_P(Writes, PrintedParent,
                         testing::Values(Lines{"two_writes", {"parent_pid: 111\n", "parent_pid: 222\n"}},
                                         Lines{"one_write", {"parent_pid: 111\nparent_pid: 222\n"}},
                                         Lines{"split_across_writes", {"parent_pid: 111\npar", "ent_pid: 2", "22\n"}},
                                         // A line with a parent and one without after it.
                                         Lines{"a_last_line_without_one",
                                               {"parent_pid: 111\n", "parent_pid: 222\n", "done\n"}}),
                         [](const auto& test) { return std::string{test.param.name}; });

} // namespace
} // namespace fanout_test
