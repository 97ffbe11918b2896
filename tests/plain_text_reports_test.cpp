// SPDX-License-Identifier: MIT
// The tree and the graph are plain printable text, whatever the traced
// program writes or is called: a terminal that shows them runs no escape
// sequence of the program's, and each line stays one line.
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_contents.hpp"
#include "hex.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

// Bytes that a terminal acts on, or that are not text: ESC sequences (CSI
// and OSC), C1 controls raw and as UTF-8, DEL, backspace, carriage return,
// a line feed, bidirectional overrides and bytes that are not UTF-8.
// The override is put together from two parts, for the linters.
std::string hostile_bytes()
{
    return std::string{"\x1b[2J\x1b]0;title\x07\x9b\x85\x90\x9f\xc2\x9b\x7f\b\r\n\xe2\x80"} + "\xae\xff\xc3";
}

// What a report may hold: printable ASCII and line feeds, and in a UTF-8
// locale the tree's drawing and the timeline's unit.
std::string outside_plain_text(std::string_view report, bool utf8)
{
    static constexpr std::string_view allowed[] = {"├", "└", "│", "─", "µ"};
    std::string found;
    while (!report.empty()) {
        const auto* drawn = std::find_if(std::begin(allowed), std::end(allowed),
                                         [&report](std::string_view glyph) { return report.starts_with(glyph); });
        if (utf8 && drawn != std::end(allowed)) {
            report.remove_prefix(drawn->size());
            continue;
        }
        const char c = report.front();
        if (c != '\n' && (c < ' ' || c > '~')) {
            found += to_hex(std::string(1, c)) + " ";
        }
        report.remove_prefix(1);
    }
    return found;
}

struct Report {
    const char* name;
    std::vector<std::string> options;
    const char* locale;
};

class TextReport : public TracedTest<testing::TestWithParam<Report>> {};

TEST_P(TextReport, IsPlainTextWhateverTheProgramWritesOrIsCalled)
{
    const TempDir dir;
    const std::string hostile = hostile_bytes();
    const std::string program = dir / ("odd" + hostile + "name");
    std::filesystem::copy_file(fixture_path("writes_hex"), program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    LaunchOptions options;
    options.args = GetParam().options;
    options.args.insert(options.args.end(), {"-o", dir / "report", program, to_hex(hostile), to_hex("\x1b[31mred\n")});
    options.env = {no_leak_check, std::string{"LC_ALL="} + GetParam().locale};
    const RunResult run = run_program(fanout_trace_path(), Stdout::pipe, options);
    ASSERT_THAT(run.problem, IsEmpty());
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;
    ASSERT_EQ(run.out, hostile + "\x1b[31mred\n");

    const std::string report = file_contents(dir / "report");
    ASSERT_THAT(report, HasSubstr("odd")) << "the report does not name the program";
    EXPECT_THAT(outside_plain_text(report, std::string{GetParam().locale} == "C.UTF-8"), IsEmpty()) << report;
}

INSTANTIATE_TEST_SUITE_P(Reports, TextReport,
                         testing::Values(Report{"tree", {"--timeline"}, "C"},
                                         Report{"tree_in_utf8", {"--timeline"}, "C.UTF-8"},
                                         Report{"graph", {"--format=dot"}, "C.UTF-8"}),
                         [](const auto& test) { return std::string{test.param.name}; });

// The messages that name a program that cannot be found or run are plain
// text as well: they reach the terminal as the report does.
class MessageNamingTheProgram : public TracedTest<testing::TestWithParam<const char*>> {};

TEST_P(MessageNamingTheProgram, IsPlainText)
{
    const TempDir dir;
    const std::string name = std::string{GetParam()} + "odd" + hostile_bytes() + "name";
    const RunResult run = run_tracer({name.find('/') != std::string::npos ? dir / name : name});
    ASSERT_THAT(run.problem, IsEmpty());
    ASSERT_THAT(run.err, HasSubstr("odd"));
    EXPECT_THAT(outside_plain_text(run.err, false), IsEmpty()) << run.err;
}

// Not in PATH, and not there at all.
INSTANTIATE_TEST_SUITE_P(Programs, MessageNamingTheProgram, testing::Values("", "./"),
                         [](const auto& test) { return std::string{*test.param == '\0' ? "not_in_path" : "missing"}; });

} // namespace
} // namespace fanout_test
