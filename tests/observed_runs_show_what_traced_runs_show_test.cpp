// SPDX-License-Identifier: MIT
// A run watched with --observe shows what the same program shows under the
// ptrace tracer: the same tree, writes, ends and reaps, and, where the
// program itself fixes the order its processes go in, the same printed
// parents and adoptions. Where the order is the kernel's, it differs from
// one run to the next under either tracer, so those facts are judged within
// each run: every parent a process printed is what its getppid returned,
// and that is its true parent or the adopter the run recorded.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "observed_test.hpp"
#include "program_run.hpp"
#include "report_lines.hpp"
#include "run_facts.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

struct Watched {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    // The program orders its processes by itself (waits, pipes), so that
    // the parents printed and the adoptions are the same in every run.
    bool order_fixed;
};

std::ostream& operator<<(std::ostream& out, const Watched& watched)
{
    return out << watched.name;
}

// Each process of an observed run that asked for its parent: what it
// printed is what the kernel answered, and that answer is its true parent
// or the adopter that the run recorded, never another process.
std::vector<std::string> parent_violations(const fanout_trace::Run& run)
{
    std::vector<std::string> violations;
    for (const auto& [key, process] : run.processes) {
        const std::string who = "pid " + std::to_string(process.pid);
        if (process.printed_parent && !process.asked_parents.empty() &&
            *process.printed_parent != process.asked_parents.back()) {
            violations.push_back(who + " printed " + std::to_string(*process.printed_parent) +
                                 " but its last getppid returned " + std::to_string(process.asked_parents.back()));
        }
        const pid_t parent = process.born_child_of.value_or(
            process.parent == run.tracer ? run.tracer : run.processes.at(process.parent).pid);
        for (const pid_t asked : process.asked_parents) {
            if (asked != parent && asked != process.adopted_by) {
                violations.push_back(who + " was told its parent is " + std::to_string(asked) +
                                     ", neither its parent " + std::to_string(parent) + " nor a recorded adopter");
            }
        }
    }
    return violations;
}

class ObservedRuns : public ObservedTest<TracedTest<testing::TestWithParam<Watched>>> {};

TEST_P(ObservedRuns, ShowTheProcessesWritesEndsAndReapsThatTheTracerShows)
{
    TraceOptions options;
    options.program = GetParam().program;
    options.args = GetParam().args;
    // A file, which takes what it is given at once: a pipe that the test
    // reads only after the run would hold up a program that writes much.
    const Trace traced = trace_fanout(Stdout::regular_file, options);
    const Trace watched = observe_fanout(Stdout::regular_file, options);
    ASSERT_THAT(traced.problem, IsEmpty());
    ASSERT_THAT(watched.problem, IsEmpty());
    EXPECT_EQ(watched.run.events_lost, 0U);

    const bool order = GetParam().order_fixed;
    EXPECT_EQ(run_facts(watched.run, order), run_facts(traced.run, order)) << watched.out;
    EXPECT_THAT(parent_violations(watched.run), IsEmpty());
}

