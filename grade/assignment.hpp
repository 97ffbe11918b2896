// SPDX-License-Identifier: MIT
// The assignment file: what a submission is built from, how it is run, the
// limits of each run, and each expectation with its points, as a teacher
// writes them in TOML.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fanout_grade {

struct BuildRule {
    std::string language = "c"; // "c" or "c++"
    std::string compiler;       // cc for C, c++ for C++, where the file names none
    std::vector<std::string> flags;
};

// What a run may take. A run that reaches one is ended, and its grade says
// which it reached.
struct Limits {
    double time_seconds = 2;                            // of one run of the program
    std::size_t processes = 64;                         // alive at once
    std::size_t write_bytes = 1024;                     // kept of each write, for the report and the feedback
    std::size_t output_bytes = std::size_t{256} * 1024; // all that the program may write before its run is ended
    double build_seconds = 60;                          // for the compiler
    // The budget of the orders each verdict is judged over, as
    // fanout-trace's --explore takes it: enough for the few forks of an
    // exercise to be explored whole, and a class of 40 graded in minutes.
    // Its runs are what it is spent by: its time only bounds a submission
    // whose runs are slow, and is out of reach of a few forks also on an
    // emulated or small machine, so that a slower machine does not judge
    // fewer orders and grade otherwise.
    std::string explore = "300,5m";
    std::optional<double> explore_seconds = 300; // the span of that budget, where it has one
};

struct Check {
    std::string expect; // as --expect takes it
    double points = 1;
    std::string message; // for the student, where it is not met
};

struct Assignment {
    std::filesystem::path file;
    std::string name;
    BuildRule build;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> input; // standard input; /dev/null where none
    std::string user;                           // to run as where the grader is root
    Limits limits;
    std::vector<Check> checks;

    double points() const;
};

// Reads an assignment file. Where it cannot be read or is not one, returns
// nothing and says in `why` what is wrong, with the line where it is.
std::optional<Assignment> read_assignment(const std::filesystem::path& file, std::string& why);

} // namespace fanout_grade
