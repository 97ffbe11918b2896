// SPDX-License-Identifier: MIT
// The checks of every other test rest on this parser: a line it let through
// that the program must not print would hide a fault. These cases pin down
// what "matches its format whole" means.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "report_lines.hpp"

namespace fanout_test {
namespace {

// The two accepted forms differ in their bars: a start line opens with one, a finish line does
// not. The malformed cases further down swap exactly this.
TEST(ReportLine, IsReadWithItsLabelAndBothIds)
{
    const auto start = parse_line("|START| pid: 4711 parent_pid: 1");
    // An ASSERT rather than an EXPECT, because it leaves the test at once: the lines after it
    // dereference the optional, which must not be done when it is empty.
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->label, Label::start);
    EXPECT_EQ(start->pid, 4711);
    EXPECT_EQ(start->parent_pid, 1);

    // 2147483647 is 2^31 - 1, and out_of_pid_range below asks for one more, which must fail. A
    // parent of 0 is taken, so the ban on leading zeros does not reach a lone 0.
    const auto finish = parse_line("FINISH| pid: 2147483647 parent_pid: 0");
    ASSERT_TRUE(finish.has_value());
    EXPECT_EQ(finish->label, Label::finish);
    EXPECT_EQ(finish->pid, 2147483647);
    EXPECT_EQ(finish->parent_pid, 0);
}

// The text in why ends the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct Malformed {
    const char* why;
    const char* line;
};

class MalformedReportLine : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedReportLine, IsRejected)
{
    EXPECT_FALSE(parse_line(GetParam().line).has_value()) << GetParam().line;
}

// Apart from the empty one, each case is a good line with one thing changed, so that a rejection
// points at that change.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedReportLine,
                         testing::Values(Malformed{"bar_before_finish", "|FINISH| pid: 12 parent_pid: 3"},
                                         Malformed{"no_bar_before_start", "START| pid: 12 parent_pid: 3"},
                                         Malformed{"lower_case_label", "finish| pid: 12 parent_pid: 3"},
                                         Malformed{"leading_zero", "FINISH| pid: 012 parent_pid: 3"},
                                         Malformed{"plus_sign", "FINISH| pid: +12 parent_pid: 3"},
                                         Malformed{"minus_sign", "FINISH| pid: -12 parent_pid: 3"},
                                         Malformed{"padded_number", "FINISH| pid:  12 parent_pid: 3"},
                                         Malformed{"out_of_pid_range", "FINISH| pid: 2147483648 parent_pid: 3"},
                                         Malformed{"missing_parent", "FINISH| pid: 12"},
                                         Malformed{"empty_parent", "FINISH| pid: 12 parent_pid: "},
                                         Malformed{"trailing_blank", "FINISH| pid: 12 parent_pid: 3 "},
                                         Malformed{"carriage_return", "FINISH| pid: 12 parent_pid: 3\r"},
                                         Malformed{"leading_blank", " FINISH| pid: 12 parent_pid: 3"},
                                         Malformed{"field_name_case", "FINISH| PID: 12 parent_pid: 3"},
                                         Malformed{"two_lines_run_together",
                                                   "FINISH| pid: 12 parent_pid: 3FINISH| pid: 13 parent_pid: 3"},
                                         Malformed{"empty", ""}),
                         [](const auto& test) { return std::string{test.param.why}; });

TEST(Report, EndsAtTheFirstLineThatIsNotAReportLine)
{
    // The error counts lines from 1: noise is the third, and the two read before it are kept.
    const auto report = parse_report("|START| pid: 5 parent_pid: 1\nFINISH| pid: 5 parent_pid: 1\nnoise\n");
    EXPECT_EQ(report.lines.size(), 2U);
    EXPECT_NE(report.error.find("line 3"), std::string::npos) << report.error;
}

TEST(Report, NeedsALineFeedAfterTheLastLine)
{
    const auto report = parse_report("|START| pid: 5 parent_pid: 1\nFINISH| pid: 5 parent_pid: 1");
    EXPECT_NE(report.error.find("no line feed"), std::string::npos) << report.error;
}

