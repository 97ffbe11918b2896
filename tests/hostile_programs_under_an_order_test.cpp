// SPDX-License-Identifier: MIT
// Programs built to break a chosen order, each under every policy and
// replayed from a record: waits that the kernel answers at once though a
// child lives, a wait that a signal breaks into, threads that need one
// another, processes that poll, sleep on a pipe or a futex, or wait for a
// signal. Each run ends by itself within its bound, with the program's own
// status 0 (its checks of what the kernel answered held), every process
// ended, and a note, once for each way, wherever the order was relaxed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deadline.hpp"
#include "program_run.hpp"
#include "scheduler.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using fanout_trace::Order;
using testing::HasSubstr;
using testing::IsEmpty;

// Within a few seconds, on a busy machine too: a run that the order hangs
// reaches it, and fails.
constexpr auto hostile_bound = std::chrono::seconds(10);

struct Hostile {
    const char* name;
    const char* fixture;
    std::vector<std::string> args;
    std::size_t processes;
    // What each note says of the way the order was relaxed, one a note,
    // under parent-first and child-first, whose runs are the same each time.
    std::vector<std::string> parent_first_notes;
    std::vector<std::string> child_first_notes;
    // Replayed from records too. A loop of calls that fanout-trace does not
    // stop at is held after its second of processor time: a second a run.
    bool replayed = true;
    // Its replay follows the record of an order point for point. Not where
    // two threads of the process that runs reach their points at once, nor
    // where a continued child tells its parent so only once it runs again,
    // at a moment that no point decides.
    bool follows_its_record = true;
    // The ways the order is relaxed depend on when the kernel lets a
    // process run: a sender that signals every 20 ms, a thread that may
    // reach its point before the other sleeps. Its notes are only checked
    // to be well made.
    bool notes_vary = false;
};

std::ostream& operator<<(std::ostream& out, const Hostile& hostile)
{
    return out << hostile.name;
}

const char* const slept_in_read = "it slept in read, a call that no point of the order explains";
const char* const slept_in_futex = "it slept in futex, a call that no point of the order explains";
const char* const slept_in_sigwait = "it slept in rt_sigtimedwait, a call that no point of the order explains";
const char* const polled_writes = "calls in a row that changed nothing (a write that wrote nothing)";
const char* const polled_parent = "calls in a row that changed nothing (getppid with the same answer)";
// glibc's poll makes the ppoll call where the machine has no poll (arm64).
#if defined(__aarch64__)
const char* const polled_pipe = "calls in a row that changed nothing (ppoll)";
#else
const char* const polled_pipe = "calls in a row that changed nothing (poll)";
#endif

std::vector<Hostile> hostile_programs()
{
    return {
        // Waits that the kernel answers at once, while a child of the
        // waiter lives and waits for it in turn.
        {"ghost_wait", "waits_for_a_reaped_child", {}, 3, {slept_in_read}, {slept_in_read}},
        {"wait_for_a_sibling", "waits_for_its_sibling", {}, 3, {}, {slept_in_read}},
        {"wait_for_a_group", "waits_for_an_empty_group", {}, 2, {}, {slept_in_read}},
        {"child_without_exit_signal", "child_without_exit_signal", {}, 2, {}, {slept_in_read}},
        // A wait that a signal breaks into: a timer's, and one that another
        // process of the run sends, which the order must let go on.
        {"interrupted_wait", "interrupted_wait", {}, 2, {slept_in_read}, {slept_in_read}},
        {"wait_interrupted_by_another_process", "interrupted_by_another_process", {}, 3, {}, {}, true, false, true},
        // A thread that a child wakes, while the thread's process waits.
        {"thread_and_child", "child_waits_for_a_thread", {}, 2, {slept_in_read}, {slept_in_read}, true, false},
        // A thread that another thread of its process waits for, held with
        // its process while a child runs.
        {"thread_feeds_a_thread", "thread_feeds_a_thread", {}, 2, {}, {}, true, false, true},
        // A thread that counts while the child of its process runs: one
        // process at a time, the count stands still.
        {"thread_held_with_its_process", "counts_while_its_child_runs", {}, 2, {}, {}},
        // Loops that poll: for the parent's end, for room in a pipe.
        {"getppid_poll", "polls_for_its_parents_end", {}, 2, {}, {polled_parent}},
        {"write_poll", "polls_a_full_pipe", {}, 2, {polled_writes, slept_in_read}, {slept_in_read, polled_writes}},
        {"poll_of_a_write_end",
         "polls_a_full_pipe",
         {"poll"},
         2,
         {polled_pipe, slept_in_read},
         {slept_in_read, polled_pipe},
         false},
        // Sleeps that only another process ends: a pipe, a futex, a signal.
        {"pipe", "reads_its_child", {}, 2, {slept_in_read}, {}},
        {"futex", "waits_on_a_shared_futex", {}, 2, {}, {slept_in_futex}},
        {"signal_at_the_parents_end", "waits_for_its_parents_end", {}, 2, {}, {slept_in_sigwait}},
        // A wait for a child's stop, and its continue.
        {"job_control", "stops_itself", {}, 2, {}, {}, true, false},
    };
}

