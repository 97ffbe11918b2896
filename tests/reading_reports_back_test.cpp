// SPDX-License-Identifier: MIT
// --replay reads a report back through nlohmann-json, strictly: it must take
// every report that fanout-trace writes and give back the same record of the
// order the processes ran in, and refuse, saying where and why, a file that
// is not JSON or not such a report, a name twice in one object among them,
// in time in proportion to the file however many members an object has.
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deadline.hpp"
#include "hand_built_run.hpp"
#include "report.hpp"
#include "schedule_record.hpp"
#include "temp_dir.hpp"
#if FANOUT_JSON_READER
#include "json_reader.hpp"
#endif

namespace fanout_test {
namespace {

using fanout_trace::ParentSeen;
using fanout_trace::PointKind;
using testing::HasSubstr;

#if FANOUT_JSON_READER

using fanout_trace::json::member;
using fanout_trace::json::parse;
using fanout_trace::json::Value;
using fanout_trace::json::whole;

TEST(JsonReader, ReadsEachKindOfValueAndKeepsTheMembersInTheirOrder)
{
    // The literal is raw, so the escapes reach the parser undecoded. Among them are a surrogate
    // pair, which must become one four-byte UTF-8 character, and hex digits in both cases.
    const auto parsed = parse(R"( {"b": [1, -20, 9007199254740993, 2.5, 1e3], "a": {"t": true, "f": false},
        "n": null, "s": "tab\t \"q\" \\ \/ \u00e9 \ud83d\ude00 caf\u00C9", "empty": [], "o": {}} )");
    ASSERT_TRUE(parsed.value) << parsed.fault.what;
    const Value& value = *parsed.value;
    ASSERT_EQ(value.size(), 6U);
    // "b" stands before "a" in the text, so an object that sorted its members by name would fail
    // here.
    EXPECT_EQ(value.begin().key(), "b");
    EXPECT_EQ(std::next(value.begin()).key(), "a");
    const Value& numbers = *member(value, "b");
    ASSERT_EQ(numbers.size(), 5U);
    EXPECT_EQ(whole(numbers[0]), 1);
    EXPECT_EQ(whole(numbers[1]), -20);
    EXPECT_EQ(whole(numbers[2]), 9007199254740993); // more than a double holds
    // A number with a fraction is still a valid value, read as a double below; it is only not a
    // whole one.
    EXPECT_FALSE(whole(numbers[3]));
    EXPECT_DOUBLE_EQ(numbers[3].get<double>(), 2.5);
    EXPECT_FALSE(whole(numbers[4])) << "an exponent makes no whole number of a report's";
    const Value& a = *member(value, "a");
    EXPECT_EQ(*member(a, "t"), true);
    EXPECT_EQ(*member(a, "f"), false);
    EXPECT_TRUE(member(value, "n")->is_null());
    EXPECT_EQ(member(value, "s")->get<std::string>(), "tab\t \"q\" \\ / \xC3\xA9 \xF0\x9F\x98\x80 caf\xC3\x89");
    EXPECT_TRUE(member(value, "empty")->is_array());
    EXPECT_TRUE(member(value, "empty")->empty());
    EXPECT_TRUE(member(value, "o")->is_object());
    // A name that is not there and a value that is not an object both give a null pointer, so a
    // caller has to check before dereferencing.
    EXPECT_EQ(member(value, "missing"), nullptr);
    EXPECT_EQ(member(numbers, "b"), nullptr) << "an array has no members";
    // The value is 2^64 - 1, above the signed maximum of 2^63 - 1. It must be refused rather than
    // wrap around to -1.
    EXPECT_FALSE(whole(Value(18446744073709551615U))) << "more than 64 bits signed hold";
}

struct FaultCase {
    const char* name;
    std::string text;
    std::size_t line;
    // Lines and columns count from 1, and columns count bytes, not characters. In
    // stray_continuation_byte the quote is column 1, the two bytes of the accented letter are 2
    // and 3, and the stray byte is 4.
    std::size_t column;
    const char* says;
};

// GoogleTest prints a parameter through this operator when it lists or reports a case; without it,
// it would fall back to dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const FaultCase& c)
{
    return out << c.name;
}

class AFaultyText : public testing::TestWithParam<FaultCase> {};

TEST_P(AFaultyText, IsRefusedWithWhereAndWhy)
{
    const auto parsed = parse(GetParam().text);
    ASSERT_FALSE(parsed.value);
    EXPECT_EQ(parsed.fault.line, GetParam().line);
    EXPECT_EQ(parsed.fault.column, GetParam().column);
    EXPECT_THAT(parsed.fault.what, HasSubstr(GetParam().says));
    // The library's own exception texts carry this prefix, so finding it would mean that one was
    // passed through as it was.
    EXPECT_THAT(parsed.fault.what, testing::Not(HasSubstr("json.exception"))) << "in our words, not the library's";
}

// An object of `members` members, one a line after the brace's, whose last
// is named as its first where `twice`.
std::string many_members(std::size_t members, bool twice)
{
    std::string text = "{\n";
    for (std::size_t m = 0; m < members; ++m) {
        text += "\"member " + std::to_string(m) + "\": " + std::to_string(m) + ",\n";
    }
    return text + (twice ? "\"member 0\": 0}" : "\"last\": 0}");
}

// The position is that of the first byte that cannot be accepted, or of the start of the item at
// fault. A repeated name is reported at the opening quote of its second use: column 10 in
// name_twice. In tree_report the leading 100 is a complete JSON number, so the fault is the text
// after it, at column 5. A high surrogate is faulted at column 8, where the low one should begin,
// but a lone low one at its own backslash. Where an inner and an outer object both repeat a name,
// the inner one comes first in the text and is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Texts, AFaultyText,
    testing::Values(
        FaultCase{"empty", "", 1, 1, "ends where a value should be"},
        FaultCase{"plain_text", "fanout-trace: 16 processes", 1, 1, "not a JSON value"},
        FaultCase{"tree_report", "100 fanout, exit 0\n`- 101 pass 0", 1, 5, "text after the end"},
        FaultCase{"second_value", "{} []", 1, 4, "text after the end"},
        FaultCase{"comment", "[1] // a note", 1, 5, "text after the end"},
        FaultCase{"byte_order_mark", "\xEF\xBB\xBF{}", 1, 1, "byte order mark"},
        FaultCase{"cut_object", "{\n  \"a\": 1,\n", 3, 1, "member's name"},
        FaultCase{"trailing_comma", "[1,\n 2,]", 2, 4, "not a JSON value"},
        FaultCase{"name_twice", R"({"a": 1, "a": 2})", 1, 10, "\"a\" is there twice"},
        FaultCase{"name_twice_in_two_spellings", R"({"a\"b": 1, "a\u0022b": 2})", 1, 13, "there twice"},
        FaultCase{"name_twice_with_a_quote_in_it", R"({"a\"b": 1, "a\"b": 2})", 1, 13, "there twice"},
        FaultCase{"name_twice_in_an_inner_object", R"({"a": {"b": 1, "b": 2}, "a": 3})", 1, 16, "\"b\" is there twice"},
        FaultCase{"name_twice_in_a_large_object", many_members(100, true), 102, 1, "\"member 0\" is there twice"},
        FaultCase{"missing_colon", R"({"a" 1})", 1, 6, "':'"},
        FaultCase{"missing_comma_in_an_object", R"({"a": 1 "b": 2})", 1, 9, "',' or '}'"},
        FaultCase{"missing_comma_in_an_array", "[1 true]", 1, 4, "',' or ']'"},
        FaultCase{"name_not_a_string", "{1: 2}", 1, 2, "member's name in double quotes"},
        FaultCase{"leading_zero", "[01]", 1, 2, "leading zero"},
        FaultCase{"negative_leading_zero", "[-01]", 1, 2, "leading zero"},
        FaultCase{"minus_alone", "[-]", 1, 3, "digits after '-'"}, FaultCase{"bare_point", "1.", 1, 3, "decimal point"},
        FaultCase{"bare_exponent", "1e+", 1, 4, "exponent"}, FaultCase{"cut_word", "[tru]", 1, 2, "not a JSON value"},
        FaultCase{"word_run_on", "[truex]", 1, 2, "not a JSON value"},
        FaultCase{"raw_line_feed", "\"a\nb\"", 1, 3, "control character"},
        FaultCase{"not_utf8", "\"caf\xE9\"", 1, 5, "not UTF-8"},
        FaultCase{"cut_utf8_sequence", "[\"\xE2\x82\"]", 1, 3, "not UTF-8"},
        FaultCase{"stray_continuation_byte", "\"\xC3\xA9\x80\"", 1, 4, "not UTF-8"},
        FaultCase{"surrogate_in_utf8", "\"\xED\xA0\x80\"", 1, 2, "not UTF-8"},
        FaultCase{"lone_high_surrogate", R"("\ud800")", 1, 8, "no low one follows"},
        FaultCase{"lone_low_surrogate", R"("\udc00")", 1, 2, "lone low surrogate"},
        FaultCase{"unknown_escape", R"("\x41")", 1, 3, "unknown escape"},
        FaultCase{"short_unicode_escape", R"("\u12g4")", 1, 6, "four hex digits"},
        FaultCase{"cut_string", "\"abc", 1, 5, "cut short"},
        FaultCase{"too_deep", std::string(100, '['), 1, 66, "deeper than 64"}),
    [](const testing::TestParamInfo<FaultCase>& param) { return std::string{param.param.name}; });

