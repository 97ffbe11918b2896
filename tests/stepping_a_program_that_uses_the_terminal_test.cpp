// SPDX-License-Identifier: MIT
// --step with a program that uses the terminal the steps are answered at:
// one that puts it in raw mode, one that takes its foreground, and one
// that reads it. The steps keep their answers (Enter as a terminal sends
// it, a carriage return; Ctrl-C), and what is typed while the program
// waits for it goes to the program, with a step that says so.
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "file_contents.hpp"
#include "paused_run.hpp"
#include "shown_steps.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"
#include "tree_report.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::Not;

// The Enter key, as a terminal sends it: the terminal's own mode makes it a
// line feed, or leaves it a carriage return in raw mode.
constexpr const char* enter_key = "\r";
constexpr std::size_t most_steps = 40;

// Answers each step with Enter until the run is over; returns all that the
// terminal showed.
std::string step_to_the_end(PausedRun& run)
{
    std::string shown;
    for (std::size_t step = 0; step < most_steps; ++step) {
        const std::string text = run.read_until(step_question, Deadline::in(run_bound));
        shown += text;
        if (text.find(step_question) == std::string::npos) {
            break; // the terminal closed: fanout-trace has ended
        }
        run.type(enter_key);
    }
    return shown;
}

class SteppingAProgramThatTakesTheTerminal : public TracedTest<testing::TestWithParam<const char*>> {};

TEST_P(SteppingAProgramThatTakesTheTerminal, StepsOnAtEachEnterToItsEnd)
{
    const TempDir dir;
    PausedRun run{{"--step", "-o", dir / "tree", fixture_path("uses_the_terminal"), GetParam()}};
    const std::string shown = step_to_the_end(run);
    const int status = wait_status_of(run.finish(), run.pid());

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << shown;
    EXPECT_THAT(shown, HasSubstr("wrote on fd 1: \"child\\n\""));
    const std::string report = file_contents(dir / "tree");
    const TreeReport tree = parse_tree_report(report);
    EXPECT_EQ(tree.nodes.size(), 2U) << report;
    EXPECT_THAT(tree.summary, Not(HasSubstr("not complete"))) << report;
}

INSTANTIATE_TEST_SUITE_P(Ways, SteppingAProgramThatTakesTheTerminal, testing::Values("raw", "foreground"));

class SteppingAProgramInRawMode : public TracedTest<> {};

TEST_F(SteppingAProgramInRawMode, EndsAtCtrlCAsAtAnyTerminal)
{
    const TempDir dir;
    PausedRun run{{"--step", "-o", dir / "tree", fixture_path("uses_the_terminal"), "raw"}};
    const std::string shown = run.read_until(step_question, Deadline::in(run_bound));
    ASSERT_THAT(shown, HasSubstr(step_question));
    run.type("\x03");
    const int status = wait_status_of(run.finish(), run.pid());

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
    EXPECT_THAT(parse_tree_report(file_contents(dir / "tree")).summary, HasSubstr("stopped by SIGINT"));
}

class SteppingAProgramThatReadsTheTerminal : public TracedTest<> {};

TEST_F(SteppingAProgramThatReadsTheTerminal, SaysSoAndLetsWhatIsTypedThroughToIt)
{
    const TempDir dir;
    PausedRun run{{"--step", "-o", dir / "tree", fixture_path("uses_the_terminal"), "reads"}};
    const std::string asked = run.read_until("which waits for it", Deadline::in(run_bound));
    ASSERT_THAT(asked, HasSubstr(" reads the terminal\r\n")) << asked;
    run.type("3");
    run.type(enter_key);
    const std::string shown = step_to_the_end(run);
    const int status = wait_status_of(run.finish(), run.pid());

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << shown;
    EXPECT_THAT(shown, HasSubstr("wrote on fd 1: \"read: 3\\n\"")) << shown;
    EXPECT_THAT(asked + shown, Not(HasSubstr("is not an answer here")));
}

} // namespace
} // namespace fanout_test
