// SPDX-License-Identifier: MIT
// The class's gradebook, as CSV (RFC 4180, its lines ended by line feeds alone, which every spreadsheet reads): one row
// a student.
#include "grade_outputs.hpp"

namespace fanout_grade {

namespace {

// A field as CSV has it: quoted where it holds a comma, a quote or a line
// end. A text that a spreadsheet would take for a formula (=, +, -, @ first)
// is written with an apostrophe before it, so that a file name cannot run
// one in the teacher's gradebook.
std::string field(const std::string& text)
{
    const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@');
    std::string value = formula ? std::string(1, '\'').append(text) : text;
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        return value;
    }
    std::string quoted = "\"";
    for (const char c : value) {
        quoted += c == '"' ? std::string{"\"\""} : std::string{c};
    }
    return quoted + "\"";
}

} // namespace

std::string gradebook_csv(const Assignment& assignment, const std::vector<Grade>& grades)
{
    std::string csv = "student";
    for (const Check& check : assignment.checks) {
        csv.append(",").append(field(check.expect + " (" + points_text(check.points) + ")"));
    }
    csv.append(",").append(field("total (" + points_text(assignment.points()) + ")")).append(",status,orders,note\n");
    for (const Grade& grade : grades) {
        csv.append(field(grade.student));
        for (const CheckGrade& check : grade.checks) {
            csv.append(",").append(points_text(check.points));
        }
        csv.append(",").append(points_text(grade.points));
        for (const std::string& text : {status_text(grade.status), grade.orders, grade.why}) {
            csv.append(",").append(field(text));
        }
        csv.append("\n");
    }
    return csv;
}

} // namespace fanout_grade
