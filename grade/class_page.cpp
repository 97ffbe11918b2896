// SPDX-License-Identifier: MIT
// The class's page: each expectation's pass rate, the statuses, and the
// submissions grouped by the tree they made. One file, to open from disk:
// its Content-Security-Policy allows its one style sheet and nothing else,
// so that no name or text of a student's can bring in a script or a fetch.
#include <algorithm>
#include <map>

#include "class_page_style.hpp"
#include "grade_outputs.hpp"
#include "run_tree.hpp"

namespace fanout_grade {

namespace {

// Escapes the five characters that HTML gives a meaning to, so that the result can stand in an
// element's text or in a quoted attribute. It goes byte by byte, and the bytes of a multibyte
// UTF-8 character match no case and pass unchanged. Apply it once to each text: a second pass
// would escape the ampersands that the first one wrote.
std::string html(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Makes one row for each check of the assignment, in its order. A grade's checks are matched to
// them by index alone, so both lists must keep the same order.
std::string pass_rates(const Assignment& assignment, const std::vector<Grade>& grades)
{
    std::string text = "<h2>Each expectation</h2>\n<table>\n<tr><th>expectation</th><th>points</th><th>met by</th>"
                       "<th>pass rate</th></tr>\n";
    for (std::size_t at = 0; at < assignment.checks.size(); ++at) {
        // A grade that holds fewer checks than the assignment counts as not meeting the rest, and
        // still counts in the total.
        const auto met = static_cast<std::size_t>(std::count_if(grades.begin(), grades.end(), [at](const Grade& grade) {
            return at < grade.checks.size() && grade.checks[at].met;
        }));
        // Whole-number division rounds down: 2 of 3 gives 66, and 199 of 200 gives 99, so 100
        // appears only where every submission met it. The test for an empty list avoids a division
        // by zero.
        const std::string share = grades.empty() ? "0" : std::to_string(100 * met / grades.size());
        const std::string all = std::to_string(grades.size());
        text.append("<tr><td><code>")
            .append(html(assignment.checks[at].expect))
            .append(R"(</code></td><td class="number">)")
            .append(points_text(assignment.checks[at].points))
            .append(R"(</td><td class="number">)")
            .append(std::to_string(met) + " of " + all)
            .append(R"(</td><td><meter min="0" max=")")
            .append(all)
            .append(R"(" value=")")
            .append(std::to_string(met))
            .append(R"(">)")
            .append(share)
            .append("%</meter> ")
            .append(share)
            .append("%</td></tr>\n");
    }
    return text + "</table>\n";
}

std::string statuses(const std::vector<Grade>& grades)
{
    // The map sorts the rows by the status's text, and a status that no submission has gets no
    // row.
    std::map<std::string, std::vector<std::string>> by_status;
    for (const Grade& grade : grades) {
        by_status[status_text(grade.status)].push_back(grade.student);
    }
    std::string text = "<h2>Statuses</h2>\n<table>\n<tr><th>status</th><th>submissions</th><th>students</th></tr>\n";
    for (const auto& [status, students] : by_status) {
        std::string names;
        for (const std::string& student : students) {
            names += (names.empty() ? "" : ", ") + html(student);
        }
        text += "<tr><td>" + html(status) + "</td><td class=\"number\">" + std::to_string(students.size()) +
                "</td><td>" + names + "</td></tr>\n";
    }
    return text + "</table>\n";
}

// Groups the submissions whose tree strings are exactly equal; those with an empty tree form a
// group of their own.
std::string trees(const std::vector<Grade>& grades)
{
    std::map<std::string, std::vector<std::string>> by_tree;
    for (const Grade& grade : grades) {
        by_tree[grade.tree].push_back(grade.student);
    }
    // The most common tree first.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups{by_tree.begin(), by_tree.end()};
    // The map gave the groups in order of their tree strings, and a stable sort keeps that order
    // among groups of equal size, so the same grades give the same page.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    std::string text = "<h2>The trees the submissions made</h2>\n";
    for (const auto& [tree, students] : groups) {
        std::string names;
        for (const std::string& student : students) {
            names += (names.empty() ? "" : ", ") + html(student);
        }
        // For an empty tree these nodes are not shown: the heading takes its fixed text and the
        // drawing is left out.
        const auto nodes = nodes_of_shape(tree);
        text += "<h3>" +
                (tree.empty() ? std::string{"no tree: not built, or not run to its end"}
                              : std::to_string(nodes.size()) + (nodes.size() == 1 ? " process" : " processes")) +
                ", " + std::to_string(students.size()) + (students.size() == 1 ? " submission" : " submissions") +
                "</h3>\n";
        if (!tree.empty()) {
            // The drawing is made first and escaped after, so that it is laid out from plain
            // characters.
            text += "<p><code>" + html(tree) + "</code></p>\n<pre>" + html(drawn(nodes)) + "</pre>\n";
        }
        text += "<p>" + names + "</p>\n";
    }
    return text;
}

} // namespace

std::string class_page(const Assignment& assignment, const std::vector<Grade>& grades)
{
    // Escaped here once, as it goes into both the title and the heading.
    const std::string title = html(assignment.name) + ": the class";
    // The browser applies the style sheet only if its hash matches the text between the style tags
    // byte for byte, so not even a line break may be added there. Neither base-uri nor form-action
    // falls back to default-src, so each is denied by name.
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'sha256-" +
           std::string{class_page_style::style_sha256} +
           "'; base-uri 'none'; form-action 'none'\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           title + "</title>\n<style>" + std::string{class_page_style::style} + "</style>\n</head>\n<body>\n<h1>" +
           title + "</h1>\n<p>" + std::to_string(grades.size()) +
           (grades.size() == 1 ? " submission" : " submissions") + ", graded by fanout-grade.</p>\n" +
           pass_rates(assignment, grades) + statuses(grades) + trees(grades) + "</body>\n</html>\n";
}

} // namespace fanout_grade
