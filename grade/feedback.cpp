// SPDX-License-Identifier: MIT
// Each student's feedback folder: the verdict, the tree, the program's
// output, the compiler's messages, the replay of the run, and the results
// for Gradescope and a CI job.
#include "grade_outputs.hpp"

#include <algorithm>
#include <fstream>

#include "run_tree.hpp"

namespace fanout_grade {

namespace {

namespace fs = std::filesystem;

bool write_file(const fs::path& path, const std::string& text, std::string& why)
{
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file << text;
    file.close();
    if (!file) {
        why = "cannot write " + path.string();
        return false;
    }
    return true;
}

// The exploration's replay file into the student's folder: a file that
// fanout-trace wrote in the folder it was given, and nowhere else.
bool copy_replay(const fs::path& replay, const fs::path& replays, const fs::path& to, std::string& why)
{
    const fs::path from = replay.is_absolute() ? replay : replays / replay.filename();
    std::error_code error;
    if (fs::weakly_canonical(from, error).parent_path() != fs::weakly_canonical(replays, error) ||
        !fs::copy_file(from, to, fs::copy_options::overwrite_existing, error)) {
        why = "cannot copy the replay file " + from.string() + " to " + to.string() +
              (error ? ": " + error.message() : std::string{});
        return false;
    }
    return true;
}

struct Written {
    long long at_us = 0;
    std::size_t order = 0; // among the writes, to keep those of one moment in the report's order
    std::string text;
};

// What the program wrote on `fd`, every process's writes in the order they
// were made, each as far as it was kept.
std::string written_on(const nlohmann::json& report, int fd)
{
    std::vector<Written> writes;
    if (!report.is_object() || !report.contains("processes")) {
        return "";
    }
    for (const nlohmann::json& process : report["processes"]) {
        for (const nlohmann::json& write : process.value("writes", nlohmann::json::array())) {
            if (write.value("fd", -1) != fd) {
                continue;
            }
            std::string text = write.value("text", "");
            if (const long long dropped = write.value("dropped", 0LL); dropped > 0) {
                text.append("[").append(std::to_string(dropped)).append(" more bytes of this write not kept]\n");
            }
            writes.push_back({write.value("at_us", 0LL), writes.size(), text});
        }
    }
    std::stable_sort(writes.begin(), writes.end(),
                     [](const Written& a, const Written& b) { return a.at_us < b.at_us; });
    std::string all;
    for (const Written& write : writes) {
        all += write.text;
    }
    return all;
}

std::string tree_text(const Grade& grade, const Traced& traced)
{
    std::string text = "The tree of processes that the run made:\n\n" + drawn(run_nodes(traced.report));
    for (const CheckGrade& check : grade.checks) {
        if (!check.met && !check.expected_tree.empty()) {
            text += "\nThe tree that " + check.expect + " expects (children in any order):\n\n" +
                    drawn(nodes_of_shape(check.expected_tree));
        }
    }
    return text;
}

} // namespace

std::string orders_note(const Grade& grade)
{
    if (grade.status != Status::graded || grade.every_order || grade.orders.empty()) {
        return "";
    }
    return "These verdicts come from the orders that the budget let be run, not from every order in which the "
           "processes could go on: a verdict met here may not be met in another order.";
}

std::string verdict_text(const Grade& grade)
{
    std::string text = grade.student + ": " + points_text(grade.points) + " of " + points_text(grade.most) +
                       " points, " + status_text(grade.status);
    if (!grade.why.empty()) {
        text += ": " + grade.why;
    }
    if (!grade.orders.empty()) {
        text += " (judged over " + grade.orders + ")";
    }
    text += "\n";
    for (const CheckGrade& check : grade.checks) {
        text += std::string{check.met ? "  met      " : "  not met  "} + check.expect + " (" +
                points_text(check.points) + " of " + points_text(check.most) + "): " + check.detail + "\n";
        if (!check.message.empty()) {
            text += "           " + check.message + "\n";
        }
    }
    if (const std::string note = orders_note(grade); !note.empty()) {
        text += "\n" + note + "\n";
    }
    return text;
}

bool write_feedback(const fs::path& folder, const Assignment& assignment, const Grade& grade, const Built& built,
                    const Traced* traced, std::string& why)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        why = "cannot make " + folder.string() + ": " + error.message();
        return false;
    }
    // The first expectation broken in some order, whose replay file shows
    // that order.
    const auto broken = std::find_if(grade.checks.begin(), grade.checks.end(),
                                     [](const CheckGrade& check) { return !check.replay.empty(); });
    const bool replayed = traced != nullptr && broken != grade.checks.end() && grade.status == Status::graded;
    std::string verdict = verdict_text(grade);
    if (replayed) {
        verdict += "\nreplay.json holds an order that broke " + broken->expect +
                   ": build your program as a.out and run\n"
                   "  fanout-trace --replay=replay.json --expect=" +
                   broken->expect +
                   " ./a.out\n"
                   "to see it again, in the same order.\n";
    }
    bool fine = write_file(folder / "verdict.txt", verdict, why);
    if (!built.command.empty() || !built.messages.empty()) {
        fine = fine && write_file(folder / "compiler.txt",
                                  (built.command.empty() ? "" : "$ " + built.command + "\n") + built.messages, why);
    }
    if (traced != nullptr && traced->report.is_object()) {
        fine = fine && write_file(folder / "tree.txt", tree_text(grade, *traced), why);
        fine = fine && write_file(folder / "output.txt", written_on(traced->report, 1), why);
        fine = fine && write_file(folder / "errors.txt", written_on(traced->report, 2), why);
        if (replayed) {
            fine = fine && copy_replay(broken->replay, traced->replays, folder / "replay.json", why);
        }
    }
    // Where the grader failed there is no grade to hand on: Gradescope then
    // says that the autograder failed, rather than show a zero.
    if (grade.status != Status::grader_failed) {
        fine = fine && write_file(folder / "results.json", gradescope_results(grade).dump(2) + "\n", why);
    }
    fine = fine && write_file(folder / "summary.md", ci_summary(assignment, grade), why);
    fine = fine && write_file(folder / "grade.json", grade_json(grade).dump(2) + "\n", why);
    return fine;
}

} // namespace fanout_grade
