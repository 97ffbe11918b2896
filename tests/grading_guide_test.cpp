// SPDX-License-Identifier: MIT
// docs/grading.md shows how to grade a fork assignment with fanout-grade:
// every command of its console blocks is run here as the guide shows it,
// from the top of the source tree, with the built fanout-grade and
// fanout-trace on PATH and a home and temporary folder of the test's own,
// and must print the lines that the guide shows after it: the grade of each
// example program, right and wrong, the gradebook, and the points of the
// Gradescope results.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_contents.hpp"
#include "gradebook.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

struct GuideCommand {
    std::string command;
    std::string output; // the lines shown after it
};

// The commands of the guide's console blocks: each line that starts with
// "$ ", and the lines after it up to the next command or the block's end.
std::vector<GuideCommand> console_commands(const std::string& guide)
{
    std::vector<GuideCommand> commands;
    std::istringstream lines{guide};
    bool in_console = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("```")) {
            in_console = line == "```console";
        } else if (in_console && line.starts_with("$ ")) {
            commands.push_back(GuideCommand{line.substr(2), ""});
        } else if (in_console && !commands.empty()) {
            commands.back().output += line + "\n";
        }
    }
    return commands;
}

std::string guide_text()
{
    return file_contents(std::string{FANOUT_SOURCE_DIR} + "/docs/grading.md");
}

class GradingGuide : public TracedTest<> {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!std::filesystem::exists("/usr/bin/cc") && !std::filesystem::exists("/bin/cc")) {
            GTEST_SKIP() << "no C compiler as cc, which the guide's assignment builds the submissions with";
        }
        if (!std::filesystem::exists(std::string{FANOUT_BUILD_DIR} + "/fanout-grade")) {
            GTEST_SKIP() << "fanout-grade was not built: toml++ or nlohmann-json was missing at configure time";
        }
        if (const auto why = why_nobody_cannot_grade_here(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (const auto why = json_parser_missing(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

// Every example program of docs/grading/ is graded by the guide's command,
// and its line is shown.
TEST(GradingGuideCommands, GradeEveryExampleProgram)
{
    std::string shown;
    for (const GuideCommand& command : console_commands(guide_text())) {
        shown.append("\n").append(command.output);
    }
    std::size_t examples = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string{FANOUT_SOURCE_DIR} + "/docs/grading")) {
        if (entry.path().extension() == ".c") {
            ++examples;
            const std::string line_start = std::string{"\n"}.append(entry.path().stem().string()).append(": ");
            EXPECT_THAT(shown, testing::HasSubstr(line_start)) << entry.path();
        }
    }
    EXPECT_GE(examples, 2U);
}

TEST_F(GradingGuide, EachCommandPrintsWhatTheGuideShows)
{
    const TempDir home;
    // The user the submissions run as, where the test is root, passes
    // through it to the grading's own folder.
    ::chmod(home.path().c_str(), 0711);
    const std::vector<GuideCommand> commands = console_commands(guide_text());
    ASSERT_FALSE(commands.empty());
    for (const GuideCommand& shown : commands) {
        SCOPED_TRACE(shown.command);
        LaunchOptions options;
        options.args = {"-c", "cd \"$FANOUT_SOURCE_DIR\" && " + shown.command};
        options.env = {no_leak_check, "FANOUT_SOURCE_DIR=" + std::string{FANOUT_SOURCE_DIR},
                       "PATH=" + std::string{FANOUT_BUILD_DIR} + ":/usr/local/bin:/usr/bin:/bin",
                       "HOME=" + home.path().string(), "TMPDIR=" + home.path().string()};
        const RunResult run = run_program("/bin/sh", Stdout::pipe, options);
        ASSERT_THAT(run.problem, IsEmpty());
        EXPECT_EQ(run.out, shown.output) << run.err;
    }
    // Every run left nothing behind in the temporary folder but what the
    // guide asked to keep.
    std::vector<std::string> left;
    std::transform(std::filesystem::begin(std::filesystem::directory_iterator(home.path())),
                   std::filesystem::directory_iterator{}, std::back_inserter(left),
                   [](const auto& entry) { return entry.path().filename().string(); });
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, testing::ElementsAre("grades", "one"));
}

} // namespace
} // namespace fanout_test
