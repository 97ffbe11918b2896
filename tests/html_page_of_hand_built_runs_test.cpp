// SPDX-License-Identifier: MIT
// The page of --format=html for runs made by hand: what it draws of a
// zombie, the round times of its time axis, its marks of execs and of
// bytes that a fork copied, and what it makes of bytes that no page could
// show as they are.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// A tick of the time axis, as the page writes it: the x of its line, and
// its words.
struct Tick {
    double x = 0;
    std::string words;
};

std::vector<Tick> ticks_of(const std::string& page)
{
    const auto start = page.find("<g class=\"axis\">");
    const auto end = page.find("</g>", start);
    const std::string axis = page.substr(start, end - start);
    static const std::regex tick{R"re(<line x1="([0-9.]+)"[^>]*/><text[^>]*>([^<]*)</text>)re"};
    std::vector<Tick> ticks;
    for (auto each = std::sregex_iterator(axis.begin(), axis.end(), tick); each != std::sregex_iterator(); ++each) {
        ticks.push_back(Tick{std::stod((*each)[1]), (*each)[2]});
    }
    return ticks;
}

// The x of the process's end mark, which stands at the end of the run.
double end_mark_x(const std::string& page)
{
    static const std::regex mark{R"re(<g class="mark end"><title>[^<]*</title><line x1="([0-9.]+)")re"};
    std::smatch found;
    return std::regex_search(page, found, mark) ? std::stod(found[1]) : -1;
}

bool round_step(fanout_trace::Micros step)
{
    for (fanout_trace::Micros power = 1; power <= step; power *= 10) {
        if (step == power || step == 2 * power || step == 5 * power) {
            return true;
        }
    }
    return false;
}

class TheTimeAxisOfARun : public testing::TestWithParam<fanout_trace::Micros> {};

// Ticks at times a reader counts in, 1, 2 or 5 times a power of ten, from
// the start, each where the lanes draw its time, over the whole run.
TEST_P(TheTimeAxisOfARun, HasTicksAtRoundTimesFromItsStartToItsEnd)
{
    const fanout_trace::Micros end = GetParam();
    const std::string page = page_of(HandBuiltRun{100, 200, "/bin/p"}.exit(200, 0, end).run());
    const std::vector<Tick> ticks = ticks_of(page);
    ASSERT_GE(ticks.size(), 2U);
    EXPECT_LE(ticks.size(), 6U);
    static const std::regex words{R"(([0-9]+)(\.([0-9]+))? ms)"};
    std::vector<fanout_trace::Micros> times;
    std::size_t decimals = 0;
    for (const Tick& tick : ticks) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(tick.words, parts, words)) << tick.words;
        if (&tick == &ticks.front()) {
            decimals = static_cast<std::size_t>(parts[3].length());
        }
        EXPECT_EQ(static_cast<std::size_t>(parts[3].length()), decimals) << tick.words << ": written unlike the first";
        times.push_back(std::llround(std::stod(tick.words) * 1000));
    }
    EXPECT_EQ(times.front(), 0);
    const fanout_trace::Micros step = times[1] - times[0];
    EXPECT_TRUE(round_step(step)) << step << " us between ticks";
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(times[i], static_cast<fanout_trace::Micros>(i) * step) << ticks[i].words;
    }
    EXPECT_LE(times.back(), end) << "a tick beyond the end of the run";
    EXPECT_GT(times.back() + step, end) << "the run goes on past its last tick by more than a step";
    // Where the lanes draw that time: from the first tick's x at 0 to the
    // end mark's at the end.
    const double at_end = end_mark_x(page);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const double x = ticks[0].x + (at_end - ticks[0].x) * static_cast<double>(times[i]) / static_cast<double>(end);
        EXPECT_NEAR(ticks[i].x, x, 0.1) << ticks[i].words;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, TheTimeAxisOfARun,
                         testing::Values(750'481, 1, 7, 999, 1'000, 20'722, 12'345'678, 3'600'000'000),
                         [](const auto& end) { return std::to_string(end.param) + "_us"; });

