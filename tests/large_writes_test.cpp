// SPDX-License-Identifier: MIT
// A program that writes a lot costs the tracer only what the report keeps:
// each write's bytes up to the bound, while every line is still counted and
// the parent printed at the very end still found.
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "deadline.hpp"
#include "describe.hpp"
#include "follow.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"
#include "unique_fd.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

// What the fixture writes: 21 writes of 1 MiB less its last line, the last
// ending in half a label, then the label's end with the parent's pid.
constexpr std::size_t mib = std::size_t{1024} * 1024;
constexpr std::size_t big_writes = 21;
constexpr std::size_t lines_written = big_writes * 16384;

struct Bound {
    const char* name;
    std::size_t max_write_bytes; // 0 keeps all
};

class LargeWrites : public TracedTest<testing::TestWithParam<Bound>> {};

TEST_P(LargeWrites, KeepOnlyTheBoundOfEachWriteYetCountEveryLineAndFindThePrintedParent)
{
    const UniqueFd null{::open("/dev/null", O_RDWR | O_CLOEXEC)};
    ASSERT_GE(null.get(), 0);
    fanout_trace::Options options;
    options.path = fixture_path("writes_a_lot");
    options.argv = {options.path};
    options.streams[0] = null.get();
    options.streams[1] = null.get();
    options.bound = run_bound;
    options.max_write_bytes = GetParam().max_write_bytes;
    const fanout_trace::Run run = fanout_trace::trace(options);

    ASSERT_EQ(run.outcome, fanout_trace::Outcome::ended) << run.problem;
    ASSERT_EQ(run.processes.size(), 1U);
    const fanout_trace::Process& process = run.processes.at(run.first);
    ASSERT_EQ(process.writes.size(), big_writes + 1);
    std::size_t written = 0;
    std::size_t kept = 0;
    for (const fanout_trace::Write& write : process.writes) {
        ASSERT_GT(write.result, 0);
        const auto length = static_cast<std::size_t>(write.result);
        const std::size_t bound = GetParam().max_write_bytes;
        EXPECT_EQ(write.bytes.size(), bound == 0 ? length : std::min(bound, length));
        EXPECT_EQ(write.bytes.size() + fanout_trace::bytes_dropped(write), length);
        EXPECT_EQ(write.unread, 0U);
        written += length;
        kept += write.bytes.size();
    }
    EXPECT_GT(written, 20 * mib);
    if (GetParam().max_write_bytes > 0) {
        EXPECT_LE(kept, process.writes.size() * GetParam().max_write_bytes);
    } else {
        EXPECT_EQ(kept, written);
    }
    EXPECT_EQ(fanout_trace::lines_written(process), lines_written);
    EXPECT_EQ(fanout_trace::printed_parent_pid(process), run.tracer);
}

INSTANTIATE_TEST_SUITE_P(Bounds, LargeWrites,
                         testing::Values(Bound{"all", 0}, Bound{"one_byte", 1}, Bound{"half_a_label", 6},
                                         Bound{"a_line", 64}, Bound{"a_page", 4096}, Bound{"a_mebibyte", mib}),
                         [](const auto& test) { return std::string{test.param.name}; });

using LargeWritesInJson = TracedTest<>;

TEST_F(LargeWritesInJson, SayHowManyBytesOfEachWriteWereNotKept)
{
    const TempDir dir;
    const std::string path = dir / "run.json";
    const RunResult run =
        run_tracer({"--format=json", "--max-write-bytes=16", "-o", path, fixture_path("writes_a_lot")});
    ASSERT_THAT(run.problem, IsEmpty());
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;
    std::ifstream file{path};
    const std::string report{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};

    EXPECT_LT(report.size(), 64 * 1024U) << "the report holds the bytes beyond the bound";
    EXPECT_THAT(report, HasSubstr(R"("text": "parent_pid: 1xxx", "result": 1048576, "dropped": 1048560)"));
    // Its parent is fanout-trace, the process the test started.
    EXPECT_THAT(report, HasSubstr("\"printed_parent_pid\": " + std::to_string(run.first) + ","));
}

using LargeWritesOnThePage = TracedTest<>;

// The page keeps the start of each write, which is what a viewer reads,
// and counts the rest: 21 MiB written make a page that a browser opens at
// once, not one of three times as much.
TEST_F(LargeWritesOnThePage, ShowTheStartOfEachWriteAndCountTheRest)
{
    const TempDir dir;
    const std::string path = dir / "run.html";
    const RunResult run = run_tracer({"--format=html", "-o", path, fixture_path("writes_a_lot")});
    ASSERT_THAT(run.problem, IsEmpty());
    ASSERT_EQ(wait_status_of(run, run.first), 0) << run.err;
    std::ifstream file{path};
    const std::string page{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};

    EXPECT_LT(page.size(), 2 * mib) << "the page holds each write whole";
    // Each check looks for its text without printing the page of its failure.
    const auto holds = [&page](const std::string& text) { return page.find(text) != std::string::npos; };
    EXPECT_TRUE(holds(std::to_string(lines_written) + " lines written"));
    // Each write's mark, its output and the script's data say what is left out.
    const std::string more = std::to_string(mib - 4096);
    EXPECT_TRUE(holds("(and " + more + " bytes more, not on this page)"));
    EXPECT_TRUE(holds(R"(<span class="more" data-more=")" + more + "\"></span>"));
    EXPECT_TRUE(holds("," + more + "]"));
    // The last write, short, is shown whole: its parent's pid.
    EXPECT_TRUE(holds("d: " + std::to_string(run.first) + "\n"));
}

} // namespace
} // namespace fanout_test
