// SPDX-License-Identifier: MIT
// The grade of one submission: its status, and the points of each
// expectation from fanout-trace's verdicts by the assignment's rules.
#include "score.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "run_tree.hpp"

namespace fanout_grade {

namespace {

// One table serves both directions: status_text looks up the text of a status, and grade_from_json
// looks up the status of a text.
struct Named {
    Status status;
    const char* text;
};

// These texts are written into result files by grade_json and matched exactly when read back, so a
// file written with a text no longer listed here reads as grader_failed. Each text must differ
// from the others, and a status added to the enum needs a row here, or status_text gives an empty
// string for it.
constexpr Named statuses[] = {{Status::graded, "graded"},
                              {Status::does_not_compile, "does not compile"},
                              {Status::timed_out, "timed out"},
                              {Status::process_limit, "stopped at a limit (processes)"},
                              {Status::byte_limit, "stopped at a limit (bytes)"},
                              {Status::grader_failed, "not judged, the grader failed"}};

// Each expectation unjudged, with why.
void none_judged(Grade& grade, const Assignment& assignment, const std::string& why)
{
    // The points, met and judged of each entry keep their defaults of 0 and false, while most is
    // still filled in, so the feedback can show what each expectation would have been worth.
    for (const Check& check : assignment.checks) {
        CheckGrade judged;
        judged.expect = check.expect;
        judged.most = check.points;
        judged.detail = why;
        judged.message = check.message;
        grade.checks.push_back(judged);
    }
}

// The verdicts over every order explored, scored: each expectation met in
// every one earns its points. The trees where the free run made another
// than the one expected, for the student to see.
void score_exploration(Grade& grade, const Assignment& assignment, const Traced& traced)
{
    // Runs only for Ending::ended, which trace_run.cpp leaves standing only after checking that
    // both reports hold one verdict per check and that the exploration has its complete and runs.
    // The reference is const, so operator[] cannot insert a missing key.
    const nlohmann::json& explored = traced.exploration;
    const bool complete = explored["complete"].get<bool>();
    const std::size_t runs = explored["runs"].get<std::size_t>();
    const nlohmann::json& free_verdicts = traced.report["expectations"];
    // One index serves three arrays: the tracer was given its --expect arguments in the order of
    // assignment.checks, and its verdicts are matched back by that position, not by their text.
    for (std::size_t at = 0; at < assignment.checks.size(); ++at) {
        const Check& check = assignment.checks[at];
        const nlohmann::json& verdict = explored["expectations"].at(at);
        const nlohmann::json& free_verdict = free_verdicts.at(at);
        CheckGrade judged;
        judged.expect = check.expect;
        judged.most = check.points;
        judged.judged = true;
        // A verdict without this key counts as not met and so earns nothing.
        judged.met = verdict.value("met_in_every_run", false);
        const std::size_t broken = verdict.value("not_met", std::size_t{0});
        // Points are all or nothing per check: one broken order loses them. An exploration cut
        // short by its budget still earns full points for what held throughout; only the detail
        // differs, as in "met in the 300 orders judged, not in every order".
        if (judged.met) {
            judged.points = check.points;
            judged.detail = complete ? "met in " + orders_text(runs, true)
                                     : "met in the " + std::to_string(runs) + " orders judged, not in every order";
        } else {
            judged.message = check.message;
            // The free run's words where it broke it too: they name the
            // line of each call, which the exploration does not look for.
            const std::string why = !free_verdict.value("met", false) ? free_verdict.value("detail", "")
                                    : verdict["why"].is_string()      ? verdict["why"].get<std::string>()
                                                                      : "";
            // With 2 broken orders out of 13 this reads "not met in 2 of 13 orders: " and then the
            // reason, which is empty if neither verdict gave one.
            judged.detail = "not met in " + std::to_string(broken) + " of " + std::to_string(runs) + " orders: " + why;
            if (verdict["replay"].is_string()) {
                judged.replay = verdict["replay"].get<std::string>();
            }
        }
        // This asks about the free run alone, whatever judged.met says. Where only some explored
        // order broke the expectation, the free run's trees would not show the break, so both stay
        // empty.
        if (!free_verdict.value("met", false)) {
            judged.expected_tree = free_verdict.value("expected_tree", "");
            judged.actual_tree = free_verdict.value("actual_tree", "");
        }
        grade.checks.push_back(judged);
    }
    grade.every_order = complete;
    grade.orders = orders_text(runs, complete);
    // An incomplete exploration changes neither the status nor the points; it only adds this
    // explanation.
    if (!complete) {
        // The budget's words are the same in every grading; a misfit's name
        // pids, which are not.
        const std::string stopped = explored["stopped"].is_string() ? explored["stopped"].get<std::string>()
                                                                    : "the program did what no order explains";
        grade.why = "not every order was judged (" + stopped + "): what was met was met in the orders judged";
    }
}

} // namespace

// The singular needs its own words: (1, true) gives "its one order", and (1, false) gives "1
// order, not all".
std::string orders_text(std::size_t runs, bool complete)
{
    const std::string orders = std::to_string(runs) + (runs == 1 ? " order" : " orders");
    return complete ? (runs == 1 ? "its one order" : "all " + orders) : orders + ", not all";
}

std::string status_text(Status status)
{
    const auto* found = std::find_if(std::begin(statuses), std::end(statuses),
                                     [status](const Named& named) { return named.status == status; });
    return found == std::end(statuses) ? "" : found->text;
}

// The build is looked at first, then how the run ended, and only a run that ended by itself is
// scored. The grade starts out as grader_failed, so a path that sets no status reports the
// grader's failure and not the student's.
Grade grade_of(const Assignment& assignment, const std::string& student, const Built& built, const Traced* traced)
{
    Grade grade;
    grade.student = student;
    grade.most = assignment.points();
    // This must come before the test for a null traced: a build that the grader failed may have no
    // run either, and would otherwise be reported as a program that does not compile.
    if (built.result == Built::Result::grader_failed) {
        grade.why = built.messages;
        none_judged(grade, assignment, "not judged: " + built.messages);
        return grade;
    }
    // Past this test traced is not null, and the code below dereferences it without asking again.
    if (built.result == Built::Result::does_not_compile || traced == nullptr) {
        grade.status = Status::does_not_compile;
        none_judged(grade, assignment, "not judged: the program did not compile");
        return grade;
    }
    // A run ended early made a tree that depends on when it was ended.
    if (traced->ending == Traced::Ending::ended) {
        grade.tree = tree_shape(run_nodes(traced->report));
    }
    using Ending = Traced::Ending;
    switch (traced->ending) {
    case Ending::ended:
        grade.status = Status::graded;
        score_exploration(grade, assignment, *traced);
        break;
    case Ending::time_limit:
        grade.status = Status::timed_out;
        grade.why = "it did not end within the time limit of " + points_text(assignment.limits.time_seconds) + "s";
        // fanout-trace judges nothing of a run it ended: no expectation can
        // be met by a run not over, and how far it got differs between runs.
        none_judged(grade, assignment, "not judged: " + grade.why);
        break;
    case Ending::process_limit:
        grade.status = Status::process_limit;
        // The tracer's own words say how many were alive and how many
        // forks under way, which differ between runs: the grade must not.
        grade.why = "it would have had more than " + std::to_string(assignment.limits.processes) +
                    " processes at once, and was ended";
        none_judged(grade, assignment, "not judged: " + grade.why);
        break;
    case Ending::byte_limit:
        grade.status = Status::byte_limit;
        grade.why = "it wrote more than " + std::to_string(assignment.limits.output_bytes) +
                    " bytes, and its run was ended there";
        none_judged(grade, assignment, "not judged: " + grade.why);
        break;
    // The status is not set here because it still holds its initial grader_failed.
    case Ending::grader_failed:
        grade.why = traced->why;
        none_judged(grade, assignment, "not judged: the grader failed (" + traced->why + ")");
        break;
    }
    // Checks that none_judged filled in add 0, so only score_exploration can bring points into the
    // total. The early returns above skip this sum, their total being 0 already.
    for (const CheckGrade& check : grade.checks) {
        grade.points += check.points;
    }
    return grade;
}

nlohmann::json grade_json(const Grade& grade)
{
    // Made an array explicitly, so that a grade without checks is written as [] and not as null.
    nlohmann::json checks = nlohmann::json::array();
    // The replay path is not among the keys, so a grade read back by grade_from_json has it empty.
    // A key added here must also be read there.
    std::transform(grade.checks.begin(), grade.checks.end(), std::back_inserter(checks), [](const CheckGrade& check) {
        return nlohmann::json{{"expect", check.expect},
                              {"points", check.points},
                              {"most", check.most},
                              {"met", check.met},
                              {"judged", check.judged},
                              {"detail", check.detail},
                              {"message", check.message},
                              {"expected_tree", check.expected_tree},
                              {"actual_tree", check.actual_tree}};
    });
    // Each inner pair begins with a string, which is what makes the JSON library build an object
    // from this list and not an array of arrays.
    return {{"student", grade.student}, {"status", status_text(grade.status)},
            {"why", grade.why},         {"orders", grade.orders},
            {"tree", grade.tree},       {"every_order", grade.every_order},
            {"points", grade.points},   {"most", grade.most},
            {"checks", checks}};
}

// Reads the keys that grade_json writes. A missing key makes at() throw and a value of the wrong
// type makes get() throw, so a damaged file gives an exception, not a half-filled grade.
Grade grade_from_json(const nlohmann::json& json)
{
    Grade grade;
    grade.student = json.at("student").get<std::string>();
    const std::string status = json.at("status").get<std::string>();
    // A text that matches no row leaves the status at its default, grader_failed.
    for (const Named& named : statuses) {
        if (status == named.text) {
            grade.status = named.status;
        }
    }
    grade.why = json.at("why").get<std::string>();
    grade.orders = json.at("orders").get<std::string>();
    grade.tree = json.at("tree").get<std::string>();
    grade.every_order = json.at("every_order").get<bool>();
    grade.points = json.at("points").get<double>();
    grade.most = json.at("most").get<double>();
    for (const nlohmann::json& item : json.at("checks")) {
        CheckGrade check;
        check.expect = item.at("expect").get<std::string>();
        check.points = item.at("points").get<double>();
        check.most = item.at("most").get<double>();
        check.met = item.at("met").get<bool>();
        check.judged = item.at("judged").get<bool>();
        check.detail = item.at("detail").get<std::string>();
        check.message = item.at("message").get<std::string>();
        check.expected_tree = item.at("expected_tree").get<std::string>();
        check.actual_tree = item.at("actual_tree").get<std::string>();
        grade.checks.push_back(check);
    }
    return grade;
}

// Rounds to hundredths first and then chooses the form: 0.333 gives "0.33", 2.5 gives "2.5" and 3
// gives "3".
std::string points_text(double points)
{
    const double rounded = std::round(points * 100) / 100;
    // Tested on the rounded value, so that 1.999, which rounds to 2, is written "2" and not
    // "2.00".
    if (rounded == std::floor(rounded)) {
        return std::to_string(static_cast<long long>(rounded));
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", rounded);
    std::string written{text};
    // One zero at most needs to go, as in "2.50"; a value with two zero decimals was whole and has
    // already returned above.
    if (written.back() == '0') {
        written.pop_back();
    }
    return written;
}

} // namespace fanout_grade
