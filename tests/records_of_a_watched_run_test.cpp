// SPDX-License-Identifier: MIT
// The records that the kernel side of --observe hands over, read back into
// a run: a write's bytes from the pieces that carry them, whatever of them
// could not be read or did not come counted and not lost in silence, and a
// fact that could not be placed, or that the kernel could not hand over,
// making the run say how many were lost.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "observed_events.h"
#include "observed_run.hpp"
#include "report.hpp"

namespace fanout_test {
namespace {

using fanout_trace::ObservedRun;
using testing::HasSubstr;

constexpr pid_t first = 4000;
constexpr pid_t tracer = 3999;

observed_head head(observed_kind kind, pid_t pid, std::uint64_t at_us)
{
    return observed_head{at_us * 1000, kind, static_cast<__u32>(pid), static_cast<__u32>(pid), 0};
}

template <typename Record>
void take(ObservedRun& observed, const Record& record)
{
    observed.take(&record, sizeof record);
}

// The first process, as the kernel side sees the program start.
void started(ObservedRun& observed)
{
    observed.first_process(first, "/bin/program");
    observed_exec_record exec{};
    exec.head = head(observed_exec, first, 0);
    std::memcpy(exec.path, "program\0bin\0", 12);
    exec.components = 2;
    exec.whole = 1;
    exec.length = 12;
    take(observed, exec);
}

void wrote(ObservedRun& observed, int fd, std::int64_t result, std::uint64_t copied)
{
    observed_write_record write{};
    write.head = head(observed_write, first, 10);
    write.result = result;
    write.fd = fd;
    write.copied = copied;
    take(observed, write);
}

void piece(ObservedRun& observed, const std::string& bytes, bool unreadable = false)
{
    std::vector<char> record(sizeof(observed_bytes_head) + bytes.size());
    observed_bytes_head piece{head(observed_bytes, first, 10), static_cast<__u32>(bytes.size()), unreadable ? 1U : 0U};
    std::memcpy(record.data(), &piece, sizeof piece);
    std::memcpy(record.data() + sizeof piece, bytes.data(), bytes.size());
    observed.take(record.data(), record.size());
}

void ended(ObservedRun& observed)
{
    observed_end_record end{};
    end.head = head(observed_end, first, 20);
    end.parent = tracer;
    end.adopter = 1;
    take(observed, end);
}

fanout_trace::Run new_run()
{
    fanout_trace::Run run;
    run.tracer = tracer;
    return run;
}

TEST(RecordsOfAWatchedRun, GiveEachWriteTheBytesOfItsPiecesAndCountWhatDidNotCome)
{
    fanout_trace::Run run = new_run();
    ObservedRun observed{run, 0};
    started(observed);
    wrote(observed, 1, 19, 19);
    piece(observed, "parent_pid: ");
    piece(observed, "1234\nok");
    // The kernel could not read the rest: the write's bytes end there.
    wrote(observed, 2, 20, 20);
    piece(observed, "line\n");
    piece(observed, "", true);
    // The pieces of this one never came, and its process ended.
    wrote(observed, 2, 6, 6);
    ended(observed);
    EXPECT_EQ(observed.finish(0), 0U);

    const fanout_trace::Process& process = run.processes.at(first);
    EXPECT_EQ(process.program, "/bin/program");
    ASSERT_EQ(process.writes.size(), 3U);
    EXPECT_EQ(process.writes[0].bytes, "parent_pid: 1234\nok");
    EXPECT_EQ(process.writes[0].unread, 0U);
    EXPECT_EQ(process.writes[0].lines, 1U);
    EXPECT_EQ(process.writes[1].bytes, "line\n");
    EXPECT_EQ(process.writes[1].unread, 15U);
    EXPECT_EQ(process.writes[2].unread, 6U);
    EXPECT_EQ(process.printed_parent, 1234);
    EXPECT_EQ(process.ended_us, 20);
    EXPECT_EQ(run.outcome, fanout_trace::Outcome::ended);
}

TEST(RecordsOfAWatchedRun, CountAFactOfAProcessNeverSeenMadeAndWhatTheKernelLostAndSaySo)
{
    fanout_trace::Run run = new_run();
    ObservedRun observed{run, 0};
    started(observed);
    observed_getppid_record stranger{head(observed_getppid, 5555, 5), tracer};
    take(observed, stranger);
    const char torn[4] = {};
    observed.take(torn, sizeof torn);
    ended(observed);
    EXPECT_EQ(observed.finish(3), 5U);

    EXPECT_FALSE(run.processes.contains(5555));
    EXPECT_EQ(run.events_lost, 5U);
    EXPECT_EQ(run.outcome, fanout_trace::Outcome::events_lost);
    EXPECT_THAT(run.problem, HasSubstr("5 facts of the run could not be recorded"));
    std::ostringstream tree;
    fanout_trace::write_tree(tree, run, false, false);
    EXPECT_THAT(tree.str(), HasSubstr("not complete: 5 facts"));
}

TEST(RecordsOfAWatchedRun, NameTheProgramByThePathFromItsFileUpToTheRoot)
{
    const char components[] = "fanout\0release\0build\0work";
    EXPECT_EQ(fanout_trace::path_from_components(components, sizeof components, 4, true), "/work/build/release/fanout");
    EXPECT_EQ(fanout_trace::path_from_components(components, sizeof components, 2, false), ".../release/fanout");
    EXPECT_EQ(fanout_trace::path_from_components(components, 0, 0, true), "/");
}

} // namespace
} // namespace fanout_test