// The processor time this thread has spent, which no other process's load
// changes.
double thread_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Seconds and nanoseconds are joined into one number: 1 s and 250,000,000 ns give 1.25.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A check of each name against those before it grows with the square of
// their number: 300,000 members took a minute and a half of processor time
// so. Read in proportion to the text, they take a small part of a second,
// the bound many times that; on a machine where everything takes longer
// (an emulated one), both take as many times longer, and so does the bound.
TEST(JsonReader, ReadsAnObjectOfManyMembersInTimeInProportionToItsSize)
{
    constexpr std::size_t members = 300'000;
    constexpr double bound = 10.0 * time_scale;
    // Both outcomes are timed. The repeated name is the very first one, met again at the very end,
    // so it is found only if every name is remembered, and the whole text is read before the
    // refusal.
    for (const bool twice : {false, true}) {
        const std::string text = many_members(members, twice);
        // The clock starts after the text is built, so only the parsing is measured.
        const double start = thread_seconds();
        const auto parsed = parse(text);
        const double spent = thread_seconds() - start;
        EXPECT_LT(spent, bound) << "seconds of processor time to read " << members << " members";
        if (twice) {
            ASSERT_FALSE(parsed.value);
            EXPECT_EQ(parsed.fault.line, members + 2);
            EXPECT_EQ(parsed.fault.column, 1U);
            EXPECT_THAT(parsed.fault.what, HasSubstr("\"member 0\" is there twice"));
        } else {
            ASSERT_TRUE(parsed.value) << parsed.fault.what;
            ASSERT_EQ(parsed.value->size(), members + 1);
            EXPECT_EQ(parsed.value->begin().key(), "member 0");
            EXPECT_EQ(std::prev(parsed.value->end()).key(), "last");
        }
    }
}

