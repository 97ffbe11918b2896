// SPDX-License-Identifier: MIT
// A run recorded with --format=json --timeline, freely or in a chosen
// order, is run again by --replay in the same order: the same lines in the
// same order with the same printed parents, whatever pids the kernel gives.
// A program that does what its record does not hold is told where it left
// it, and runs to its end; a file that holds no record is refused.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "places.hpp"
#include "program_run.hpp"
#include "replay_test.hpp"
#include "schedule_record.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "trace_status.hpp"
#include "traced_json_test.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

struct RecordedCase {
    const char* name;
    std::string program;
    std::vector<std::string> order; // the options of the recorded run's order; none for the kernel's
};

std::ostream& operator<<(std::ostream& out, const RecordedCase& c)
{
    return out << c.name;
}

class ARecordedRun : public ReplayTest<TracedTest<testing::TestWithParam<RecordedCase>>> {
protected:
    void SetUp() override
    {
        ReplayTest::SetUp();
        if (const auto why = json_parser_missing(); !why.empty() && !IsSkipped()) {
            GTEST_SKIP() << why;
        }
    }

    // Runs fanout-trace with a JSON report and its record into `path`.
    static RunResult traced(const std::string& path, const std::vector<std::string>& more, JsonReport& report)
    {
        std::vector<std::string> args{"--format=json", "--timeline", "-o", path};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(GetParam().program);
        RunResult run = run_tracer(args);
        EXPECT_THAT(run.problem, IsEmpty());
        std::string why;
        auto read = read_json_report(path, why);
        EXPECT_TRUE(read) << why;
        report = read.value_or(JsonReport{});
        return run;
    }

    std::string in_dir(const std::string& name) const { return dir_ / name; }

private:
    TempDir dir_;
};

TEST_P(ARecordedRun, IsReplayedToTheSameLinesWithTheSameParentsUpToPids)
{
    JsonReport recorded;
    const RunResult original = traced(in_dir("recorded.json"), GetParam().order, recorded);
    ASSERT_EQ(exit_code(original), 0) << original.err;
    JsonReport replayed;
    const RunResult again = traced(in_dir("replayed.json"), {"--replay=" + in_dir("recorded.json")}, replayed);
    ASSERT_EQ(exit_code(again), 0) << again.err;

    EXPECT_THAT(replayed.notes, IsEmpty()) << "the replay left its record";
    EXPECT_EQ(with_places(again.out, replayed), with_places(original.out, recorded));
    EXPECT_EQ(places_of(replayed).size(), places_of(recorded).size());

    // Each process passed the same points as in the record, in its own
    // order. (Between processes a wait that the record saw go on at once
    // may go on later, once a child has ended: the lines are the same.)
    std::string why;
    const auto first = fanout_trace::read_schedule(in_dir("recorded.json"), why);
    ASSERT_TRUE(first) << why;
    const auto second = fanout_trace::read_schedule(in_dir("replayed.json"), why);
    ASSERT_TRUE(second) << why;
    const auto by_place = [](const fanout_trace::RecordedSchedule& schedule) {
        std::map<fanout_trace::Place, std::vector<std::string>> points;
        for (const auto& point : schedule.points) {
            points[point.place].push_back(std::string{fanout_trace::point_name(point.kind)} + " " +
                                          std::to_string(point.step) +
                                          (point.parent_seen == fanout_trace::ParentSeen::adopter ? " adopter" : ""));
        }
        return points;
    };
    EXPECT_EQ(by_place(*second), by_place(*first));
}

