// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "program_run.hpp"

namespace fanout_test {

// fanout-grade run with these arguments, its standard input a pipe that the
// test holds open and never writes, as this process's child: every process
// that outlived its grading comes back here, and the run is not over until
// each is reaped.
RunResult run_fanout_grade(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// The same, with a terminal as its standard output and its standard error,
// both read back as `out`.
RunResult run_fanout_grade_at_a_terminal(const std::vector<std::string>& args,
                                         const std::vector<std::string>& env = {});

// Why fanout-grade cannot run submissions here, where the test is root and
// they run as nobody: no such user, or one that cannot pass through to the
// build tree's fanout-trace or to the temporary folder. Empty where it can,
// or where the test is not root.
std::string why_nobody_cannot_grade_here();

// The processes that are this process's children still, after a run: those
// that outlived their grading came back here, as to the adopter of the
// run's orphans. Each is killed and reaped.
std::vector<pid_t> children_left();

// A gradebook that fanout-grade wrote, read back as CSV (RFC 4180): its
// header, and each row by its first field, the student.
struct Gradebook {
    std::string text;
    std::vector<std::string> header;
    std::map<std::string, std::vector<std::string>> rows;
};

Gradebook read_gradebook(const std::filesystem::path& file);

} // namespace fanout_test
