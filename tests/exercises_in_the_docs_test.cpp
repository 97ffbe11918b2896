// SPDX-License-Identifier: MIT
// Every exercise of docs/exercises.md that asks for a program or a
// prediction passes its own check: the folded answer of each one that the
// learner writes, and the program that each puzzle builds, compiled with cc
// and traced, make the run that the section's --expect arguments describe;
// and the section's commands, run as written, succeed.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exercise_sections.hpp"
#include "file_contents.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"
#include "tree_shape.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

const char* const exercises_file = FANOUT_SOURCE_DIR "/docs/exercises.md";

std::vector<Exercise> exercises()
{
    std::string why;
    auto found = exercises_in(file_contents(exercises_file), why);
    if (!why.empty()) {
        ADD_FAILURE() << exercises_file << ": " << why;
    }
    return found;
}

// What the JSON report of a run says, in the terms of the expectations.
struct Seen {
    std::string tree;
    std::size_t processes = 0;
    std::size_t lines = 0;
    std::vector<pid_t> adopted;
    std::vector<pid_t> exited_otherwise; // not with the status asked
};

// Why the run's tree is not the shape that `expectation` names, or empty.
std::string unmet_shape(const std::string& expectation, const Seen& seen)
{
    const auto colon = expectation.find(':');
    const auto kind = expectation.substr(0, colon);
    const auto shape = kind == "tree" ? tree_shape(expectation.substr(colon + 1))
                                      : named_shape(kind, std::stoi(expectation.substr(colon + 1)));
    if (!shape) {
        return "not a shape this test knows";
    }
    return *shape == seen.tree ? "" : "the run's tree is " + seen.tree + ", that shape " + *shape;
}

// Why the run's count is not the one `expectation` gives, or empty.
std::string unmet_count(const std::string& expectation, const Seen& seen)
{
    const auto equals = expectation.find('=');
    const auto kind = expectation.substr(0, equals);
    const auto n = static_cast<std::size_t>(std::stoul(expectation.substr(equals + 1)));
    if (kind == "exit") {
        return seen.exited_otherwise.empty() ? "" : std::to_string(seen.exited_otherwise.size()) + " exited otherwise";
    }
    const std::map<std::string, std::size_t> counts{{"processes", seen.processes}, {"lines", seen.lines}};
    const auto it = counts.find(kind);
    if (it == counts.end()) {
        return "not a count this test knows";
    }
    return it->second == n ? "" : kind + " gives " + std::to_string(it->second);
}

// Why the run does not meet `expectation`, or empty where it does; the
// expectations that only the reap records or the order of writes show are
// fanout-trace's to judge.
std::string unmet(const std::string& expectation, const Seen& seen)
{
    if (expectation == "no-orphans") {
        return seen.adopted.empty() ? "" : std::to_string(seen.adopted.size()) + " processes were adopted";
    }
    if (expectation == "reaped" || expectation == "start-once") {
        return "";
    }
    if (expectation.find(':') != std::string::npos) {
        return unmet_shape(expectation, seen);
    }
    if (expectation.find('=') != std::string::npos) {
        return unmet_count(expectation, seen);
    }
    return "not an expectation this test knows";
}

// `exit_status` is that of an exit=N among the expectations, if any; the
// tree is the one below `root`, the whole run's where that is the first.
Seen seen_in(const JsonReport& report, std::optional<int> exit_status, pid_t root)
{
    Seen seen;
    std::map<pid_t, std::vector<pid_t>> children;
    std::vector<pid_t> to_visit{root};
    while (!to_visit.empty()) {
        const pid_t pid = to_visit.back();
        to_visit.pop_back();
        const auto& process = report.processes.at(pid);
        children[pid] = process.children;
        to_visit.insert(to_visit.end(), process.children.begin(), process.children.end());
        if (process.adopted_by && pid != root) {
            seen.adopted.push_back(pid);
        }
        if (exit_status && process.exit_code != exit_status) {
            seen.exited_otherwise.push_back(pid);
        }
        for (const auto& write : process.writes) {
            const auto& bytes = write.exact ? *write.exact : write.text;
            seen.lines += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        }
    }
    seen.tree = tree_shape(children, root);
    seen.processes = children.size();
    return seen;
}

