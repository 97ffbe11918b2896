// SPDX-License-Identifier: MIT
// What fanout-trace tells a user who asks for its usage or its version: it
// is shown on standard output with status 0, and nothing is run. And one
// version everywhere a user or a packager reads it: the build's, the Debian
// package's, and the manual pages' footers.
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_run.hpp"
#include "trace_command.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

struct Request {
    const char* name;
    const char* option;
    testing::Matcher<const std::string&> shown; // on standard output
};

class HelpAndVersion : public testing::TestWithParam<Request> {};

TEST_P(HelpAndVersion, AreShownOnStandardOutputWithStatusZeroAndRunNothing)
{
    const auto& request = GetParam();
    const RunResult run = run_tracer({request.option});

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_TRUE(exited_with_status_zero(wait_status_of(run, run.first))) << run.err;
    EXPECT_THAT(run.out, request.shown);
    EXPECT_THAT(run.err, IsEmpty());
    EXPECT_EQ(run.exits.size(), 1U) << "a process was started";
}

auto requests()
{
    const auto usage = testing::StartsWith("Usage: fanout-trace [OPTION]... [--] [PROGRAM [ARGUMENT]...]\n");
    const auto version = testing::Eq("fanout-trace (fanout) " FANOUT_VERSION "\n");
    return testing::Values(Request{"help", "--help", usage}, Request{"short_help", "-h", usage},
                           Request{"version", "--version", version}, Request{"short_version", "-V", version});
}

INSTANTIATE_TEST_SUITE_P(Options, HelpAndVersion, requests(),
                         [](const auto& test) { return std::string{test.param.name}; });

// On an 80-column terminal each line of the usage stays whole: at most 79
// characters, as --help of the GNU tools keeps them.
TEST(Help, FitsEachLineInAnEightyColumnTerminal)
{
    const RunResult run = run_tracer({"--help"});
    ASSERT_THAT(run.problem, IsEmpty());
    std::istringstream lines{run.out};
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 79U) << line;
    }
}

struct VersionSource {
    const char* name;
    const char* path;
    const char* line_start; // the line that names the version starts so
    const char* before;     // the version follows this
    char after;             // and ends at this
};

class Version : public testing::TestWithParam<VersionSource> {};

TEST_P(Version, IsTheOneOfTheBuild)
{
    const auto& source = GetParam();
    std::ifstream file{source.path};
    ASSERT_TRUE(file) << "cannot read " << source.path;
    for (std::string line; std::getline(file, line);) {
        const auto at = line.find(source.before);
        if (!line.starts_with(source.line_start) || at == std::string::npos) {
            continue;
        }
        const auto begin = at + std::string{source.before}.size();
        EXPECT_EQ(line.substr(begin, line.find(source.after, begin) - begin), FANOUT_VERSION)
            << source.path << ": " << line;
        return;
    }
    ADD_FAILURE() << source.path << " names no version";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, Version,
    // The changelog's first entry is the newest: "fanout (1.0.0-1) unstable;".
    testing::Values(
        VersionSource{"debian_changelog", FANOUT_SOURCE_DIR "/debian/changelog", "fanout (", "(", '-'},
        VersionSource{"fanout_manual_page", FANOUT_SOURCE_DIR "/man/fanout.1", ".TH ", "\"fanout ", '"'},
        VersionSource{"fanout_trace_manual_page", FANOUT_SOURCE_DIR "/man/fanout-trace.1", ".TH ", "\"fanout ", '"'},
        VersionSource{"variants_manual_page", FANOUT_SOURCE_DIR "/man/fanout-variants.1", ".TH ", "\"fanout ", '"'},
        VersionSource{"fanout_grade_manual_page", FANOUT_SOURCE_DIR "/man/fanout-grade.1", ".TH ", "\"fanout ", '"'}),
    [](const auto& test) { return std::string{test.param.name}; });

} // namespace
} // namespace fanout_test
