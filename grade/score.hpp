// SPDX-License-Identifier: MIT
// The grade of one submission: its status, and the points of each
// expectation from fanout-trace's verdicts by the assignment's rules.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assignment.hpp"
#include "submission_build.hpp"
#include "trace_run.hpp"

namespace fanout_grade {

enum class Status { graded, does_not_compile, timed_out, process_limit, byte_limit, grader_failed };

// The status as the gradebook and the feedback say it.
std::string status_text(Status status);

struct CheckGrade {
    std::string expect;
    double points = 0;
    double most = 0;
    bool met = false;
    bool judged = false;
    std::string detail;  // fanout-trace's sentence
    std::string message; // the teacher's, where it is not met
    std::string expected_tree;
    std::string actual_tree;
    std::string replay; // the replay file of the first order that broke it, where one did
};

// The orders a grade's verdicts hold over, as the gradebook's `orders`
// column says them: every order of the run ("all 13 orders"), or as many as
// the budget ran ("300 orders, not all").
std::string orders_text(std::size_t runs, bool complete);

struct Grade {
    std::string student;
    Status status = Status::grader_failed;
    std::string why;          // what the status needs said: the grader's failure, the limit reached
    std::string orders;       // over which orders the verdicts hold
    bool every_order = false; // each verdict holds in every order of the run
    // The tree of a run that ended by itself, in parentheses, children in a
    // fixed order; empty for any other.
    std::string tree;
    double points = 0;
    double most = 0;
    std::vector<CheckGrade> checks;
};

// The grade of a submission that was built and run under fanout-trace (or
// that did not build, where `traced` is null).
Grade grade_of(const Assignment& assignment, const std::string& student, const Built& built, const Traced* traced);

// A grade, as one submission's result file holds it for the class's
// gradebook, and read back.
nlohmann::json grade_json(const Grade& grade);
Grade grade_from_json(const nlohmann::json& json);

// Points as a gradebook writes them: whole where they are whole, else with
// the decimals they need.
std::string points_text(double points);

} // namespace fanout_grade
