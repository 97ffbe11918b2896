// SPDX-License-Identifier: MIT
// Every sample of the README and of the guides in docs/ runs as written:
// each command of its block, typed into bash at the top of a copy of the
// source tree whose build/release is the build under test, ends with the
// status the block is marked with, or 0, and no command is missing. A sample that a test cannot run
// (a terminal typed into, another user) is skipped with the reason its mark
// gives; one that needs a program that is not installed, with that.
// (docs/exercises.md and docs/grading.md, which also check what their
// commands print, have tests of their own.)
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "doc_samples.hpp"
#include "file_contents.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

std::vector<DocSample> samples_of(const std::string& file)
{
    std::string why;
    auto found = samples_in(file_contents(std::string{FANOUT_SOURCE_DIR} + "/" + file), file, why);
    if (!why.empty()) {
        ADD_FAILURE() << why;
    }
    return found;
}

// The programs beside the build that a sample may call, each with the
// package that gives it.
struct Tool {
    const char* name;
    const char* package;
};
constexpr Tool tools[] = {{"dot", "graphviz"}, {"jq", "jq"}, {"strace", "strace"}, {"python3", "python3"}};

bool on_path(const std::string& name)
{
    const char* const path = std::getenv("PATH");
    std::istringstream folders{path != nullptr ? path : "/usr/bin:/bin"};
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (::access((std::filesystem::path{folder} / name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// What the sample calls that is not installed here, with its package, or
// empty.
std::string missing_tool(const DocSample& sample)
{
    for (const Tool& tool : tools) {
        const std::regex called{std::string{R"((^|[\s;|&(]))"} + tool.name + R"((\s|$))"};
        for (const std::string& command : sample.commands) {
            if (std::regex_search(command, called) && !on_path(tool.name)) {
                return std::string{"it calls "} + tool.name + " (package " + tool.package + "), which is not installed";
            }
        }
    }
    return "";
}

// The shell script that runs the commands in `work`, each one's status
// written on a line of `statuses` as it ends. A pipeline's status is that
// of its last command that failed, so that a sample such as `PROGRAM | cat`
// fails where PROGRAM does.
std::string script_of(const DocSample& sample, const std::filesystem::path& work, const std::filesystem::path& statuses)
{
    std::string script = "set -o pipefail\ncd '" + work.string() + "' || exit 1\n";
    for (const std::string& command : sample.commands) {
        script += command + "\nprintf '%s\\n' \"$?\" >> '" + statuses.string() + "'\n";
    }
    return script;
}

class SampleInTheDocs : public TracedTest<testing::TestWithParam<DocSample>> {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!GetParam().not_run.empty()) {
            GTEST_SKIP() << "not run: " << GetParam().not_run;
        }
        if (const auto why = missing_tool(GetParam()); !why.empty()) {
            GTEST_SKIP() << why;
        }
        const auto& commands = GetParam().commands;
        if (FANOUT_JSON_READER == 0 && std::any_of(commands.begin(), commands.end(), [](const std::string& command) {
                return command.find("--replay") != std::string::npos;
            })) {
            GTEST_SKIP() << "it runs --replay, and fanout-trace was built without nlohmann-json, and so without it";
        }
    }
};

TEST_P(SampleInTheDocs, RunsAsWrittenWithTheStatusItIsMarkedWith)
{
    const DocSample& sample = GetParam();
    const TempDir dir;
    const auto work = dir.path() / "tree";
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(work / "build");
    std::filesystem::create_directory(home);
    std::filesystem::create_directory_symlink(FANOUT_BUILD_DIR, work / "build" / "release");
    // A copy, so that a sample that writes into one of them changes the
    // copy alone.
    for (const char* folder : {"src", "man", "docs", "examples"}) {
        std::filesystem::copy(std::filesystem::path{FANOUT_SOURCE_DIR} / folder, work / folder,
                              std::filesystem::copy_options::recursive);
    }
    const auto statuses = dir.path() / "statuses";

    LaunchOptions options;
    options.args = {"-c", script_of(sample, work, statuses)};
    options.env = {no_leak_check, "HOME=" + home.string(), "TMPDIR=" + home.string()};
    const RunResult run = run_program("/bin/bash", Stdout::pipe, options, Stdin::dev_null);

    ASSERT_THAT(run.problem, IsEmpty());
    const std::vector<std::string> ended = lines_of(file_contents(statuses));
    for (std::size_t i = 0; i < sample.commands.size(); ++i) {
        ASSERT_LT(i, ended.size()) << "the shell ended before " << sample.commands[i] << "\n" << run.err;
        EXPECT_EQ(ended[i], std::to_string(sample.status)) << sample.commands[i] << "\n" << run.err;
    }
    // Within a list such as `a; b` only the last command's status is seen.
    EXPECT_THAT(run.err, testing::Not(testing::HasSubstr(": command not found")));
}

std::string name_of(const testing::TestParamInfo<DocSample>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Readme, SampleInTheDocs, testing::ValuesIn(samples_of("README.md")), name_of);
INSTANTIATE_TEST_SUITE_P(Learn, SampleInTheDocs, testing::ValuesIn(samples_of("docs/learn.md")), name_of);
INSTANTIATE_TEST_SUITE_P(Tracer, SampleInTheDocs, testing::ValuesIn(samples_of("docs/tracer.md")), name_of);

// A guide whose blocks were all marked as not run, or lost, would pass
// unseen.
TEST(SamplesInTheDocs, AreInEachGuideAndSomeOfEachRun)
{
    for (const char* file : {"README.md", "docs/learn.md", "docs/tracer.md"}) {
        const std::vector<DocSample> samples = samples_of(file);
        EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [](const DocSample& sample) {
            return sample.not_run.empty();
        })) << file;
    }
}

