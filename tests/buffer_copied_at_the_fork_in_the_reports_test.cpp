// SPDX-License-Identifier: MIT
// Bytes that a process has printed but not yet written when it forks are
// in its child's copy of stdout's buffer: the tracer reads the buffer at
// each fork, and the reports say which bytes of a child's writes were that
// copy, the parent's and not the child's, which then names no parent of
// its own. Where the tracer cannot read the buffer (a program linked
// statically and stripped), it says nothing; where nothing was left in the
// buffer (a flush, a terminal), there is nothing to say.
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "file_contents.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_json_test.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::Not;

// fanout-trace's report of `program` in a file of `dir`, the program's
// standard output `kind`.
std::string report_of(const TempDir& dir, const std::vector<std::string>& options, const std::string& program,
                      Stdout kind = Stdout::pipe)
{
    std::vector<std::string> args{"-o", dir / "report"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(program);
    LaunchOptions started;
    started.args = args;
    started.env = {no_leak_check, "LC_ALL=C"};
    const RunResult run = run_program(fanout_trace_path(), kind, started);
    EXPECT_EQ(exit_code(run), 0) << run.err;
    return file_contents(dir / "report");
}

class LineLeftInTheBuffer : public TracedJsonTest {};

TEST_F(LineLeftInTheBuffer, IsTheChildsCopyOfItsParentsOutputAndNamesNoParentOfItsOwnInEveryReport)
{
    const RunResult run =
        run_tracer({"--format=json", "--timeline", "-o", json_path(), fixture_path("leaves_its_line_in_the_buffer")});
    ASSERT_EQ(exit_code(run), 0) << run.err;
    const JsonReport report = read_back();
    ASSERT_EQ(report.processes.size(), 2U);
    const ReportedProcess& first = report.processes.at(report.first);
    ASSERT_EQ(first.children.size(), 1U);
    const pid_t child_pid = first.children.front();
    const ReportedProcess& child = report.processes.at(child_pid);
    ASSERT_EQ(first.writes.size(), 1U);
    const std::string start_line = first.writes[0].text.substr(0, first.writes[0].text.find('\n') + 1);
    ASSERT_THAT(start_line, testing::StartsWith("|START| "));

    // The first process printed its line itself; the child's one write is
    // that line, copied with the buffer, and no parent of its own.
    EXPECT_EQ(first.writes[0].copied, 0U);
    EXPECT_EQ(first.printed_parent_pid, report.tracer);
    EXPECT_EQ(child.buffered_at_fork, start_line.size());
    ASSERT_EQ(child.writes.size(), 1U);
    EXPECT_EQ(child.writes[0].text, start_line);
    EXPECT_EQ(child.writes[0].copied, start_line.size());
    EXPECT_EQ(child.printed_parent_pid, std::nullopt) << "the copied line named the child's parent's parent";
    for (const ReportedEvent& event : report.events) {
        if (event.kind == "fork") {
            EXPECT_EQ(event.buffered, start_line.size());
        } else if (event.kind == "write") {
            EXPECT_EQ(event.copied, event.pid == child_pid ? start_line.size() : 0U) << "pid " << event.pid;
        }
    }

    const TempDir dir;
    const std::string tree = report_of(dir, {"--timeline"}, fixture_path("leaves_its_line_in_the_buffer"));
    EXPECT_THAT(tree, testing::ContainsRegex(
                          R"(- [0-9]+ pass 0, 1 line copied from [0-9]+'s stdout buffer at the fork, none of its )"
                          R"(own, exit 0, )"))
        << tree;
    EXPECT_THAT(tree,
                testing::ContainsRegex(R"([0-9]+ fork, pass 0: made [0-9]+, with a copy of the )" +
                                       std::to_string(start_line.size()) + " bytes unwritten in its stdout buffer\n"))
        << tree;
    EXPECT_THAT(tree, testing::ContainsRegex(R"(wrote on fd 1: "[^"]*" \(all of it copied from [0-9]+'s stdout )"
                                             R"(buffer at the fork\))"
                                             "\n"))
        << tree;
    const std::string graph = report_of(dir, {"--format=dot"}, fixture_path("leaves_its_line_in_the_buffer"));
    EXPECT_THAT(graph, testing::ContainsRegex(
                           R"(\\n1 line copied from [0-9]+'s stdout buffer at the fork, none of its own\\nexit 0")"))
        << graph;
    EXPECT_THAT(graph, Not(HasSubstr("printed parent"))) << graph;
}

struct Buffered {
    const char* name;
    std::string program;
    Stdout kind;
    std::size_t copies;   // the writes that begin with a copy of the first process's start line
    std::size_t children; // of the run
};

void PrintTo(const Buffered& buffered, std::ostream* out)
{
    *out << buffered.name;
}

class StartLineAtTheForks : public TracedJsonTest, public testing::WithParamInterface<Buffered> {};

TEST_P(StartLineAtTheForks, IsMarkedCopiedInEachChildWhereItWasLeftInTheBuffer)
{
    const Buffered& tested = GetParam();
    LaunchOptions started;
    started.args = {"--format=json", "-o", json_path(), tested.program};
    started.env = {no_leak_check};
    const RunResult run = run_program(fanout_trace_path(), tested.kind, started);
    ASSERT_EQ(exit_code(run), 0) << run.err;
    const JsonReport report = read_back();
    ASSERT_EQ(report.processes.size(), tested.children + 1);
    const ReportedProcess& first = report.processes.at(report.first);
    std::size_t copies = 0;
    for (const auto& [pid, process] : report.processes) {
        for (const auto& write : process.writes) {
            if (write.copied > 0) {
                // Exactly the first process's start line, at its start.
                ASSERT_FALSE(first.writes.empty());
                const std::string start_line = first.writes[0].text.substr(0, first.writes[0].text.find('\n') + 1);
                EXPECT_EQ(write.text.substr(0, write.copied), start_line) << "pid " << pid;
                EXPECT_NE(pid, report.first);
                ++copies;
            }
        }
    }
    EXPECT_EQ(copies, tested.copies);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StartLineAtTheForks,
    testing::Values(
        // Into a pipe the start line is still in the buffer at every fork:
        // each of the fifteen children writes its copy before its finish line.
        Buffered{"without_the_flush_into_a_pipe", FANOUT_WITHOUT_THE_FLUSH, Stdout::pipe, 15, 15},
        Buffered{"without_the_flush_into_a_file", FANOUT_WITHOUT_THE_FLUSH, Stdout::regular_file, 15, 15},
        // At a terminal the line is out at its line feed: nothing to copy.
        Buffered{"without_the_flush_at_a_terminal", FANOUT_WITHOUT_THE_FLUSH, Stdout::terminal, 0, 15},
        // fanout flushes before it forks.
        Buffered{"fanout_into_a_pipe", program_path(), Stdout::pipe, 0, 15}),
    [](const testing::TestParamInfo<Buffered>& param_info) { return std::string{param_info.param.name}; });

using StrippedStaticProgram = TracedTest<>;

TEST_F(StrippedStaticProgram, HasItsBufferUnreadAndNothingSaidOfIt)
{
    const std::string program = fixture_path("leaves_its_line_in_the_buffer_stripped");
    if (::access(program.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "no static C library to link " << program << " with when the build was configured";
    }
    const TempDir dir;
    const std::string tree = report_of(dir, {"--timeline"}, program);
    // The child's line is written as before, a copy as ever; but with no
    // symbol to find the buffer by, the tracer cannot tell, and does not
    // guess.
    EXPECT_THAT(tree, HasSubstr("wrote on fd 1: \"|START| "));
    EXPECT_THAT(tree, Not(HasSubstr("copied"))) << tree;
    EXPECT_THAT(tree, Not(HasSubstr("stdout buffer"))) << tree;
}

} // namespace
} // namespace fanout_test
