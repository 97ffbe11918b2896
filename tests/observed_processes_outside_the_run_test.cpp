// SPDX-License-Identifier: MIT
// A watched run records its own processes and no other: a copy of the same
// program, by the same name, that starts, forks, writes and ends outside
// the run while the run waits is never in it.
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fd.hpp"
#include "observe.hpp"
#include "observed_test.hpp"
#include "program_run.hpp"
#include "trace_command.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

using ObservedRunBesideAnother = ObservedTest<>;

// Reads `fd` up to and with "ready\n"; false at its end before that.
bool read_ready(int fd)
{
    std::string seen;
    char byte = 0;
    while (!seen.ends_with("ready\n") && ::read(fd, &byte, 1) == 1) {
        seen += byte;
    }
    return seen.ends_with("ready\n");
}

TEST_F(ObservedRunBesideAnother, RecordsNoProcessOfACopyOfItsProgramOutsideIt)
{
    const std::string program = fixture_path("waits_for_a_line");
    auto input = fanout_trace::open_pipe();
    auto output = fanout_trace::open_pipe();
    const fanout_trace::UniqueFd null{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
    ASSERT_TRUE(input && output && null);

    fanout_trace::ObserveOptions options;
    options.path = program;
    options.argv = {program};
    options.streams[0] = input->read.get();
    options.streams[1] = output->write.get();
    options.streams[2] = null.get();
    options.own_process_group = true;
    options.bound = run_bound;
    fanout_trace::Run run;
    std::thread watcher{[&run, &options] { run = fanout_trace::observe(options); }};
    // However the test leaves, the run gets its line (or the end of its
    // input) and ends.
    class Go {
    public:
        Go(fanout_trace::Pipe& input, std::thread& watcher) : input_(input), watcher_(watcher) {}
        Go(const Go&) = delete;
        Go& operator=(const Go&) = delete;
        ~Go()
        {
            input_.write.reset();
            if (watcher_.joinable()) {
                watcher_.join();
            }
        }

    private:
        fanout_trace::Pipe& input_;
        std::thread& watcher_;
    };
    const Go go{*input, watcher};

    ASSERT_TRUE(read_ready(output->read.get())) << "the watched run did not start";
    // The copy outside: started here, with its line waiting, run to its end
    // and reaped while the watched one waits for its own line.
    const RunResult outside = run_program(program, Stdout::pipe, {}, Stdin::pipe_with_bytes_waiting);
    ASSERT_THAT(outside.problem, IsEmpty());
    // Its two processes, by the lines they printed.
    std::vector<std::string> outside_pids;
    std::istringstream lines{outside.out};
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("pid: ")) {
            outside_pids.push_back(line.substr(0, line.find(' ', 5) + 1));
        }
    }
    ASSERT_EQ(outside_pids.size(), 2U) << outside.out;
    ASSERT_TRUE(fanout_trace::write_all(input->write.get(), "go\n"));
    input->write.reset();
    watcher.join();

    ASSERT_THAT(run.problem, IsEmpty());
    ASSERT_EQ(run.processes.size(), 2U);
    const auto& first = run.processes.at(run.first);
    ASSERT_EQ(first.children.size(), 1U);
    for (const auto& [key, process] : run.processes) {
        std::string written;
        for (const auto& write : process.writes) {
            written += write.bytes;
        }
        EXPECT_THAT(written, HasSubstr("pid: " + std::to_string(process.pid) + " ")) << "pid " << process.pid;
        for (const std::string& outside_pid : outside_pids) {
            EXPECT_THAT(written, Not(HasSubstr(outside_pid))) << "the run holds what " << outside_pid << "wrote";
        }
    }
    EXPECT_EQ(first.writes.size(), 2U) << "its ready line and its parent";
}

} // namespace
} // namespace fanout_test
