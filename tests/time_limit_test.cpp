// SPDX-License-Identifier: MIT
// --time-limit ends a run that lasts too long as timeout(1) would: every
// process of it killed and reaped, status 124, and the report of what was
// seen up to there, marked as not complete. Its value takes timeout's forms,
// and anything else is refused before anything runs.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "duration.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;

struct Span {
    const char* text;
    std::optional<std::chrono::steady_clock::duration> span; // none where it is refused
};

class DurationText : public testing::TestWithParam<Span> {};

TEST_P(DurationText, NamesTheSpanThatTimeoutWouldReadOrNone)
{
    EXPECT_EQ(fanout_trace::parse_duration(GetParam().text), GetParam().span) << "'" << GetParam().text << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DurationText,
    testing::Values(Span{"10", 10s}, Span{"2.5s", std::chrono::milliseconds{2500}}, Span{"1m", 60s}, Span{"1.5m", 90s},
                    Span{"1h", 1h}, Span{"1d", 24h}, Span{"0", 0s}, Span{"0s", 0s},
                    Span{".5", std::chrono::milliseconds{500}}, Span{"3.", 3s}, Span{"0.25h", 15min}, Span{"007", 7s},
                    // The smallest span above zero is still one: only 0 is no limit.
                    Span{"0.0000000001", 1ns},
                    // Longer than a deadline can be: a hundred years, no limit in practice.
                    Span{"99999999999999999999d",
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::years{100})},
                    Span{"", std::nullopt}, Span{"s", std::nullopt}, Span{".", std::nullopt}, Span{"-1", std::nullopt},
                    Span{"-1s", std::nullopt}, Span{"+1", std::nullopt}, Span{"1x", std::nullopt},
                    Span{"1s2", std::nullopt}, Span{"1ss", std::nullopt}, Span{"1..2", std::nullopt},
                    Span{"1.2.3", std::nullopt}, Span{" 1", std::nullopt}, Span{"1 s", std::nullopt},
                    Span{"1e3", std::nullopt}, Span{"0x10", std::nullopt}, Span{"inf", std::nullopt},
                    Span{"1S", std::nullopt}));

class TimeLimitOnTheCommandLine : public TracedTest<testing::TestWithParam<const char*>> {};

TEST_P(TimeLimitOnTheCommandLine, TakesEachFormAndLetsARunThatEndsSoonerEndAsItWould)
{
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    const RunResult run =
        run_tracer({std::string{"--time-limit="} + GetParam(), "--format=json", "-o", dir / "run.json"});

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), 0) << run.err;
    EXPECT_THAT(run.err, IsEmpty());
    std::string why;
    const auto report = read_json_report(dir / "run.json", why);
    ASSERT_TRUE(report) << why;
    EXPECT_TRUE(report->complete);
    EXPECT_THAT(report->problem, IsEmpty());
    EXPECT_EQ(report->processes.size(), 16U);
}

INSTANTIATE_TEST_SUITE_P(Forms, TimeLimitOnTheCommandLine, testing::Values("10", "2.5s", "1m", "1h", "1d", "0"),
                         [](const auto& test) {
                             std::string name = test.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return "limit_" + name;
                         });

class BadTimeLimit : public testing::TestWithParam<const char*> {};

TEST_P(BadTimeLimit, IsRefusedWithStatus125AndTheFormsItTakesBeforeAnythingRuns)
{
    const RunResult run = run_tracer({std::string{"--time-limit="} + GetParam()});

    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), 125);
    EXPECT_THAT(run.err, HasSubstr(std::string{"--time-limit: '"} + GetParam() + "'"));
    EXPECT_THAT(run.err, HasSubstr("2.5s, 1m, 1h or 1d"));
    EXPECT_EQ(run.exits.size(), 1U) << "a process was started";
    EXPECT_THAT(run.out, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Values, BadTimeLimit, testing::Values("", "-1", "-0.5s", "1x", "1s2", "2.5 s", "s", "1e3"));

class HungRunUnderATimeLimit : public TracedTest<> {};

TEST_F(HungRunUnderATimeLimit, EndsWithStatus124AndAReportOfWhatWasSeenWithEveryProcessKilled)
{
    if (const auto why = json_parser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    const auto started = std::chrono::steady_clock::now();
    const RunResult run =
        run_tracer({"--time-limit=0.5s", "--format=json", "--timeline", "-o", dir / "run.json", fixture_path("hang")});
    const auto took = std::chrono::steady_clock::now() - started;

    // The test reaps every process of the run's process group, the orphans
    // too: none was left behind.
    ASSERT_THAT(run.problem, IsEmpty()) << "processes of the run were left";
    EXPECT_EQ(exit_code(run), 124) << run.err;
    EXPECT_THAT(run.err, HasSubstr("the time limit ran out"));
    EXPECT_GE(took, std::chrono::milliseconds{500}) << "the run was ended before its limit";

    std::string why;
    const auto report = read_json_report(dir / "run.json", why);
    ASSERT_TRUE(report) << why;
    EXPECT_FALSE(report->complete);
    EXPECT_THAT(report->problem, HasSubstr("the time limit ran out before the run was over"));
    // The first process returns at once; its child waits in vfork for the
    // grandchild, which never ends: both are killed.
    ASSERT_EQ(report->processes.size(), 3U);
    for (const auto& [pid, process] : report->processes) {
        if (pid == report->first) {
            EXPECT_EQ(process.exit_code, 0);
        } else {
            EXPECT_EQ(process.signal, "SIGKILL") << "pid " << pid;
            EXPECT_EQ(process.exit_code, std::nullopt) << "pid " << pid;
        }
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "pid " << pid << " is still there";
    }
    // The timeline tells each end as the processes do.
    std::size_t ends = 0;
    for (const auto& event : report->events) {
        if (event.kind != "exit") {
            continue;
        }
        ++ends;
        const auto& process = report->processes.at(event.pid);
        EXPECT_EQ(event.exit_code, process.exit_code) << "pid " << event.pid;
        EXPECT_EQ(event.signal, process.signal) << "pid " << event.pid;
    }
    EXPECT_EQ(ends, 3U);
}

} // namespace
} // namespace fanout_test
