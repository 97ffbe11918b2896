// SPDX-License-Identifier: MIT
// The page of --format=html for runs made by hand: what it draws of a
// zombie, and what it makes of bytes that no page could show as they are.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encodings.hpp"
#include "hand_built_run.hpp"
#include "report.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::Not;

std::string page_of(const fanout_trace::Run& run)
{
    std::ostringstream out;
    fanout_trace::write_html(out, run);
    return out.str();
}

// A parent that made one child, which ended first and stayed a zombie
// until its parent reaped it.
fanout_trace::Run parent_and_child()
{
    return HandBuiltRun{100, 200, "/bin/parent"}
        .fork(200, 0, 201, 10)
        .write(201, 1, "child\n", 20)
        .exit(201, 0, 30)
        .exit(200, 0, 90)
        .run();
}

TEST(HtmlPageOfAHandBuiltRun, DrawsAZombieBandOnlyWhereTheRunKnowsWhoReaped)
{
    fanout_trace::Run run = parent_and_child();
    // The key shows the band too; a lane's band says whose it is.
    EXPECT_THAT(page_of(run), Not(HasSubstr("was a zombie")));
    run.processes.at(201).reaped = fanout_trace::Reap{200, 80, 0};
    const std::string page = page_of(run);
    EXPECT_THAT(page,
                testing::ContainsRegex("<rect class=\"zombie\" fill=\"url\\(#hatch\\)\" x=\"[0-9.]+\" y=\"[0-9.]+\" "
                                       "width=\"[0-9.]+\" height=\"[0-9.]+\"><title>201 was a zombie from "
                                       "0.030 ms until 200 reaped it at 0.080 ms</title>"));
}

TEST(HtmlPageOfAHandBuiltRun, NamesTheOrderAndItsSeedAndEachNoteAsTheOtherReportsDo)
{
    fanout_trace::Run run = parent_and_child();
    EXPECT_THAT(page_of(run), Not(HasSubstr("id=\"order\"")));
    EXPECT_THAT(page_of(run), Not(HasSubstr("id=\"notes\"")));
    run.order = fanout_trace::RunOrder{"random", 7};
    run.notes = {"the order was relaxed at <b>201</b>"};
    const std::string page = page_of(run);
    EXPECT_THAT(page, HasSubstr("<p id=\"order\">order: random, seed 7, one process at a time</p>"));
    EXPECT_THAT(page, HasSubstr("<li>note: the order was relaxed at &lt;b&gt;201&lt;/b&gt;</li>"));
}

struct Bytes {
    const char* name;
    std::string written;
    std::string shown; // as the page's text has it
};

std::ostream& operator<<(std::ostream& out, const Bytes& bytes)
{
    return out << bytes.name;
}

class HtmlPageOfWrittenBytes : public testing::TestWithParam<Bytes> {};

TEST_P(HtmlPageOfWrittenBytes, ShowsThemAsTextInWellFormedUtf8WithNoControlCharacterLeft)
{
    const fanout_trace::Run run =
        HandBuiltRun{100, 200, "/bin/writer"}.write(200, 1, GetParam().written, 5).exit(200, 0, 9).run();
    const std::string page = page_of(run);
    EXPECT_TRUE(fanout_trace::is_utf8(page));
    EXPECT_THAT(page, HasSubstr("<span>" + GetParam().shown + "</span>")) << "the output pane without script";
    // The data the scripts read cannot end an element early: each
    // "</script", in any case, is the end of a script element the page
    // opened.
    std::string lowered = page;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    const auto count = [&lowered](const std::string& text) {
        std::size_t found = 0;
        for (auto at = lowered.find(text); at != std::string::npos; at = lowered.find(text, at + 1)) {
            ++found;
        }
        return found;
    };
    EXPECT_GE(count("<script"), 1U);
    EXPECT_EQ(count("</script"), count("<script")) << page;
    for (const char c : page) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 || c == '\n' || c == '\t') << "control byte " << static_cast<int>(byte);
        EXPECT_NE(byte, 0x7F);
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, HtmlPageOfWrittenBytes,
                         testing::Values(Bytes{"escape_sequence", "\x1b[31mred\x1b[0m\n",
                                               "\xE2\x90\x9B[31mred\xE2\x90\x9B[0m\n"},
                                         Bytes{"nul_and_carriage_return", std::string{"a\0b\r\n", 5},
                                               "a\xE2\x90\x80"
                                               "b\xE2\x90\x8D\n"},
                                         Bytes{"delete", "x\x7Fy\n", "x\xE2\x90\xA1y\n"},
                                         Bytes{"not_utf8", "\xFF\xC0\x80 \xE2\x82\n",
                                               "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\n"},
                                         Bytes{"markup", "<b>&amp;</b>\n", "&lt;b&gt;&amp;amp;&lt;/b&gt;\n"},
                                         Bytes{"end_of_a_script", "</script x>\n", "&lt;/script x&gt;\n"},
                                         Bytes{"end_of_a_script_in_capitals", "</SCRIPT>\n", "&lt;/SCRIPT&gt;\n"}),
                         [](const auto& bytes) { return std::string{bytes.param.name}; });

} // namespace
} // namespace fanout_test
