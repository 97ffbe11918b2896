// SPDX-License-Identifier: MIT
// fanout under valgrind's memcheck, which follows fork by itself: no memory
// error in any of the sixteen processes, and the run still whole.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_contents.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

TEST(Memcheck, FindsNoErrorInAnyOfTheSixteenProcesses)
{
    if (std::string{FANOUT_VALGRIND}.empty()) {
        GTEST_SKIP() << "valgrind was not found when the build was configured";
    }
    const TempDir logs;
    LaunchOptions options;
    // valgrind runs the program in its own process, so the ids the program
    // prints are those of the processes the test reaps. Each process writes
    // its own log, named after its pid.
    options.args = {"--tool=memcheck", "--leak-check=full", "--error-exitcode=99", "--log-file=" + (logs / "%p.log"),
                    release_program_path()};

    const RunResult run = run_program(FANOUT_VALGRIND, Stdout::pipe, options);

    EXPECT_THAT(complete_run_violations(run), IsEmpty()) << run.out;
    std::size_t read = 0;
    for (const auto& exit : run.exits) {
        const std::string log = file_contents(logs / (std::to_string(exit.pid) + ".log"));
        EXPECT_THAT(log, HasSubstr("ERROR SUMMARY: 0 errors from 0 contexts")) << "pid " << exit.pid << ":\n" << log;
        read += log.empty() ? 0 : 1;
    }
    EXPECT_EQ(read, 16U);
}

} // namespace
} // namespace fanout_test
