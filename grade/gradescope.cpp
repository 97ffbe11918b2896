// SPDX-License-Identifier: MIT
// The results of one submission for the services that grade one container
// a submission: Gradescope's results.json, and a summary for a CI job.
#include "grade_outputs.hpp"

namespace fanout_grade {

// Gives one finished grade back in two forms: a JSON object with an entry for each check, and a
// Markdown text with a table row for each check. Both put the status, the reason, the orders and
// the note in the same sequence, so a change to that wording in one function wants the same change
// in the other. Neither alters the grade or writes a file; the caller does what it likes with the
// result.
nlohmann::json gradescope_results(const Grade& grade)
{
    nlohmann::json tests = nlohmann::json::array();
    for (const CheckGrade& check : grade.checks) {
        std::string output = check.detail;
        if (!check.message.empty()) {
            output += "\n" + check.message;
        }
        // The library reads a braced list as an object where each element is a pair that starts
        // with a string, and as an array otherwise, so the keys here must stay strings.
        tests.push_back({{"name", check.expect},
                         {"score", check.points},
                         {"max_score", check.most},
                         {"status", check.met ? "passed" : "failed"},
                         {"output", output}});
    }
    std::string output = status_text(grade.status);
    if (!grade.why.empty()) {
        output += ": " + grade.why;
    }
    if (!grade.orders.empty()) {
        output += " (judged over " + grade.orders + ")";
    }
    if (const std::string note = orders_note(grade); !note.empty()) {
        output += "\n" + note;
    }
    return {{"score", grade.points}, {"output", output}, {"tests", tests}};
}

std::string ci_summary(const Assignment& assignment, const Grade& grade)
{
    std::string text = "### " + assignment.name + ": " + grade.student + ", " + points_text(grade.points) + " of " +
                       points_text(grade.most) + " points\n\n" + status_text(grade.status);
    if (!grade.why.empty()) {
        text += ": " + grade.why;
    }
    if (!grade.orders.empty()) {
        text += " (judged over " + grade.orders + ")";
    }
    if (const std::string note = orders_note(grade); !note.empty()) {
        text += "\n\n" + note;
    }
    text += "\n\n| expectation | points | verdict |\n| --- | --- | --- |\n";
    for (const CheckGrade& check : grade.checks) {
        std::string verdict = (check.met ? "met: " : "not met: ") + check.detail;
        if (!check.message.empty()) {
            verdict += " " + check.message;
        }
        // A table row has to stay on one line, and a bare bar would end its cell: a|b, a line end
        // and c become a\|b c.
        std::string cell;
        for (const char c : verdict) {
            cell += c == '|' ? std::string{"\\|"} : c == '\n' ? std::string{" "} : std::string{c};
        }
        text += "| `" + check.expect + "` | " + points_text(check.points) + " of " + points_text(check.most) + " | " +
                cell + " |\n";
    }
    return text;
}

} // namespace fanout_grade
