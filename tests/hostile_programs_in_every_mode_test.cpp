// SPDX-License-Identifier: MIT
// The hostile programs of the fixtures, in each mode of fanout-trace: each
// run ends within its bound (by itself, or at the time limit where the
// program never ends), leaves no process and no file beside its report,
// and its report is whole. What each mode refuses or relaxes is proved in
// the tests of its own behaviour; here every mode meets every program.
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "file_contents.hpp"
#include "paused_run.hpp"
#include "shown_steps.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_json_test.hpp"
#include "tree_report.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

// A hostile program: a fixture and its arguments.
struct Hostile {
    const char* name;
    const char* fixture;
    std::vector<std::string> args;
};

// Each ends by itself, with status 0.
std::vector<Hostile> hostiles()
{
    return {
        {"seccomp_listener", "turns_on_its_tracer", {"notify"}},
        {"seccomp_filter_of_its_own", "turns_on_its_tracer", {"refuse"}},
        {"sigkill_to_the_tracer", "turns_on_its_tracer", {"kill"}},
        {"sigtstp_to_its_group", "turns_on_its_tracer", {"tstp"}},
        {"sendfile", "writes_through", {"sendfile"}},
        {"copy_file_range", "writes_through", {"copy_file_range"}},
        {"io_uring", "writes_through", {"io_uring"}},
        {"sa_nocldwait", "reaps_another_way", {"nocldwait"}},
        {"waitid_without_siginfo", "reaps_another_way", {"no_siginfo"}},
        {"subreaper", "reaps_another_way", {"subreaper"}},
        {"fork_bomb", "fork_bomb", {"6"}},
    };
}

// A mode of a free run: its options, and the report's file.
struct Mode {
    const char* name;
    std::vector<std::string> options;
    const char* report;  // the file's name: .json and .html are read as such
    bool judged = false; // the status is the verdict's, 0 or 1
};

std::vector<Mode> modes()
{
    return {
        {"free", {}, "tree"},
        {"hold_parents", {"--hold=parents"}, "tree"},
        {"expect", {"--expect=exit=0", "--expect=reaped"}, "tree", true},
        {"json_timeline", {"--format=json", "--timeline"}, "run.json"},
        {"html", {"--format=html"}, "run.html"},
        {"time_limit", {"--time-limit=20"}, "tree"},
    };
}

std::vector<std::string> files_in(const TempDir& dir)
{
    std::vector<std::string> names;
    std::transform(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{},
                   std::back_inserter(names),
                   [](const std::filesystem::directory_entry& entry) { return entry.path().filename().string(); });
    return names;
}

// Why the report is not whole, or empty.
std::string fault_of_report(const std::string& path, bool ended_by_itself)
{
    const std::string report = file_contents(path);
    if (path.ends_with(".html")) {
        return report.ends_with("</html>\n") && report.find("<p id=\"summary\">") != std::string::npos
                   ? ""
                   : "the page is cut short";
    }
    if (path.ends_with(".json")) {
        std::string why;
        const auto read = read_json_report(path, why);
        if (!read) {
            return why;
        }
        return read->complete == ended_by_itself ? "" : "the report's completeness is wrong: " + read->problem;
    }
    const TreeReport tree = parse_tree_report(report);
    if (!tree.problems.empty() || tree.nodes.empty()) {
        return "the tree cannot be read back:\n" + report;
    }
    // The summary, below the tree, before the notes and the verdicts.
    const auto made = report.find(" made, ");
    const auto line_start = report.rfind('\n', made) + 1;
    const std::string summary =
        made == std::string::npos ? "" : report.substr(line_start, report.find('\n', made) - line_start);
    const bool complete = summary.find("not complete") == std::string::npos;
    return !summary.empty() && complete == ended_by_itself && summary.find("did not end") == std::string::npos
               ? ""
               : "the summary is wrong:\n" + report;
}

using FreeRun = std::tuple<Mode, Hostile>;

class AHostileProgramInAMode : public TracedJsonTest, public testing::WithParamInterface<FreeRun> {};

TEST_P(AHostileProgramInAMode, EndsByItselfWithItsWholeReportAndNothingLeft)
{
    const auto& [mode, hostile] = GetParam();
    const TempDir dir;
    std::vector<std::string> args = mode.options;
    args.insert(args.end(), {"-o", dir / mode.report, fixture_path(hostile.fixture)});
    args.insert(args.end(), hostile.args.begin(), hostile.args.end());
    const RunResult run = run_tracer(args);

    ASSERT_THAT(run.problem, IsEmpty()) << "processes were left";
    const int status = wait_status_of(run, run.first);
    if (std::string{hostile.name} == "io_uring" && WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "io_uring is not there, or is turned off";
    }
    if (mode.judged) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "wait status " << status << "\n" << run.err;
        EXPECT_THAT(run.err, HasSubstr("verdict: "));
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << run.err;
    }
    EXPECT_THAT(files_in(dir), testing::ElementsAre(mode.report));
    EXPECT_EQ(fault_of_report(dir / mode.report, true), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, AHostileProgramInAMode,
                         testing::Combine(testing::ValuesIn(modes()), testing::ValuesIn(hostiles())),
                         [](const testing::TestParamInfo<FreeRun>& run) {
                             return std::string{std::get<0>(run.param).name} + "_" + std::get<1>(run.param).name;
                         });