std::vector<Watched> watched_programs()
{
    std::vector<Watched> programs{
        {"fanout", program_path(), {}, false},
        {"without_the_flush", FANOUT_WITHOUT_THE_FLUSH, {}, false},
        {"parents_wait", FANOUT_PARENTS_WAIT, {}, true},
        {"exit_at_once", FANOUT_EXIT_AT_ONCE, {}, false},
        {"children_leave", FANOUT_CHILDREN_LEAVE, {}, false},
        {"exec_in_child", FANOUT_EXEC_IN_CHILD, {}, false},
        // Each parent's REAPED lines come in the order its children end.
        {"exit_statuses", FANOUT_EXIT_STATUSES, {}, false},
        {"copied_variable", FANOUT_COPIED_VARIABLE, {}, true},
        {"reports_failed_forks", FANOUT_REPORTS_FAILED_FORKS, {}, false},
    };
    const std::vector<Watched> fixtures{
        // The return of its handler, which no report shows, is no write.
        {"catches_a_signal", "catches_a_signal", {}, true},
        {"chain", "chain", {}, true},
        {"clone_parent", "clone_parent", {}, true},
        // The child sees the end of its pipe at the exec, and may end before or
        // after the program that the exec starts.
        {"exec_from_a_thread", "exec_from_a_thread", {}, false},
        {"fork_bomb", "fork_bomb", {"4"}, false},
        {"fork_error", "fork_error", {}, true},
        {"forks_and_reaps", "forks_and_reaps", {"6"}, true},
        {"forks_once_more", "forks_once_more", {}, false},
        {"ignores_sigchld", "ignores_sigchld", {}, true},
        {"int80_clone", "int80", {"clone", "2"}, false},
        {"int80_write", "int80", {"write"}, true},
        {"not_dumpable", "not_dumpable", {}, true},
        {"orphan_after_its_parent", "orphan_after_its_parent", {}, true},
        {"outlived_by_child", "outlived_by_child", {"3", "4"}, true},
        {"prints_an_outside_parent", "prints_an_outside_parent", {}, true},
        {"reaps_another_way_nocldwait", "reaps_another_way", {"nocldwait"}, true},
        {"reaps_another_way_no_siginfo", "reaps_another_way", {"no_siginfo"}, true},
        {"reaps_another_way_subreaper", "reaps_another_way", {"subreaper"}, true},
        {"reaps_with_waitid", "reaps_with_waitid", {}, true},
        {"reaps_with_waitid_peek", "reaps_with_waitid", {"peek"}, true},
        {"reaps_with_waitid_poll", "reaps_with_waitid", {"poll"}, true},
        {"rejected_clone", "rejected_clone", {}, true},
        {"stops_itself", "stops_itself", {}, true},
        {"thread_and_exec", "thread_and_exec", {}, true},
        {"turns_on_its_tracer_notify", "turns_on_its_tracer", {"notify"}, false},
        {"turns_on_its_tracer_refuse", "turns_on_its_tracer", {"refuse"}, false},
        {"untraced_clone", "untraced_clone", {"clone"}, true},
        {"untraced_clone3", "untraced_clone", {"clone3"}, true},
        {"vfork", "vfork", {}, true},
        {"waits_for_its_parents_end", "waits_for_its_parents_end", {}, true},
        {"writes_a_lot", "writes_a_lot", {}, true},
        {"writes_bytes", "writes_bytes", {}, true},
        {"writes_hex", "writes_hex", {"00ff0a", "", "7061", "72656e745f7069643a2037"}, true},
        {"writes_markup", "writes_markup", {}, true},
    };
    // Each call that puts bytes on a descriptor from memory, or from a pipe
    // (whose bytes neither can read again), and the ring whose writes
    // neither sees. Not the copies from a file (sendfile, copy_file_range),
    // whose bytes a tracer that stops the program reads from the file,
    // which a watcher, reading only once the process has gone on, cannot.
    const std::vector<std::string> calls{"write",    "writev",   "pwrite64", "pwritev", "sendto",  "sendmsg",
                                         "sendmmsg", "vmsplice", "splice",   "tee",     "io_uring"};
    std::transform(calls.begin(), calls.end(), std::back_inserter(programs), [](const std::string& call) {
        return Watched{"writes_through_" + call, fixture_path("writes_through"), {call}, true};
    });
    for (Watched fixture : fixtures) {
        fixture.program = fixture_path(fixture.program);
        programs.push_back(fixture);
    }
    return programs;
}

INSTANTIATE_TEST_SUITE_P(Programs, ObservedRuns, testing::ValuesIn(watched_programs()),
                         [](const auto& test) { return test.param.name; });

using ObservedFanout = ObservedTest<>;

// What fanout printed, from its output alone: a finish line from each
// process of the run, and in it the parent that its getppid returned.
TEST_F(ObservedFanout, RecordsTheParentThatEachFinishLinePrinted)
{
    const Trace watched = observe_fanout(Stdout::pipe);
    ASSERT_THAT(watched.problem, IsEmpty());
    const Report report = parse_report(watched.out);
    ASSERT_THAT(whole_run_violations(report, watched.run.first, watched.run.tracer), IsEmpty()) << watched.out;
    EXPECT_EQ(finish_pids(report), traced_pids(watched));
    for (const auto& line : report.lines) {
        if (line.label != Label::finish) {
            continue;
        }
        const fanout_trace::Process& process = watched.run.processes.at(line.pid);
        EXPECT_EQ(process.printed_parent, line.parent_pid) << "pid " << line.pid;
        ASSERT_FALSE(process.asked_parents.empty()) << "pid " << line.pid;
        EXPECT_EQ(process.asked_parents.back(), line.parent_pid) << "pid " << line.pid;
    }
}

} // namespace
} // namespace fanout_test
