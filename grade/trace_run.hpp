// SPDX-License-Identifier: MIT
// A built submission under fanout-trace: one free run, whose report gives
// the student's feedback and tells whether the run stayed within its
// limits, then, for a run that ended by itself, the exploration of its
// orders, which each verdict is judged over. A failure of fanout-trace
// itself is told apart from what the student's program did.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "assignment.hpp"
#include "submission_build.hpp"

namespace fanout_grade {

struct Traced {
    enum class Ending {
        ended,         // every process ended by itself, and was judged
        time_limit,    // the assignment's time limit ended it
        process_limit, // it would have had more processes than the limit
        byte_limit,    // it wrote more than the limit, and was ended
        grader_failed, // fanout-trace failed, or gave no report to read
    };
    Ending ending = Ending::grader_failed;
    std::string why; // for a grader that failed, what it said
    nlohmann::json report;
    std::filesystem::path report_file;
    std::string command; // fanout-trace's command line, for the feedback
    // The exploration's JSON report (complete, runs, stopped, expectations),
    // where the free run ended by itself; null otherwise.
    nlohmann::json exploration;
    std::filesystem::path replays; // the folder of the exploration's replay files
    std::size_t left_behind = 0;   // processes still there when fanout-trace ended, killed
    std::size_t still_there = 0;   // those that could not be ended
};

// Runs the built program under `tracer` with the assignment's arguments,
// input, limits and expectations: one free run, then, where it ended by
// itself, its orders explored within the assignment's budget.
Traced trace_submission(const Assignment& assignment, const Built& built, const Workplace& place,
                        const std::filesystem::path& tracer);

} // namespace fanout_grade