// Why an expectation that names a call by its place, EXPECTATION@LINE,
// @LINE:COLUMN or @FILE:LINE[:COLUMN], is not met: it must be met below each
// process that a call at that place made, by the place that the report
// gives each process, and there must be one.
std::string unmet_at(const std::string& expectation, const JsonReport& report, std::optional<int> exit_status)
{
    const auto at = expectation.rfind('@');
    std::vector<std::string> parts;
    std::istringstream place{expectation.substr(at + 1)};
    for (std::string part; std::getline(place, part, ':');) {
        parts.push_back(part);
    }
    const bool named_file = !parts.empty() && std::isdigit(static_cast<unsigned char>(parts[0][0])) == 0;
    const std::string file = named_file ? parts[0] : "";
    const std::size_t first_number = named_file ? 1 : 0;
    const int line = std::stoi(parts.at(first_number));
    const int column = parts.size() > first_number + 1 ? std::stoi(parts[first_number + 1]) : 0;
    std::vector<pid_t> roots;
    for (const auto& [pid, process] : report.processes) {
        const auto& made = process.made_at;
        if (made && made->line == line && (column == 0 || made->column == column) &&
            (file.empty() || std::filesystem::path{made->file}.filename() == file)) {
            roots.push_back(pid);
        }
    }
    if (roots.empty()) {
        return "no process was made at " + expectation.substr(at + 1);
    }
    for (const pid_t root : roots) {
        if (auto why = unmet(expectation.substr(0, at), seen_in(report, exit_status, root)); !why.empty()) {
            return "below " + std::to_string(root) + ": " + why;
        }
    }
    return "";
}

RunResult shell(const std::filesystem::path& dir, const std::string& script)
{
    LaunchOptions options;
    options.args = {"-ec", "cd '" + dir.string() + "'\n" + script};
    options.env = {no_leak_check};
    return run_program("/bin/sh", Stdout::pipe, options);
}

class ExerciseInTheDocs : public TracedTest<testing::TestWithParam<Exercise>> {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (std::string{FANOUT_CC}.empty()) {
            GTEST_SKIP() << "cc was not found when the build was configured, and the exercises build with it";
        }
        if (!json_parser_missing().empty()) {
            GTEST_SKIP() << json_parser_missing();
        }
        std::ofstream{dir_ / GetParam().file} << GetParam().program;
    }

    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

TEST_P(ExerciseInTheDocs, MakesTheRunItsCheckExpects)
{
    const auto program = dir() / "program";
    // With -g, as the exercises build, so that the report names each call's line.
    const RunResult built = shell(dir().path(), std::string{FANOUT_CC} + " -g -o program " + GetParam().file);
    ASSERT_THAT(built.problem, IsEmpty());
    ASSERT_EQ(exit_code(built), 0) << built.err;

    const auto report_path = dir() / "report.json";
    const RunResult traced = run_tracer({"--format=json", "-o", report_path, program});
    ASSERT_THAT(traced.problem, IsEmpty());
    std::string why;
    const auto report = read_json_report(report_path, why);
    ASSERT_TRUE(report) << why;
    ASSERT_TRUE(report->complete) << report->problem;

    std::optional<int> exit_status;
    for (const auto& expectation : GetParam().expectations) {
        if (expectation.rfind("exit=", 0) == 0) {
            exit_status = std::stoi(expectation.substr(5));
        }
    }
    const Seen seen = seen_in(*report, exit_status, report->first);
    for (const auto& expectation : GetParam().expectations) {
        const bool at_a_call = expectation.find('@') != std::string::npos;
        EXPECT_THAT(at_a_call ? unmet_at(expectation, *report, exit_status) : unmet(expectation, seen), IsEmpty())
            << "--expect=" << expectation;
    }
}

// The commands as the learner types them, from a folder where
// build/release is the build that is under test. Each must succeed: for a
// check with --expect, that means fanout-trace found every expectation met.
TEST_P(ExerciseInTheDocs, PassesItsCommandsAsWritten)
{
    std::filesystem::create_directories(dir().path() / "build");
    std::filesystem::create_directory_symlink(FANOUT_BUILD_DIR, dir().path() / "build" / "release");

    for (const auto& command : GetParam().commands) {
        if (FANOUT_JSON_READER == 0 && command.find("--replay") != std::string::npos) {
            GTEST_SKIP() << "fanout-trace was built without nlohmann-json, and so without the --replay of: " << command;
        }
        const RunResult run = shell(dir().path(), command);
        ASSERT_THAT(run.problem, IsEmpty()) << command;
        EXPECT_EQ(exit_code(run), 0) << command << "\n" << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Exercises, ExerciseInTheDocs, testing::ValuesIn(exercises()),
                         [](const testing::TestParamInfo<Exercise>& param_info) { return param_info.param.name; });

TEST(ExercisesInTheDocs, IncludeProgramsToWriteAndPuzzles)
{
    std::size_t written = 0;
    std::size_t puzzles = 0;
    for (const auto& exercise : exercises()) {
        (exercise.title.rfind("Puzzle: ", 0) == 0 ? puzzles : written) += 1;
    }
    EXPECT_GT(written, 0U) << "no \"## Write it:\" section in " << exercises_file;
    EXPECT_GT(puzzles, 0U) << "no \"## Puzzle:\" section in " << exercises_file;
}

} // namespace
} // namespace fanout_test
