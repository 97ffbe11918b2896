// SPDX-License-Identifier: MIT
// --replay reads a report back with a JSON reader of fanout-trace's own:
// it must take every report that fanout-trace writes and give back the same
// record of the order the processes ran in, and refuse, saying where and
// why, a file that is not JSON or not such a report.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand_built_run.hpp"
#include "json_reader.hpp"
#include "report.hpp"
#include "schedule_record.hpp"
#include "temp_dir.hpp"

namespace fanout_test {
namespace {

using fanout_trace::ParentSeen;
using fanout_trace::PointKind;
using fanout_trace::json::is;
using fanout_trace::json::member;
using fanout_trace::json::parse;
using fanout_trace::json::Value;
using testing::HasSubstr;

TEST(JsonReader, ReadsEachKindOfValueAndKeepsTheMembersInTheirOrder)
{
    const auto parsed = parse(R"( {"b": [1, -20, 9007199254740993, 2.5, 1e3], "a": {"t": true, "f": false},
        "n": null, "s": "tab\t \"q\" \\ \/ \u00e9 \ud83d\ude00 caf\u00C9", "empty": [], "o": {}} )");
    ASSERT_TRUE(parsed.value) << parsed.fault.what;
    const Value& value = *parsed.value;
    ASSERT_EQ(value.names.size(), 6U);
    EXPECT_EQ(value.names[0], "b");
    EXPECT_EQ(value.names[1], "a");
    const Value& numbers = *member(value, "b");
    ASSERT_EQ(numbers.items.size(), 5U);
    EXPECT_EQ(numbers.items[0].whole, 1);
    EXPECT_EQ(numbers.items[1].whole, -20);
    EXPECT_EQ(numbers.items[2].whole, 9007199254740993); // more than a double holds
    EXPECT_FALSE(numbers.items[3].whole);
    EXPECT_EQ(numbers.items[3].text, "2.5");
    EXPECT_FALSE(numbers.items[4].whole);
    const Value& a = *member(value, "a");
    EXPECT_TRUE(member(a, "t")->boolean);
    EXPECT_TRUE(is(*member(a, "f"), Value::Type::boolean));
    EXPECT_FALSE(member(a, "f")->boolean);
    EXPECT_TRUE(is(*member(value, "n"), Value::Type::null));
    EXPECT_EQ(member(value, "s")->text, "tab\t \"q\" \\ / \xC3\xA9 \xF0\x9F\x98\x80 caf\xC3\x89");
    EXPECT_TRUE(member(value, "empty")->items.empty());
    EXPECT_TRUE(is(*member(value, "o"), Value::Type::object));
    EXPECT_EQ(member(value, "missing"), nullptr);
}

struct FaultCase {
    const char* name;
    std::string text;
    std::size_t line;
    std::size_t column;
    const char* says;
};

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
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AFaultyText,
    testing::Values(FaultCase{"empty", "", 1, 1, "ends where a value should be"},
                    FaultCase{"plain_text", "fanout-trace: 16 processes", 1, 1, "not a JSON value"},
                    FaultCase{"tree_report", "100 fanout, exit 0\n`- 101 pass 0", 1, 5, "text after the end"},
                    FaultCase{"cut_object", "{\n  \"a\": 1,\n", 3, 1, "member's name"},
                    FaultCase{"trailing_comma", "[1,\n 2,]", 2, 4, "not a JSON value"},
                    FaultCase{"name_twice", R"({"a": 1, "a": 2})", 1, 10, "there twice"},
                    FaultCase{"missing_colon", R"({"a" 1})", 1, 6, "':'"},
                    FaultCase{"leading_zero", "[01]", 1, 2, "leading zero"},
                    FaultCase{"bare_point", "1.", 1, 3, "decimal point"},
                    FaultCase{"bare_exponent", "1e+", 1, 4, "exponent"},
                    FaultCase{"cut_word", "[tru]", 1, 2, "not a JSON value"},
                    FaultCase{"raw_line_feed", "\"a\nb\"", 1, 3, "control character"},
                    FaultCase{"not_utf8", "\"caf\xE9\"", 1, 5, "not UTF-8"},
                    FaultCase{"lone_high_surrogate", R"("\ud800")", 1, 8, "no low one follows"},
                    FaultCase{"lone_low_surrogate", R"("\udc00")", 1, 8, "lone low surrogate"},
                    FaultCase{"unknown_escape", R"("\x41")", 1, 3, "unknown escape"},
                    FaultCase{"short_unicode_escape", R"("\u12g4")", 1, 6, "four hex digits"},
                    FaultCase{"cut_string", "\"abc", 1, 5, "cut short"},
                    FaultCase{"too_deep", std::string(100, '['), 1, 66, "deeper than"}),
    [](const testing::TestParamInfo<FaultCase>& param) { return std::string{param.param.name}; });

// A run whose record names every kind of point and both answers of getppid.
fanout_trace::Run recorded_run()
{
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
        .exec(102, "/bin/true")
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
    std::ostringstream report;
    fanout_trace::write_json(report, run, true);
    const auto parsed = parse(report.str());
    ASSERT_TRUE(parsed.value) << parsed.fault.what << " at line " << parsed.fault.line;
    std::string why;
    const auto recorded = fanout_trace::schedule_in(*parsed.value, "run.json", why);
    ASSERT_TRUE(recorded) << why;
    EXPECT_EQ(recorded->program, "/home/ada/fanout");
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
    EXPECT_EQ(recorded->points[8].place, (fanout_trace::Place{0, 1}));
}

struct RefusedFile {
    const char* name;
    std::string contents; // none written where empty and `missing`
    bool missing;
    std::vector<const char*> says;
};

std::ostream& operator<<(std::ostream& out, const RefusedFile& c)
{
    return out << c.name;
}

class AFileThatHoldsNoRecord : public testing::TestWithParam<RefusedFile> {};

TEST_P(AFileThatHoldsNoRecord, IsRefusedWithItsCauseAndTheFix)
{
    const TempDir dir;
    const std::string path = dir / "run.json";
    if (!GetParam().missing) {
        std::ofstream{path} << GetParam().contents;
    }
    std::string why;
    EXPECT_FALSE(fanout_trace::read_schedule(path, why));
    EXPECT_THAT(why, HasSubstr(path));
    for (const char* part : GetParam().says) {
        EXPECT_THAT(why, HasSubstr(part));
    }
}

std::string report_without_timeline()
{
    std::ostringstream report;
    fanout_trace::write_json(report, recorded_run(), false);
    return report.str();
}

std::string report_with_a_bad_point()
{
    std::ostringstream report;
    fanout_trace::write_json(report, recorded_run(), true);
    std::string text = report.str();
    const auto at = text.find(R"("point": "wait")");
    text.replace(at, 15, R"("point": "nap")");
    return text;
}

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

} // namespace
} // namespace fanout_test