// A run whose record names every kind of point and both answers of getppid.
fanout_trace::Run recorded_run()
{
    // The order of the calls is the order of the record, and tests below depend on it. Counted
    // from 0, entry 8 is the exec of 102, entry 10 is the wait of 101, and the last is the exit of
    // 101. Adding or moving a point shifts those positions.
    return HandBuiltRun{99, 100, "/home/ada/fanout"}
        .point(100, PointKind::getppid, ParentSeen::parent)
        .point(100, PointKind::write)
        .write(100, 1, "start parent_pid: 99\n", 5)
        .point(100, PointKind::fork_made)
        .fork(100, 0, 101, 10)
        .point(100, PointKind::fork_failed)
        .failed_fork(100, 1, EAGAIN, 12)
        .point(101, PointKind::other)
        .point(101, PointKind::fork_made)
        .fork(101, 1, 102, 20)
        .point(100, PointKind::exit)
        .exit(100, 0, 30)
        .point(102, PointKind::other)
        .point(102, PointKind::exec)
        .exec(102, "/bin/true", 35)
        .point(102, PointKind::getppid, ParentSeen::adopter)
        .point(101, PointKind::wait)
        .point(101, PointKind::wait_returned)
        .point(102, PointKind::exit)
        .exit(102, 0, 40)
        .point(101, PointKind::exit)
        .exit(101, 0, 50)
        .run();
}

TEST(ARecordedSchedule, IsReadBackFromItsJsonReportPointForPoint)
{
    const fanout_trace::Run run = recorded_run();
    const TempDir dir;
    const std::string path = dir / "run.json";
    // The stream is a temporary, destroyed at the end of this statement, so the report is flushed
    // and the file closed before read_schedule opens it.
    std::ofstream{path} << [&run] {
        std::ostringstream report;
        fanout_trace::write_json(report, run, true);
        return report.str();
    }();
    std::string why;
    const auto recorded = fanout_trace::read_schedule(path, why);
    ASSERT_TRUE(recorded) << why;
    EXPECT_EQ(recorded->program, "/home/ada/fanout");
    // The sizes must be known to match before the loop indexes both lists with one counter.
    ASSERT_EQ(recorded->points.size(), run.schedule.size());
    for (std::size_t at = 0; at < run.schedule.size(); ++at) {
        const auto& written = run.schedule[at];
        const auto& read = recorded->points[at];
        EXPECT_EQ(read.kind, written.kind) << "point " << at;
        EXPECT_EQ(read.place, written.place) << "point " << at;
        EXPECT_EQ(read.step, written.step) << "point " << at;
        EXPECT_EQ(read.pid, written.pid) << "point " << at;
        EXPECT_EQ(read.parent_seen, written.parent_seen) << "point " << at;
    }
    // The places, as the tree gives them: the first process's grandchild
    // made in its parent's pass 1, below the child of pass 0.
    EXPECT_EQ(recorded->points.back().place, (fanout_trace::Place{0}));
    // Entry 8 belongs to pid 102: the first process made 101 in pass 0, and 101 made 102 in pass
    // 1, which gives the place {0, 1}. The last entry is the exit of 101, whose place is {0}.
    EXPECT_EQ(recorded->points[8].place, (fanout_trace::Place{0, 1}));
}