std::vector<RecordedCase> recorded_cases()
{
    std::vector<RecordedCase> cases;
    // Each free run is one of its own: what the kernel chose, recorded.
    static const char* const free_names[] = {"fanout_free_1", "fanout_free_2", "fanout_free_3",
                                             "fanout_free_4", "fanout_free_5", "fanout_free_6"};
    std::transform(std::begin(free_names), std::end(free_names), std::back_inserter(cases), [](const char* name) {
        return RecordedCase{name, program_path(), {}};
    });
    static const char* const seeds[] = {"1", "2", "3", "17", "4242"};
    static const char* const seed_names[] = {"fanout_seed_1", "fanout_seed_2", "fanout_seed_3", "fanout_seed_17",
                                             "fanout_seed_4242"};
    for (std::size_t at = 0; at < std::size(seeds); ++at) {
        cases.push_back({seed_names[at], program_path(), {"--order=random", std::string{"--seed="} + seeds[at]}});
    }
    cases.push_back({"fanout_parent_first", program_path(), {"--order=parent-first"}});
    cases.push_back({"fanout_child_first", program_path(), {"--order=child-first"}});
    cases.push_back({"parents_wait_free_1", FANOUT_PARENTS_WAIT, {}});
    cases.push_back({"parents_wait_free_2", FANOUT_PARENTS_WAIT, {}});
    cases.push_back({"parents_wait_seed_5", FANOUT_PARENTS_WAIT, {"--order=random", "--seed=5"}});
    cases.push_back({"parents_wait_seed_6", FANOUT_PARENTS_WAIT, {"--order=random", "--seed=6"}});
    cases.push_back({"children_leave_free", FANOUT_CHILDREN_LEAVE, {}});
    cases.push_back({"children_leave_seed_7", FANOUT_CHILDREN_LEAVE, {"--order=random", "--seed=7"}});
    cases.push_back({"children_leave_seed_8", FANOUT_CHILDREN_LEAVE, {"--order=random", "--seed=8"}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Runs, ARecordedRun, testing::ValuesIn(recorded_cases()),
                         [](const testing::TestParamInfo<RecordedCase>& param) {
                             return std::string{param.param.name};
                         });

class ARunThatLeavesItsRecord : public ReplayTest<TracedJsonTest> {};

TEST_F(ARunThatLeavesItsRecord, SaysAtWhichPointItLeftAndRunsToItsEnd)
{
    const TempDir dir;
    const std::string record = dir / "recorded.json";
    const RunResult original =
        run_tracer({"--format=json", "--timeline", "-o", record, fixture_path("forks_once_more")});
    ASSERT_EQ(exit_code(original), 0) << original.err;
    RunResult again;
    const JsonReport replayed = traced_json({"--replay=" + record, fixture_path("forks_once_more"), "again"}, again);
    EXPECT_EQ(exit_code(again), 0) << again.err;
    // Four processes in the record, five in the run: each printed its line.
    EXPECT_EQ(replayed.processes.size(), 5U);
    EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'), 5);
    ASSERT_EQ(replayed.notes.size(), 1U);
    EXPECT_THAT(replayed.notes.front(), HasSubstr("the run left the order of " + record));
    // Its first process forked where the record has it ask for its parent.
    EXPECT_THAT(replayed.notes.front(), HasSubstr("at [] reached a fork as its point"));
    EXPECT_THAT(replayed.notes.front(), HasSubstr("which the record has as a getppid"));
}

// The note is in each report, not only in the JSON: a teacher who looks at
// the tree or the graph is told too.
struct NoteInAFormat {
    const char* name;
    std::vector<std::string> format; // the options that choose it
    const char* before;              // what comes before the note's words
};

std::ostream& operator<<(std::ostream& out, const NoteInAFormat& c)
{
    return out << c.name;
}

class ALeftRecordInAReport : public ReplayTest<TracedTest<testing::TestWithParam<NoteInAFormat>>> {};

TEST_P(ALeftRecordInAReport, IsNotedInThatReportsOwnWay)
{
    const TempDir dir;
    const std::string record = dir / "recorded.json";
    const RunResult original =
        run_tracer({"--format=json", "--timeline", "-o", record, fixture_path("forks_once_more")});
    ASSERT_EQ(exit_code(original), 0) << original.err;
    std::vector<std::string> args = GetParam().format;
    args.insert(args.end(), {"--replay=" + record, fixture_path("forks_once_more"), "again"});
    const RunResult again = run_tracer(args);
    EXPECT_EQ(exit_code(again), 0) << again.err;
    std::string note = "\n";
    note += GetParam().before;
    note += "the run left the order of " + record + " after ";
    EXPECT_THAT(again.err, HasSubstr(note));
}

INSTANTIATE_TEST_SUITE_P(Formats, ALeftRecordInAReport,
                         testing::Values(NoteInAFormat{"tree", {}, "note: "},
                                         NoteInAFormat{"dot", {"--format=dot"}, "// note: "}),
                         [](const auto& test) { return std::string{test.param.name}; });

// A record whose points come in an order that no run can follow: those of
// a run under child-first, last first. The replay leaves it at once, says
// so in the report of every format, and runs the program to its end.
struct FormatOfANote {
    const char* name;
    std::vector<std::string> options; // the format, and where the report goes: "FILE" for a file
    const char* before;               // what comes before the note's words
};

std::ostream& operator<<(std::ostream& out, const FormatOfANote& c)
{
    return out << c.name;
}

// The record at `path`, with the points of its schedule in the other order.
std::string reversed_schedule(const std::string& path)
{
    std::ifstream file{path};
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    const auto head = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("\"schedule\": [") != std::string::npos;
    });
    const auto first = head == lines.end() ? lines.end() : head + 1;
    const auto end = std::find_if(first, lines.end(),
                                  [](const std::string& line) { return line.find("{\"point\"") == std::string::npos; });
    std::vector<std::string> points{first, end};
    for (std::string& point : points) {
        if (point.back() == ',') {
            point.pop_back();
        }
    }
    std::reverse(points.begin(), points.end());
    std::string text;
    for (auto line = lines.begin(); line != lines.end(); ++line) {
        if (line == first) {
            for (std::size_t at = 0; at < points.size(); ++at) {
                text += points[at] + (at + 1 < points.size() ? ",\n" : "\n");
            }
            line = end - 1;
            continue;
        }
        text += *line + "\n";
    }
    return text;
}

class ARecordThatNoRunCanFollow : public TracedTest<testing::TestWithParam<FormatOfANote>> {};

