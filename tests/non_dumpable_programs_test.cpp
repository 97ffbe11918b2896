// SPDX-License-Identifier: MIT
// A program that makes itself non-dumpable hides its memory from a tracer
// without CAP_SYS_PTRACE: its threads must still be told from its
// processes, and each of its writes still counted, with the bytes that
// could not be read said to be so.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deadline.hpp"
#include "follow.hpp"
#include "proc.hpp"
#include "program_run.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

// Whether this process may read the memory of any process of its own user,
// dumpable or not.
bool may_read_any_memory()
{
    constexpr unsigned long long cap_sys_ptrace = 1ULL << 19U;
    const std::string effective = fanout_trace::status_field("self", "CapEff");
    return !effective.empty() && (std::stoull(effective, nullptr, 16) & cap_sys_ptrace) != 0;
}

using NonDumpableProgram = TracedTest<>;

TEST_F(NonDumpableProgram, HasItsThreadTakenForNoProcessAndEachOfItsWritesCounted)
{
    RunStreams streams{Stdout::pipe};
    const StandardStreams program_streams = streams.for_program();
    fanout_trace::Options options;
    options.path = fixture_path("not_dumpable");
    options.argv = {options.path};
    options.streams[0] = program_streams.in;
    options.streams[1] = program_streams.out;
    options.streams[2] = program_streams.err;
    options.bound = run_bound;
    const fanout_trace::Run run = fanout_trace::trace(options);
    streams.close_program_ends();
    ASSERT_TRUE(streams.drain(Deadline::in(run_bound)));

    ASSERT_EQ(run.outcome, fanout_trace::Outcome::ended) << run.problem;
    EXPECT_EQ(streams.out(), "from the child\nfrom the parent\n") << streams.err();
    ASSERT_EQ(run.processes.size(), 2U) << "its thread was taken for a process";
    const fanout_trace::Process& parent = run.processes.at(run.first);
    ASSERT_EQ(parent.children.size(), 1U);
    const fanout_trace::Process& child = run.processes.at(parent.children[0]);
    EXPECT_EQ(child.pass, 0);

    const bool readable = may_read_any_memory();
    for (const auto& [process, line] :
         {std::pair{&parent, std::string{"from the parent\n"}}, std::pair{&child, std::string{"from the child\n"}}}) {
        ASSERT_EQ(process->writes.size(), 1U) << "pid " << process->pid;
        const fanout_trace::Write& write = process->writes[0];
        EXPECT_EQ(write.fd, 1);
        EXPECT_EQ(write.result, static_cast<std::int64_t>(line.size()));
        // Where the kernel lets no tracer read it, the write is there with
        // its length, and its bytes are said to be unread.
        EXPECT_EQ(write.bytes, readable ? line : "") << "pid " << process->pid;
        EXPECT_EQ(write.unread, readable ? 0 : line.size()) << "pid " << process->pid;
        EXPECT_EQ(write.lines, readable ? 1U : 0U) << "pid " << process->pid;
    }
}

} // namespace
} // namespace fanout_test