// What every run of a hostile program must show, whatever the order.
void expect_ended_whole(const Trace& trace, std::size_t processes)
{
    EXPECT_THAT(trace.problem, IsEmpty());
    const auto& run = trace.run;
    EXPECT_EQ(run.processes.size(), processes);
    EXPECT_EQ(run.end_order.size(), run.processes.size()) << "a process did not end";
    const auto first = run.processes.find(run.first);
    ASSERT_NE(first, run.processes.end());
    EXPECT_TRUE(exited_with_status_zero(first->second.status))
        << "the program found the kernel's answers other than it expected: status " << first->second.status << "\n"
        << trace.out << trace.err;
}

// Each note says where the order was relaxed, at a process of the run, and
// says it once: the same way again is counted in the note, not repeated.
void expect_notes_well_made(const fanout_trace::Run& run)
{
    std::set<std::string> pids;
    for (const auto& [key, process] : run.processes) {
        pids.insert(std::to_string(process.pid));
    }
    std::set<std::string> seen;
    for (const std::string& note : run.notes) {
        EXPECT_TRUE(seen.insert(note).second) << "the same note twice: " << note;
        const std::string lead = "the order was relaxed at process ";
        ASSERT_EQ(note.rfind(lead, 0), 0U) << note;
        const std::string pid = note.substr(lead.size(), note.find(':') - lead.size());
        EXPECT_TRUE(pids.contains(pid)) << "process " << pid << " is not of the run: " << note;
        EXPECT_THAT(note, HasSubstr(", so "));
    }
}

class AHostileProgram : public TracedTest<testing::TestWithParam<Hostile>> {
protected:
    static Trace run_under(Order order, std::uint64_t seed = 0)
    {
        TraceOptions options;
        options.program = fixture_path(GetParam().fixture);
        options.args = GetParam().args;
        options.order = fanout_trace::order_policy(order, seed);
        options.bound = hostile_bound;
        return trace_fanout(Stdout::pipe, options);
    }

    static void expect_notes(const fanout_trace::Run& run, const std::vector<std::string>& expected)
    {
        expect_notes_well_made(run);
        if (GetParam().notes_vary) {
            return;
        }
        ASSERT_EQ(run.notes.size(), expected.size()) << testing::PrintToString(run.notes);
        for (std::size_t at = 0; at < expected.size(); ++at) {
            EXPECT_THAT(run.notes[at], HasSubstr(expected[at]));
        }
    }
};

TEST_P(AHostileProgram, EndsByItselfUnderParentFirstAndSaysWhereTheOrderWasRelaxed)
{
    const Trace trace = run_under(Order::parent_first);
    expect_ended_whole(trace, GetParam().processes);
    expect_notes(trace.run, GetParam().parent_first_notes);
}

TEST_P(AHostileProgram, EndsByItselfUnderChildFirstAndSaysWhereTheOrderWasRelaxed)
{
    const Trace trace = run_under(Order::child_first);
    expect_ended_whole(trace, GetParam().processes);
    expect_notes(trace.run, GetParam().child_first_notes);
}

TEST_P(AHostileProgram, EndsByItselfUnderRandomOrdersOfManySeeds)
{
    for (const std::uint64_t seed : {1ULL, 2ULL, 3ULL, 4ULL, 5ULL, 6ULL, 7ULL, 8ULL}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Trace trace = run_under(Order::random, seed);
        expect_ended_whole(trace, GetParam().processes);
        expect_notes_well_made(trace.run);
    }
}

