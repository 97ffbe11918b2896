// SPDX-License-Identifier: MIT
// The JSON report keeps whatever bytes a program writes: as a string that a
// strict parser takes, with U+FFFD for exactly the bytes that are not
// well-formed UTF-8, and then as base64 that gives the bytes back exactly.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hex.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

// One write and the text that the report must give for it.
struct Written {
    std::string bytes;
    std::string text;
};

// U+FFFD, as UTF-8.
constexpr const char* replacement = "\xef\xbf\xbd";

// Every byte value at each place of a base64 group, in a write that fills
// the group and in one that ends there (base64 with two '=', one, none),
// between ASCII letters: alone, a byte from 0x80 up starts or continues no
// well-formed sequence.
std::vector<Written> every_byte()
{
    const std::string R = replacement;
    std::vector<Written> all;
    for (std::size_t place = 0; place < 3; ++place) {
        for (int value = 0; value < 256; ++value) {
            const std::string byte(1, static_cast<char>(value));
            const std::string shown = value < 0x80 ? byte : R;
            const std::string before(place, 'a');
            all.push_back({before + byte + std::string(2 - place, 'z'), before + shown + std::string(2 - place, 'z')});
            all.push_back({before + byte, before + shown});
        }
    }
    return all;
}

// Sequences that look like UTF-8 and are not, and the edges of those that are.
std::vector<Written> sequences()
{
    const std::string R = replacement;
    return {
        // Overlong forms.
        {"\xc0\xaf", R + R},
        {"\xc1\xbf", R + R},
        {"\xe0\x80\xaf", R + R + R},
        {"\xe0\x9f\xbf", R + R + R},
        {"\xf0\x80\x80\xaf", R + R + R + R},
        {"\xf0\x8f\xbf\xbf", R + R + R + R},
        // Surrogates, alone and as a pair.
        {"\xed\xa0\x80", R + R + R},
        {"\xed\xbf\xbf", R + R + R},
        {"\xed\xa0\xbd\xed\xb8\x80", R + R + R + R + R + R},
        // Above U+10FFFF, and the old five- and six-byte forms.
        {"\xf4\x90\x80\x80", R + R + R + R},
        {"\xf5\x80\x80\x80", R + R + R + R},
        {"\xf7\xbf\xbf\xbf", R + R + R + R},
        {"\xf8\x88\x80\x80\x80", R + R + R + R + R},
        {"\xfc\x84\x80\x80\x80\x80", R + R + R + R + R + R},
        // Cut short: at the end of the write, and before ASCII or another sequence.
        {"\xc3", R},
        {"\xe2\x82", R + R},
        {"\xf0\x9f\x98", R + R + R},
        {"\xe2\x82x", R + R + "x"},
        {"\xf0\x9f\xc3\xa9", R + R + "\xc3\xa9"},
        {"\xc3\xc3\xa9", R + "\xc3\xa9"},
        // A stray continuation byte after a whole sequence.
        {"\xc3\xa9\xa9", "\xc3\xa9" + R},
        // Well-formed, at the edges of each length and around the surrogates.
        {"\xc2\x80", "\xc2\x80"},
        {"\xdf\xbf", "\xdf\xbf"},
        {"\xe0\xa0\x80", "\xe0\xa0\x80"},
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"\xee\x80\x80", "\xee\x80\x80"},
        {"\xef\xbf\xbf", "\xef\xbf\xbf"},
        {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"\xf0\x9f\x98\x80 caf\xc3\xa9", "\xf0\x9f\x98\x80 caf\xc3\xa9"},
        // What a JSON string must escape, with bytes that are not UTF-8 beside them.
        {std::string{"\"\\/\b\f\n\r\t\x7f\0\xff", 11}, std::string{"\"\\/\b\f\n\r\t\x7f\0", 10} + R},
    };
}

class JsonEncoding : public TracedTest<> {};

TEST_F(JsonEncoding, GivesEveryByteAsTextThatAStrictParserTakesAndExactlyAsBase64)
{
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::vector<Written> writes = every_byte();
    const auto more = sequences();
    writes.insert(writes.end(), more.begin(), more.end());
    const TempDir dir;
    std::vector<std::string> args{"--format=json", "--timeline", "-o", dir / "run.json", fixture_path("writes_hex")};
    std::string all_bytes;
    for (const auto& write : writes) {
        args.push_back(to_hex(write.bytes));
        all_bytes += write.bytes;
    }

    const RunResult run = run_tracer(args);
    ASSERT_THAT(run.problem, IsEmpty());
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;
    ASSERT_EQ(run.out, all_bytes) << "the fixture did not write what it was given";
    std::string why;
    const auto report = read_json_report(dir / "run.json", why);
    ASSERT_TRUE(report) << why;
    ASSERT_EQ(report->processes.size(), 1U);
    const auto& reported = report->processes.at(report->first).writes;
    ASSERT_EQ(reported.size(), writes.size());

    for (std::size_t at = 0; at < writes.size(); ++at) {
        const auto& write = writes[at];
        const auto& seen = reported[at];
        const std::string bytes = to_hex(write.bytes);
        EXPECT_EQ(seen.fd, 1) << bytes;
        EXPECT_EQ(seen.result, static_cast<long long>(write.bytes.size())) << bytes;
        EXPECT_EQ(to_hex(seen.text), to_hex(write.text)) << "the text of " << bytes;
        if (write.text == write.bytes) {
            EXPECT_EQ(seen.exact, std::nullopt) << "base64 beside well-formed UTF-8 " << bytes;
        } else {
            ASSERT_TRUE(seen.exact) << "no base64 for " << bytes;
            EXPECT_EQ(to_hex(*seen.exact), bytes);
        }
    }
    const auto write_events = std::count_if(report->events.begin(), report->events.end(),
                                            [](const auto& event) { return event.kind == "write"; });
    EXPECT_EQ(static_cast<std::size_t>(write_events), writes.size());
}

} // namespace
} // namespace fanout_test
