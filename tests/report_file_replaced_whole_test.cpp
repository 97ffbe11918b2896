// SPDX-License-Identifier: MIT
// The file that -o names holds either what it held before or the whole new
// report, never part of one: the report is written beside it and takes its
// name once whole, with the mode the file had (or a new one would get), and
// nothing of the new file is left where it cannot be written. A device is
// written to, never replaced.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "file_contents.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "trace_status.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

constexpr const char* old_report = "an older report\n";

// The names in the folder that holds `file`, hidden ones too.
std::vector<std::string> names_beside(const std::string& file)
{
    std::vector<std::string> names;
    const std::filesystem::directory_iterator folder{std::filesystem::path{file}.parent_path()};
    std::transform(std::filesystem::begin(folder), std::filesystem::end(folder), std::back_inserter(names),
                   [](const auto& entry) { return entry.path().filename().string(); });
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777U : 0;
}

void make_file(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream{path} << text;
    ::chmod(path.c_str(), mode);
}

class ReportFile : public TracedTest<> {};

TEST_F(ReportFile, StaysAsItWasWhileTheProgramRunsAndThenHoldsTheWholeReportWithItsMode)
{
    const TempDir dir;
    const std::string file = dir / "report";
    make_file(file, old_report, 0604);

    // The traced program reads the file while the run is under way.
    const RunResult run = run_tracer({"-o", file, "/bin/cat", file});

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), 0) << run.err;
    EXPECT_EQ(run.out, old_report);
    EXPECT_THAT(file_contents(file), HasSubstr("cat, exit 0\n1 process, 0 forks made"));
    EXPECT_EQ(mode_of(file), 0604U);
    EXPECT_THAT(names_beside(file), ElementsAre("report"));
}

TEST_F(ReportFile, IsLeftAsItWasWithNothingBesideItWhenTheReportCannotBeWritten)
{
    const TempDir dir;
    const std::string file = dir / "report";
    make_file(file, old_report, 0644);
    LaunchOptions options;
    options.args = {"--format=json", "-o", file};
    options.env = {no_leak_check};
    // Files of fanout-trace may not grow past a few bytes: the report's
    // write fails with EFBIG, and fanout, which writes to a pipe, runs on.
    options.before_exec = [] {
        const rlimit small{64, 64};
        return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &small) == 0 ? 0 : errno;
    };

    const RunResult run = run_program(fanout_trace_path(), Stdout::pipe, options);

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), own_failure);
    EXPECT_THAT(run.err, HasSubstr("cannot write the report to " + file + ": File too large"));
    EXPECT_EQ(file_contents(file), old_report);
    EXPECT_THAT(names_beside(file), ElementsAre("report"));
}

struct NewFile {
    const char* name;
    mode_t umask;
    mode_t mode;
};

class NewReportFile : public TracedTest<testing::TestWithParam<NewFile>> {};

TEST_P(NewReportFile, GetsTheModeThatTheUmaskGives)
{
    const TempDir dir;
    const std::string file = dir / "report";
    LaunchOptions options;
    options.args = {"-o", file, "/bin/true"};
    options.env = {no_leak_check};
    options.before_exec = [mask = GetParam().umask] {
        ::umask(mask);
        return 0;
    };

    const RunResult run = run_program(fanout_trace_path(), Stdout::pipe, options);

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), 0) << run.err;
    EXPECT_EQ(mode_of(file), GetParam().mode);
    EXPECT_THAT(names_beside(file), ElementsAre("report"));
}

INSTANTIATE_TEST_SUITE_P(Masks, NewReportFile,
                         testing::Values(NewFile{"usual", 022, 0644}, NewFile{"private", 077, 0600},
                                         NewFile{"group", 027, 0640}, NewFile{"none", 0, 0666}),
                         [](const auto& test) { return std::string{test.param.name}; });

TEST_F(ReportFile, ThatIsTheProgramToTraceIsRefusedAndTheProgramLeftWhole)
{
    const TempDir dir;
    const std::string program = dir / "fanout";
    std::filesystem::copy_file(program_path(), program);
    const std::string before = file_contents(program);

    // Both names of one file: the report must not take the program's place.
    const std::string other_name = dir / "./fanout";
    const RunResult run = run_tracer({"-o", other_name, program});

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), own_failure);
    EXPECT_THAT(run.err, HasSubstr("is the program to trace"));
    EXPECT_EQ(run.exits.size(), 1U) << "the program was run";
    EXPECT_EQ(file_contents(program), before);
    EXPECT_THAT(names_beside(program), ElementsAre("fanout"));
}

TEST_F(ReportFile, ReachedThroughALinkIsReplacedAndTheLinkStays)
{
    const TempDir dir;
    const std::string file = dir / "report";
    make_file(file, old_report, 0644);
    std::filesystem::create_symlink("report", dir / "link");

    const RunResult run = run_tracer({"-o", dir / "link", "/bin/true"});

    ASSERT_EQ(exit_code(run), 0) << run.err;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_THAT(file_contents(file), HasSubstr("true, exit 0\n"));
    EXPECT_THAT(names_beside(file), ElementsAre("link", "report"));
}

TEST_F(ReportFile, ThatIsADeviceIsWrittenToAndNotReplaced)
{
    // Also as root, who could replace /dev/null with a file.
    const RunResult run = run_tracer({"-o", "/dev/null", "/bin/true"});

    ASSERT_EQ(exit_code(run), 0) << run.err;
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

TEST_F(ReportFile, OfARunThatFailedIsReplacedByTheWholeReportOfIt)
{
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    const std::string file = dir / "run.json";
    make_file(file, std::string(1 << 16, 'x'), 0644);

    const RunResult run = run_tracer({"--format=json", "-o", file, "--max-processes=8", fixture_path("fork_bomb")});

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), own_failure);
    std::string why;
    const auto report = read_json_report(file, why);
    ASSERT_TRUE(report) << why;
    EXPECT_FALSE(report->complete);
    EXPECT_THAT(report->problem, StartsWith("the run was about to have more than 8 processes at once"));
    EXPECT_THAT(names_beside(file), ElementsAre("run.json"));
}

} // namespace
} // namespace fanout_test