// Programs that never end: the time limit ends each, in every format.
class AProgramThatNeverEnds : public TracedJsonTest, public testing::WithParamInterface<FreeRun> {};

TEST_P(AProgramThatNeverEnds, IsEndedAtTheTimeLimitWithItsWholeReport)
{
    const auto& [mode, hostile] = GetParam();
    const TempDir dir;
    std::vector<std::string> args = mode.options;
    args.insert(args.end(), {"--time-limit=0.5", "-o", dir / mode.report, fixture_path(hostile.fixture)});
    args.insert(args.end(), hostile.args.begin(), hostile.args.end());
    const RunResult run = run_tracer(args);

    ASSERT_THAT(run.problem, IsEmpty()) << "processes were left";
    EXPECT_EQ(exit_code(run), 124) << run.err;
    EXPECT_THAT(files_in(dir), testing::ElementsAre(mode.report));
    EXPECT_EQ(fault_of_report(dir / mode.report, false), "");
}

std::vector<Mode> limited_modes()
{
    return {
        {"tree", {}, "tree"},
        {"json", {"--format=json"}, "run.json"},
        {"html", {"--format=html"}, "run.html"},
        {"hold_parents", {"--hold=parents"}, "tree"},
    };
}

std::vector<Hostile> never_ending()
{
    return {
        {"sigstop_to_the_tracer", "turns_on_its_tracer", {"stop"}},
        {"stuck_in_vfork", "hang", {}},
        {"asleep_for_ever", "turns_on_its_tracer", {"hang"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Modes, AProgramThatNeverEnds,
                         testing::Combine(testing::ValuesIn(limited_modes()), testing::ValuesIn(never_ending())),
                         [](const testing::TestParamInfo<FreeRun>& run) {
                             return std::string{std::get<0>(run.param).name} + "_" + std::get<1>(run.param).name;
                         });

// The modes that ask at the terminal: each pause, and each step, answered
// with Enter until the run is over.
using TerminalRun = std::tuple<const char*, Hostile>;

class AHostileProgramAtTheTerminal : public TracedTest<testing::TestWithParam<TerminalRun>> {};

TEST_P(AHostileProgramAtTheTerminal, IsLetGoAtEachEnterAndEndsWithItsWholeReport)
{
    const auto& [option, hostile] = GetParam();
    const TempDir dir;
    std::vector<std::string> args{option, "-o", dir / "tree", fixture_path(hostile.fixture)};
    args.insert(args.end(), hostile.args.begin(), hostile.args.end());
    PausedRun run{args};
    // The pause's prompt ends "let them go.", or "let it go." for one.
    const std::string question = std::string{option} == "--step" ? step_question : " go.";
    // A step for each event, or the one pause; the fixtures make a few dozen.
    for (int answer = 0; answer < 2000; ++answer) {
        const std::string shown = run.read_until(question, Deadline::in(run_bound));
        if (shown.find(question) == std::string::npos) {
            break; // the terminal closed: fanout-trace has ended
        }
        run.type("\r");
    }
    const int status = wait_status_of(run.finish(), run.pid());
    if (std::string{hostile.name} == "io_uring" && WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "io_uring is not there, or is turned off";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << run.err();
    EXPECT_THAT(files_in(dir), testing::ElementsAre("tree"));
    EXPECT_EQ(fault_of_report(dir / "tree", true), "");
}

std::vector<Hostile> at_the_terminal()
{
    return {
        {"seccomp_listener", "turns_on_its_tracer", {"notify", "3"}},
        {"sigkill_to_the_tracer", "turns_on_its_tracer", {"kill", "3"}},
        {"sigtstp_to_its_group", "turns_on_its_tracer", {"tstp", "3"}},
        {"sendfile", "writes_through", {"sendfile"}},
        {"sa_nocldwait", "reaps_another_way", {"nocldwait"}},
        {"waitid_without_siginfo", "reaps_another_way", {"no_siginfo"}},
        {"raw_mode", "uses_the_terminal", {"raw"}},
        {"terminal_foreground", "uses_the_terminal", {"foreground"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Modes, AHostileProgramAtTheTerminal,
                         testing::Combine(testing::Values("--step", "--pause", "--pause=zombies"),
                                          testing::ValuesIn(at_the_terminal())),
                         [](const testing::TestParamInfo<TerminalRun>& run) {
                             std::string option = std::get<0>(run.param) + 2;
                             std::replace(option.begin(), option.end(), '=', '_');
                             return option + "_" + std::get<1>(run.param).name;
                         });

} // namespace
} // namespace fanout_test
