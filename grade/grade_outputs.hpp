// SPDX-License-Identifier: MIT
// What fanout-grade writes: each student's feedback folder (with the
// Gradescope results and the summary for a CI job), the class's gradebook
// as CSV, and the class's summary page.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assignment.hpp"
#include "score.hpp"
#include "submission_build.hpp"
#include "trace_run.hpp"

namespace fanout_grade {

// The student's folder: verdict.txt, tree.txt (the run's tree, and the
// expected one where a shape was not met), output.txt and errors.txt (what
// the program wrote, as far as it was kept), compiler.txt, replay.json (the
// run, for fanout-trace --replay, where an expectation was not met),
// results.json for Gradescope, summary.md for a CI job, and grade.json.
// `traced` is null where the program was not run. False where a file
// could not be written, with the reason in `why`.
bool write_feedback(const std::filesystem::path& folder, const Assignment& assignment, const Grade& grade,
                    const Built& built, const Traced* traced, std::string& why);

// The verdict as a student reads it, in lines.
std::string verdict_text(const Grade& grade);

// Where a graded submission's verdicts come from some of its orders, the
// budget spent before every one was run: a sentence that says so, and that
// another order may judge another way; else nothing.
std::string orders_note(const Grade& grade);

// Gradescope's results.json for one grade.
nlohmann::json gradescope_results(const Grade& grade);

// A summary in Markdown, for a CI job's page (GitHub's step summary).
std::string ci_summary(const Assignment& assignment, const Grade& grade);

// The gradebook: a header, then one row a student, in the order given.
std::string gradebook_csv(const Assignment& assignment, const std::vector<Grade>& grades);

// The class's page: each expectation's pass rate, and the submissions
// grouped by the tree they made, under a Content-Security-Policy that
// allows its one style sheet and nothing else.
std::string class_page(const Assignment& assignment, const std::vector<Grade>& grades);

} // namespace fanout_grade
