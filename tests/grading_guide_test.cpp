// SPDX-License-Identifier: MIT
// docs/grading.md shows how to grade a fork assignment with --expect: every
// command of its console blocks is run here as the guide shows it, from the
// top of the source tree, with the built fanout-trace on PATH and a home
// and temporary folder of the test's own, and must print the lines that
// the guide shows after it: the score of each example program, right and
// wrong, and the points of the Gradescope results.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_contents.hpp"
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
            GTEST_SKIP() << "no C compiler as cc, which the guide's grading script runs";
        }
        if (const auto why = json_parser_missing(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

TEST(GradingGuideCommands, AreThereForEveryExampleProgramAndTheGradescopeResults)
{
    std::string commands;
    for (const GuideCommand& shown : console_commands(guide_text())) {
        commands += shown.command + "\n";
    }
    for (const char* example : {"right.c", "chain.c", "no_flush.c", "crash.c", "fork_bomb.c", "hang.c", "results.py"}) {
        EXPECT_THAT(commands, testing::HasSubstr(example));
        EXPECT_TRUE(std::filesystem::exists(std::string{FANOUT_SOURCE_DIR} + "/docs/grading/" + example)) << example;
    }
}

TEST_F(GradingGuide, EachCommandPrintsWhatTheGuideShows)
{
    const TempDir home;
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
    // The Gradescope results are JSON that Python reads, with the points the
    // guide shows: a test for each expectation.
    const std::string results = home / "grading/results.json";
    LaunchOptions check;
    check.args = {"-c",
                  "import json, sys; r = json.load(open(sys.argv[1])); "
                  "print(r['score'], len(r['tests']), *[t['name'] + ':' + t['status'] for t in r['tests']])",
                  results};
    const RunResult read = run_program(FANOUT_PYTHON, Stdout::pipe, check);
    EXPECT_EQ(read.out, "3 5 binomial:2:passed start-once:passed lines=5:failed exit=0:failed no-orphans:passed\n")
        << read.err;
    // Every run left nothing behind in the temporary folder but what the
    // guide asked to keep.
    std::vector<std::string> left;
    std::transform(std::filesystem::begin(std::filesystem::directory_iterator(home.path())),
                   std::filesystem::directory_iterator{}, std::back_inserter(left),
                   [](const auto& entry) { return entry.path().filename().string(); });
    EXPECT_THAT(left, testing::ElementsAre("grading"));
}

} // namespace
} // namespace fanout_test