struct Refused {
    const char* name;
    const char* markdown;
    const char* fault;
};

class SamplesThatWouldGoUnrun : public testing::TestWithParam<Refused> {};

// What would leave a sample out of the runs unseen is an error that names
// the line.
TEST_P(SamplesThatWouldGoUnrun, AreRefusedWithTheLineAndTheFault)
{
    std::string why;
    const auto found = samples_in(GetParam().markdown, "guide.md", why);
    EXPECT_THAT(found, IsEmpty());
    EXPECT_THAT(why, testing::StartsWith("guide.md:3: "));
    EXPECT_THAT(why, testing::HasSubstr(GetParam().fault));
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, SamplesThatWouldGoUnrun,
    testing::Values(Refused{"transcript_in_a_text_block", "# A\n\n```\n$ build/release/fanout\n```\n",
                            "make it ```console"},
                    Refused{"mark_misspelt", "# A\n<!-- exit code: 1 -->\n```sh\nfalse\n```\n", "neither"},
                    Refused{"mark_above_text", "# A\n<!-- not run: no -->\n```text\nP\n```\n", "not a sample"},
                    Refused{"transcript_without_a_command", "# A\n\n```console\nFINISH|\n```\n", "no command"},
                    Refused{"block_never_closed", "# A\n\n```sh\nbuild/release/fanout\n", "never closed"}),
    [](const auto& test) { return std::string{test.param.name}; });

TEST(SamplesInTheDocs, AreEachCommandOfABlockWithItsMarkAndSection)
{
    std::string why;
    const auto found = samples_in("# Top\n## Run it\n<!-- exit status: 1 -->\n```console\n$ a \\\n  b\nout\n$ c\n```\n"
                                  "```text\nx\n```\n```sh\n# a comment\nd\n\ne\n```\n",
                                  "guide.md", why);
    ASSERT_THAT(why, IsEmpty());
    ASSERT_EQ(found.size(), 2U);
    EXPECT_THAT(found[0].commands, testing::ElementsAre("a \\\n  b", "c"));
    EXPECT_EQ(found[0].status, 1);
    EXPECT_EQ(found[0].name, "RunIt");
    EXPECT_EQ(found[0].line, 4U);
    EXPECT_THAT(found[1].commands, testing::ElementsAre("d", "e"));
    EXPECT_EQ(found[1].status, 0) << "a mark holds for the block right below it alone";
    EXPECT_EQ(found[1].name, "RunIt_2");
}

} // namespace
} // namespace fanout_test