struct RefusedFile {
    const char* name;
    std::string contents; // none written where empty and `missing`
    bool missing;
    // The message must hold each of these parts: the cause, and the options that would make a
    // usable report.
    std::vector<const char*> says;
};

// Names the case in GoogleTest's output, where the contents could be a whole report.
std::ostream& operator<<(std::ostream& out, const RefusedFile& c)
{
    return out << c.name;
}

class AFileThatHoldsNoRecord : public testing::TestWithParam<RefusedFile> {};

TEST_P(AFileThatHoldsNoRecord, IsRefusedWithItsCauseAndTheFix)
{
    const TempDir dir;
    const std::string path = dir / "run.json";
    // In the missing case the path is inside a directory that exists, so the file itself is the
    // only thing that is not there.
    if (!GetParam().missing) {
        std::ofstream{path} << GetParam().contents;
    }
    std::string why;
    EXPECT_FALSE(fanout_trace::read_schedule(path, why));
    // The message has to name the file in every case, whatever the cause.
    EXPECT_THAT(why, HasSubstr(path));
    for (const char* part : GetParam().says) {
        EXPECT_THAT(why, HasSubstr(part));
    }
}

std::string report_without_timeline()
{
    std::ostringstream report;
    // The same run written without the timeline: a proper report in every other way, so the
    // refusal can only be about the absent record.
    fanout_trace::write_json(report, recorded_run(), false);
    return report.str();
}

std::string report_with_a_bad_point()
{
    std::ostringstream report;
    fanout_trace::write_json(report, recorded_run(), true);
    std::string text = report.str();
    // The closing quote keeps the search from stopping at "wait_returned". The first match is the
    // wait of pid 101, entry 10 of the record counted from 0, which is the number the refusal must
    // give.
    const auto at = text.find(R"("point": "wait")");
    // The text replaced is 15 characters long: 7 for the quoted key, 2 for the colon and space, 6
    // for the quoted kind. The search and this length follow the spacing that write_json uses; if
    // the text were not found, replace would throw.
    text.replace(at, 15, R"("point": "nap")");
    return text;
}

// Each case fails at a later stage than the one before: the file cannot be opened, is not JSON, is
// JSON of another kind, is a report without a record, or holds a record with one bad entry. The
// expected parts tell these stages apart, so a check that fired too early would give the wrong
// cause.
INSTANTIATE_TEST_SUITE_P(
    Files, AFileThatHoldsNoRecord,
    testing::Values(
        RefusedFile{"missing", "", true, {"cannot read", "No such file", "--format=json --timeline"}},
        RefusedFile{"tree_report",
                    "100 fanout, exit 0\n",
                    false,
                    {"is not JSON (line 1, column 5: text after the end", "--timeline -o"}},
        RefusedFile{"other_json",
                    R"({"name": "fanout", "version": 1})",
                    false,
                    {"not a report of fanout-trace", "--format=json --timeline"}},
        RefusedFile{"without_timeline", report_without_timeline(), false, {"without --timeline", "--timeline -o"}},
        RefusedFile{"bad_point", report_with_a_bad_point(), false, {"entry 10", "no kind of point", "--timeline"}}),
    [](const testing::TestParamInfo<RefusedFile>& param) { return std::string{param.param.name}; });

#else

// Built without nlohmann-json, --replay says what to install.
TEST(AReplayFile, IsRefusedWithThePackageToInstallWhereTheReaderIsLeftOut)
{
    const TempDir dir;
    const std::string path = dir / "run.json";
    // The file exists and holds valid JSON, so neither a missing file nor bad syntax can be the
    // cause of the refusal.
    std::ofstream{path} << "{}";
    std::string why;
    EXPECT_FALSE(fanout_trace::read_schedule(path, why));
    EXPECT_THAT(why, HasSubstr("built without nlohmann-json"));
    EXPECT_THAT(why, HasSubstr("apt-get install nlohmann-json3-dev"));
}

#endif

} // namespace
} // namespace fanout_test
