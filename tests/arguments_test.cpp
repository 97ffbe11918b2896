// SPDX-License-Identifier: MIT
// The program takes no input: whatever stands on its command line, the run is
// the same but for the ids.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_run.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

// Runs the program into a pipe once for each named command line below and puts every run to the
// same check, complete_run_violations, so that no case has an expectation of its own.
struct Arguments {
    const char* name;
    std::vector<std::string> args;
};

class CommandLine : public testing::TestWithParam<Arguments> {};

// Two runs cannot be compared as text, since their pids differ; each is held to the rules of a
// complete run instead, and passes when the list of violations is empty.
TEST_P(CommandLine, ChangesNothingButTheIds)
{
    LaunchOptions options;
    options.args = GetParam().args;

    const RunResult run = run_fanout(Stdout::pipe, options);

    EXPECT_THAT(complete_run_violations(run), IsEmpty()) << "output:\n" << run.out;
}

// "none" passes no argument at all, "empty" one argument of length zero. The directives would show
// if an argument were ever used as a format string. Names become test suffixes, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine,
                         testing::Values(Arguments{"none", {}},
                                         Arguments{"several", {"one", "two", "three", "four", "five"}},
                                         Arguments{"empty", {""}}, Arguments{"very_long", {std::string(100'000, 'x')}},
                                         Arguments{"not_utf8", {"\xff\xfe\x80", "\xc3\x28"}},
                                         Arguments{"help", {"--help"}}, Arguments{"short_help", {"-h"}},
                                         Arguments{"version", {"--version"}}, Arguments{"short_version", {"-V"}},
                                         Arguments{"option_with_value", {"-n", "8"}},
                                         Arguments{"format_directives", {"%d %s %n"}}),
                         [](const auto& test) { return std::string{test.param.name}; });

} // namespace
} // namespace fanout_test
