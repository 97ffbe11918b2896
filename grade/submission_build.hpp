// SPDX-License-Identifier: MIT
// A student's submission, and the building of it: its sources copied into a
// folder of the run's own, compiled there by the assignment's compiler as
// the user that runs it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assignment.hpp"
#include "confined_child.hpp"

namespace fanout_grade {

struct Submission {
    std::string student; // the file's name without its suffix, or the folder's name
    std::filesystem::path path;
};

// The submissions that the command line names, each student once; or
// nothing, with the reason in `why`.
std::optional<std::vector<Submission>> submissions_of(const std::vector<std::string>& paths, std::string& why);

// Where a submission is built and run, and as whom.
struct Workplace {
    std::filesystem::path folder; // the submission's own, empty
    std::optional<Identity> as;
    std::vector<std::string> env;
};

struct Built {
    enum class Result { built, does_not_compile, grader_failed };
    Result result = Result::grader_failed;
    std::filesystem::path program; // where it was built
    std::string command;           // the compiler's command line, as the feedback shows it
    std::string messages;          // the compiler's, or why it could not be built
};

// Copies the submission's files into the workplace and compiles its sources
// there into a.out.
Built build_submission(const Assignment& assignment, const Submission& submission, const Workplace& place);

// The program that `name` names: itself where it holds a slash, else the
// first executable file of that name in the folders of PATH.
std::optional<std::filesystem::path> program_in_path(const std::string& name);

} // namespace fanout_grade