// A run of sixteen processes as it could come out: the first process is 100,
// started by 10, and three of the others were orphaned and adopted by 10.
std::string sound_run()
{
    std::string text = "|START| pid: 100 parent_pid: 10\nFINISH| pid: 100 parent_pid: 10\n";
    const int parents[15] = {100, 100, 100, 100, 101, 101, 101, 102, 102, 103, 10, 10, 10, 105, 106};
    // Pid 101 + i gets parents[i]: i = 0 gives 101 with parent 100, and i = 14 gives 115 with
    // parent 106. The orphans are i = 10 to 12, pids 111 to 113. With the first process's own line
    // that makes 16 finish lines.
    for (int i = 0; i < 15; ++i) {
        text += "FINISH| pid: " + std::to_string(101 + i) + " parent_pid: " + std::to_string(parents[i]) + "\n";
    }
    return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // Only the first match is changed, and it must exist: for npos, replace() throws
    // std::out_of_range, so a pattern that no longer fits sound_run() cannot leave the text as it
    // was without notice.
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(WholeRun, HoldsForASoundRun)
{
    EXPECT_TRUE(whole_run_violations(parse_report(sound_run()), 100, 10).empty());
}

// The same run where process 1 adopts the orphans, as in a pid namespace
// whose process 1 did not start the first process itself: the orphans name 1,
// and only the first process may name its parent, 10.
TEST(WholeRun, WithAnAdopterOfItsOwnLetsOnlyTheFirstProcessNameTheLauncher)
{
    std::string adopted = sound_run();
    for (const auto& [from, to] : {std::pair{"pid: 111 parent_pid: 10\n", "pid: 111 parent_pid: 1\n"},
                                   std::pair{"pid: 112 parent_pid: 10\n", "pid: 112 parent_pid: 1\n"},
                                   std::pair{"pid: 113 parent_pid: 10\n", "pid: 113 parent_pid: 1\n"}}) {
        adopted = replaced(adopted, from, to);
    }

    EXPECT_TRUE(whole_run_violations(parse_report(adopted), 100, 10, 16, 1).empty()) << adopted;
    // The other way round: the unchanged run, whose orphans name 10, must fail once the adopter is
    // said to be 1.
    EXPECT_FALSE(whole_run_violations(parse_report(sound_run()), 100, 10, 16, 1).empty());
}

struct Unsound {
    const char* why;
    std::string text;
};

class UnsoundRun : public testing::TestWithParam<Unsound> {};

TEST_P(UnsoundRun, IsReported)
{
    EXPECT_FALSE(whole_run_violations(parse_report(GetParam().text), 100, 10).empty()) << GetParam().text;
}

// Some cases keep what a simple count would look at. first_process_never_finishes still has 16
// finish lines, as 116 takes the place of 100, and start_line_not_first holds the same lines in
// another order. In garbage_line all 17 good lines are read first, so what gives it away is the
// error of the report itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnsoundRun,
    testing::Values(
        Unsound{"start_line_repeated", sound_run() + "|START| pid: 100 parent_pid: 10\n"},
        Unsound{"start_line_not_first",
                replaced(sound_run(), "|START| pid: 100 parent_pid: 10\n", "") + "|START| pid: 100 parent_pid: 10\n"},
        Unsound{"finish_line_missing", replaced(sound_run(), "FINISH| pid: 115 parent_pid: 106\n", "")},
        Unsound{"pid_twice", replaced(sound_run(), "pid: 115 parent_pid", "pid: 114 parent_pid")},
        Unsound{"unknown_parent", replaced(sound_run(), "parent_pid: 106", "parent_pid: 999")},
        Unsound{"own_parent", replaced(sound_run(), "pid: 115 parent_pid: 106", "pid: 115 parent_pid: 115")},
        Unsound{"start_from_another_process", replaced(sound_run(), "|START| pid: 100", "|START| pid: 101")},
        Unsound{"start_names_another_parent",
                replaced(sound_run(), "|START| pid: 100 parent_pid: 10", "|START| pid: 100 parent_pid: 11")},
        Unsound{"first_process_never_finishes",
                replaced(sound_run(), "FINISH| pid: 100 parent_pid: 10\n", "FINISH| pid: 116 parent_pid: 10\n")},
        Unsound{"garbage_line", sound_run() + "Segmentation fault\n"}),
    [](const auto& test) { return std::string{test.param.why}; });

} // namespace
} // namespace fanout_test