TEST(HtmlPageOfAHandBuiltRun, MarksEachExecOnItsLaneAndSaysWhichBytesOfAWriteTheForkCopied)
{
    const std::string start = "|START| 200\n";
    const std::string page = page_of(HandBuiltRun{100, 200, "/bin/parent"}
                                         .fork(200, 0, 201, 10)
                                         .buffered(201, start)
                                         .write(201, 1, start + "mine\n", 20, start.size())
                                         .failed_exec(201, "/no/such", ENOENT, 25)
                                         .exec(201, "/bin/true", 28)
                                         .exit(201, 0, 30)
                                         .exit(200, 0, 90)
                                         .run());
    EXPECT_THAT(page, HasSubstr("<g class=\"mark exec bad\" tabindex=\"0\"><title>201&#39;s exec of /no/such failed "
                                "with ENOENT at 0.025 ms: it went on running what it ran</title><rect "));
    EXPECT_THAT(page, HasSubstr("<g class=\"mark exec\" tabindex=\"0\"><title>201 ran /bin/true (exec) at 0.028 "
                                "ms</title><rect "));
    EXPECT_THAT(page, HasSubstr("(the first 12 bytes copied from 200&#39;s stdout buffer at the fork)</title>"));
    // And the steps of the replay, in the page's data, as text for textContent.
    EXPECT_THAT(page, HasSubstr("[25,\"exec\",-1,\"201's exec of /no/such failed with ENOENT: not run\"]"));
    EXPECT_THAT(page, HasSubstr("[28,\"exec\",-1,\"201 ran /bin/true (exec)\"]"));
    EXPECT_THAT(page, HasSubstr("\"200 forked 201 in pass 0, which got a copy of the 12 bytes unwritten in 200's "
                                "stdout buffer\""));
    EXPECT_THAT(page, HasSubstr("\"201 wrote 2 lines on fd 1, 1 line of them copied from 200's stdout buffer at "
                                "the fork\""));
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

// What the page keeps of each write: the first 4 KiB, and 1 MiB of all the
// writes in the order they were written, each cut between two UTF-8
// sequences; what it leaves out, and what the run did not keep, is counted
// where the write is shown.
struct Kept {
    std::size_t times; // writes in a row that the page shows alike
    std::size_t shown; // bytes of each, all 'a'
    std::size_t more;  // bytes of each left out
};

struct PageOfWrites {
    const char* name;
    std::vector<std::string> writes; // in order, each by the first process
    std::size_t not_kept;            // bytes of the last write that the run did not keep
    std::vector<Kept> kept;
};

std::ostream& operator<<(std::ostream& out, const PageOfWrites& writes)
{
    return out << writes.name;
}

std::vector<std::string> writes_of(std::size_t times, const std::string& bytes)
{
    return {times, bytes};
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// Each write of the output pane as the page has it: its text, and the
// bytes of it that the page says it leaves out. (Read without a regular
// expression, whose matching recurses on each byte of a long write.)
std::vector<std::pair<std::string, std::size_t>> output_pane(const std::string& page)
{
    const auto start = page.find("<pre id=\"out\"");
    const std::string pane = page.substr(start, page.find("</pre>", start) - start);
    const std::string more = R"(<span class="more" data-more=")";
    std::vector<std::pair<std::string, std::size_t>> writes;
    for (auto at = pane.find("<span>"); at != std::string::npos; at = pane.find("<span>", at)) {
        at += 6;
        const auto end = pane.find('<', at);
        std::pair<std::string, std::size_t> write{pane.substr(at, end - at), 0};
        if (pane.compare(end, more.size(), more) == 0) {
            write.second = std::stoul(pane.substr(end + more.size()));
        }
        writes.push_back(std::move(write));
        at = end;
    }
    return writes;
}

class HtmlPageOfLargeWrites : public testing::TestWithParam<PageOfWrites> {};

TEST_P(HtmlPageOfLargeWrites, KeepsTheStartOfEachUpToItsBoundsAndCountsTheRest)
{
    HandBuiltRun made{100, 200, "/bin/writer"};
    for (const std::string& bytes : GetParam().writes) {
        made.write(200, 1, bytes, 5);
    }
    fanout_trace::Run run = made.exit(200, 0, 9).run();
    auto& last = run.processes.at(200).writes.back();
    last.result += static_cast<std::int64_t>(GetParam().not_kept);
    const std::string page = page_of(run);

    std::vector<std::pair<std::string, std::size_t>> expected;
    for (const Kept& kept : GetParam().kept) {
        expected.insert(expected.end(), kept.times, {std::string(kept.shown, 'a'), kept.more});
    }
    const auto pane = output_pane(page);
    ASSERT_EQ(pane.size(), expected.size());
    for (std::size_t at = 0; at < pane.size(); ++at) {
        EXPECT_EQ(pane[at].first.size(), expected[at].first.size()) << "write " << at;
        EXPECT_TRUE(pane[at].first == expected[at].first) << "write " << at << " is shown with more than 'a'";
        EXPECT_EQ(pane[at].second, expected[at].second) << "write " << at;
    }
    // The write's mark says so too.
    const std::size_t more = GetParam().kept.back().more;
    EXPECT_EQ(page.find("(and " + std::to_string(more) + " bytes more, not on this page)") != std::string::npos,
              more > 0);
}

constexpr std::size_t kib = 1024;

INSTANTIATE_TEST_SUITE_P(
    Writes, HtmlPageOfLargeWrites,
    testing::Values(PageOfWrites{"a_write_of_4_KiB", {std::string(4 * kib, 'a')}, 0, {{1, 4 * kib, 0}}},
                    PageOfWrites{"a_longer_write", {std::string(5000, 'a')}, 0, {{1, 4 * kib, 5000 - 4 * kib}}},
                    // Cut before the sequence that the bound would split.
                    PageOfWrites{"a_write_whose_bound_splits_a_sequence",
                                 {std::string(4 * kib - 1, 'a') + "\xC3\xA9"},
                                 0,
                                 {{1, 4 * kib - 1, 2}}},
                    PageOfWrites{"a_write_whose_bound_splits_an_emoji",
                                 {std::string(4 * kib - 2, 'a') + "\xF0\x9F\x98\x80"},
                                 0,
                                 {{1, 4 * kib - 2, 4}}},
                    // The run kept 16 bytes of a mebibyte (--max-write-bytes=16).
                    PageOfWrites{
                        "a_write_that_the_run_kept_short", {std::string(16, 'a')}, 1'048'560, {{1, 16, 1'048'560}}},
                    // 1 MiB in all: 256 writes of 4 KiB, and then none.
                    PageOfWrites{"writes_past_a_mebibyte_in_all",
                                 writes_of(300, std::string(4 * kib, 'a')),
                                 0,
                                 {{256, 4 * kib, 0}, {44, 0, 4 * kib}}},
                    PageOfWrites{"a_write_that_reaches_a_mebibyte_in_all",
                                 joined(writes_of(256, std::string(4 * kib - 1, 'a')), {std::string(4 * kib, 'a')}),
                                 0,
                                 {{256, 4 * kib - 1, 0}, {1, 256, 4 * kib - 256}}}),
    [](const testing::TestParamInfo<PageOfWrites>& writes) { return std::string{writes.param.name}; });

} // namespace
} // namespace fanout_test