TEST_P(ARecordThatNoRunCanFollow, IsLeftAtItsFirstPointWithANoteInTheReport)
{
    const TempDir dir;
    const std::string recorded = dir / "recorded.json";
    const RunResult original = run_tracer(
        {"--format=json", "--timeline", "-o", recorded, "--order=child-first", fixture_path("forks_once_more")});
    ASSERT_EQ(exit_code(original), 0) << original.err;
    const std::string record = dir / "reversed.json";
    std::ofstream{record} << reversed_schedule(recorded);
    const std::string report = dir / "report";
    std::vector<std::string> args(GetParam().options.size());
    std::transform(GetParam().options.begin(), GetParam().options.end(), args.begin(),
                   [&report](const std::string& option) { return option == "FILE" ? report : option; });
    args.insert(args.end(), {"--replay=" + record, fixture_path("forks_once_more")});
    const RunResult again = run_tracer(args);
    EXPECT_EQ(exit_code(again), 0) << again.err;
    EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'), 4) << "the program did not run to its end";
    const bool to_file =
        std::find(GetParam().options.begin(), GetParam().options.end(), "FILE") != GetParam().options.end();
    std::string shown = again.err;
    if (to_file) {
        std::ifstream file{report};
        shown.assign(std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{});
    }
    const std::string note =
        std::string{GetParam().before} + "the run left the order of " + record + " after 0 of its ";
    EXPECT_NE(shown.find(note), std::string::npos) << "no note in the report, which begins:\n" << shown.substr(0, 600);
}

INSTANTIATE_TEST_SUITE_P(Formats, ARecordThatNoRunCanFollow,
                         testing::Values(FormatOfANote{"tree", {}, "note: "},
                                         FormatOfANote{"dot", {"--format=dot"}, "// note: "},
                                         FormatOfANote{"json", {"--format=json", "-o", "FILE"}, "\""},
                                         FormatOfANote{"html", {"--format=html", "-o", "FILE"}, "<li>note: "}),
                         [](const auto& test) { return std::string{test.param.name}; });

struct BadFile {
    const char* name;
    std::vector<std::string> record; // the tracer's options that write it; none for `contents`
    std::string contents;
    const char* says;
    // Makes the file at the path given, where neither of the above does.
    std::function<void(const std::string&)> make = nullptr;
};

std::ostream& operator<<(std::ostream& out, const BadFile& c)
{
    return out << c.name;
}

class ABadReplayFile : public ReplayTest<TracedTest<testing::TestWithParam<BadFile>>> {};

TEST_P(ABadReplayFile, EndsTheCommandWithItsOwnStatusAndSaysWhy)
{
    const TempDir dir;
    const std::string path = dir / "record";
    if (!GetParam().record.empty()) {
        std::vector<std::string> args{"-o", path};
        args.insert(args.end(), GetParam().record.begin(), GetParam().record.end());
        ASSERT_EQ(exit_code(run_tracer(args)), 0);
    } else if (!GetParam().contents.empty()) {
        std::ofstream{path} << GetParam().contents;
    } else if (GetParam().make) {
        GetParam().make(path);
    }
    const RunResult run = run_tracer({"--replay=" + path, "--format=json", "-o", dir / "replayed.json"});
    EXPECT_EQ(exit_code(run), own_failure);
    EXPECT_THAT(run.out, IsEmpty()) << "the program ran";
    EXPECT_THAT(run.err, HasSubstr("fanout-trace: --replay: "));
    EXPECT_THAT(run.err, HasSubstr(GetParam().says));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ABadReplayFile,
    testing::Values(
        BadFile{"missing", {}, "", "cannot read"}, BadFile{"tree_report", {"--timeline"}, "", "is not JSON"},
        BadFile{"without_timeline", {"--format=json"}, "", "without --timeline"},
        BadFile{"other_json", {}, R"({"processes": 16})", "not a report of fanout-trace"},
        BadFile{
            "other_program", {"--format=json", "--timeline", fixture_path("forks_once_more")}, "", "records a run of"},
        // Each of these is refused as it is found, not waited on or read whole.
        BadFile{"fifo_that_no_one_writes",
                {},
                "",
                "is a FIFO, not a regular file",
                [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        BadFile{"endless_device",
                {},
                "",
                "is a character device, not a regular file",
                [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }},
        BadFile{"directory",
                {},
                "",
                "is a directory, not a regular file",
                [](const std::string& path) { std::filesystem::create_directory(path); }},
        BadFile{"hundred_megabytes_of_zeros",
                {},
                "",
                "more than the 64 MiB",
                [](const std::string& path) {
                    std::ofstream{path};
                    std::filesystem::resize_file(path, 100'000'000);
                }},
        BadFile{"nested_too_deep", std::vector<std::string>{}, std::string(100'000, '[') + std::string(100'000, ']'),
                "nested deeper than"}),
    [](const testing::TestParamInfo<BadFile>& param) { return std::string{param.param.name}; });

} // namespace
} // namespace fanout_test
