// SPDX-License-Identifier: MIT
// A class graded: each submission built, run and judged by a worker process
// of its own, several at once, and the class's files written from their
// grades.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assignment.hpp"
#include "confined_child.hpp"
#include "submission_build.hpp"

namespace fanout_grade {

enum class Page { none, html };

struct Settings {
    std::filesystem::path tracer;
    std::filesystem::path output = "grades";
    unsigned jobs = 1;
    std::optional<Identity> as; // where the grader is root
    Page page = Page::none;
    bool progress = false; // a line on standard error that says how far it is
};

// fanout-grade's statuses: 0 where every submission got full marks, 1 where
// one did not, 125 where the grader failed on one (which is then not
// judged) or could not write its files.
int grade_class(const Assignment& assignment, const std::vector<Submission>& submissions, const Settings& settings);

} // namespace fanout_grade