// A run recorded under each order, replayed: the replay ends by itself
// too, with the whole report.
class AHostileProgramReplayed : public TracedTest<testing::TestWithParam<Hostile>> {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        if (const auto why = json_parser_missing(); !why.empty() && !IsSkipped()) {
            GTEST_SKIP() << why;
        }
    }

    static JsonReport traced(const std::vector<std::string>& order, const std::string& path, RunResult& run)
    {
        std::vector<std::string> args{"--format=json", "--timeline", "-o", path, "--time-limit=10"};
        args.insert(args.end(), order.begin(), order.end());
        args.push_back(fixture_path(GetParam().fixture));
        args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
        run = run_tracer(args);
        EXPECT_THAT(run.problem, IsEmpty());
        std::string why;
        auto report = read_json_report(path, why);
        EXPECT_TRUE(report) << why;
        return report.value_or(JsonReport{});
    }

    static void expect_whole(const RunResult& run, const JsonReport& report, std::size_t processes)
    {
        EXPECT_NE(exit_code(run), 124) << "the time limit ended it\n" << run.err;
        EXPECT_TRUE(report.complete) << report.problem;
        EXPECT_THAT(report.problem, IsEmpty());
        EXPECT_EQ(report.processes.size(), processes);
        for (const auto& [pid, process] : report.processes) {
            EXPECT_TRUE(process.exit_code || !process.signal.empty()) << "process " << pid << " did not end";
        }
    }

    std::string in_dir(const std::string& name) const { return dir_ / name; }

private:
    TempDir dir_;
};

// Recorded under an order, it is replayed point for point; recorded free
// (where its processes ran at once, and may have found other answers), it
// may leave its record, and says so, but ends as well.
TEST_P(AHostileProgramReplayed, EndsByItselfFromTheRecordOfEachOrder)
{
    const std::vector<std::vector<std::string>> orders{
        {"--order=parent-first"}, {"--order=child-first"}, {"--order=random", "--seed=3"}, {}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.empty() ? std::string{"a free run"} : order.front());
        RunResult recorded;
        const JsonReport record = traced(order, in_dir("recorded.json"), recorded);
        expect_whole(recorded, record, GetParam().processes);
        if (!order.empty()) {
            EXPECT_EQ(exit_code(recorded), 0) << recorded.err;
        }
        RunResult replayed;
        const JsonReport replay = traced({"--replay=" + (in_dir("recorded.json"))}, in_dir("replayed.json"), replayed);
        expect_whole(replayed, replay, GetParam().processes);
        EXPECT_EQ(exit_code(replayed), 0) << replayed.err;
        if (!order.empty() && GetParam().follows_its_record) {
            for (const std::string& note : replay.notes) {
                EXPECT_THAT(note, testing::Not(HasSubstr("left the order"))) << note;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AHostileProgram, testing::ValuesIn(hostile_programs()),
                         [](const auto& test) { return std::string{test.param.name}; });
std::vector<Hostile> replayed_programs()
{
    std::vector<Hostile> programs = hostile_programs();
    std::erase_if(programs, [](const Hostile& hostile) { return !hostile.replayed; });
    return programs;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AHostileProgramReplayed, testing::ValuesIn(replayed_programs()),
                         [](const auto& test) { return std::string{test.param.name}; });

// A fork bomb under an order ends at the process limit, not at the time
// limit: every process that blocks in its read costs a look, not a wait.
// The limit is as many times longer as everything is on a slow (emulated)
// machine, where a thousand processes take longer to make.
class AForkBombUnderAnOrder : public TracedTest<testing::TestWithParam<const char*>> {};

TEST_P(AForkBombUnderAnOrder, EndsAtItsProcessLimitLongBeforeItsTimeLimit)
{
    const RunResult run = run_tracer({"--max-processes=1000", "--time-limit=" + std::to_string(30 * time_scale),
                                      GetParam(), fixture_path("fork_bomb")});
    EXPECT_EQ(exit_code(run), 125) << run.err;
    EXPECT_THAT(run.err, HasSubstr("more than 1000 processes at once"));
    EXPECT_THAT(run.err, testing::Not(HasSubstr("time limit")));
}

INSTANTIATE_TEST_SUITE_P(Orders, AForkBombUnderAnOrder,
                         testing::Values("--order=parent-first", "--order=child-first", "--order=random"),
                         [](const auto& test) {
                             std::string name = std::string{test.param}.substr(std::string{"--order="}.size());
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
} // namespace fanout_test
