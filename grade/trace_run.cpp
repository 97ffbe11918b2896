// SPDX-License-Identifier: MIT
// A built submission under fanout-trace: its free run, and the exploration
// of its orders.
#include "trace_run.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include "describe.hpp"

namespace fanout_grade {

namespace {

// fanout-trace's own statuses, as timeout(1) and env(1) have them.
constexpr int timed_out_status = 124;
constexpr int own_failure_status = 125;
// --explore's status where the budget ran out, or the program did what no
// order explains, and no run broke an expectation.
constexpr int not_everywhere_status = 3;

std::string seconds_text(double seconds)
{
    std::string text = std::to_string(seconds);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') {
        text.pop_back();
    }
    return text + "s";
}

// What fanout-trace said of itself: its lines that name it, or the last
// line it wrote.
std::string said(const std::string& err)
{
    std::string lines;
    std::string last;
    std::size_t start = 0;
    while (start < err.size()) {
        const std::size_t end = std::min(err.find('\n', start), err.size());
        const std::string line = err.substr(start, end - start);
        if (line.starts_with("fanout-trace:")) {
            lines += (lines.empty() ? "" : "; ") + line;
        }
        if (!line.empty()) {
            last = line;
        }
        start = end + 1;
    }
    return lines.empty() ? last : lines;
}

bool read_report(Traced& traced)
{
    std::ifstream file{traced.report_file};
    if (!file) {
        return false;
    }
    traced.report = nlohmann::json::parse(file, nullptr, false);
    return !traced.report.is_discarded() && traced.report.is_object();
}

bool holds_verdicts(const Traced& traced, const Assignment& assignment)
{
    return traced.report.contains("expectations") && traced.report["expectations"].is_array() &&
           traced.report["expectations"].size() == assignment.checks.size();
}

void judge_ending(Traced& traced, const ChildEnd& end, const Assignment& assignment)
{
    using Ending = Traced::Ending;
    const bool report = read_report(traced);
    if (!end.started) {
        traced.why = "fanout-trace could not be started: " + end.start_error;
    } else if (end.timed_out) {
        traced.why = "fanout-trace did not end long after the run's time limit, and was killed";
    } else if (end.over_output) {
        traced.ending = Ending::byte_limit;
        return;
    } else if (WIFSIGNALED(end.status)) {
        traced.why = "fanout-trace died of " + fanout_trace::signal_name(WTERMSIG(end.status));
    } else if (const int code = WEXITSTATUS(end.status); code == timed_out_status) {
        traced.ending = Ending::time_limit;
        return;
    } else if (code == own_failure_status && report && traced.report.contains("live_at_limit") &&
               traced.report["live_at_limit"].is_number()) {
        traced.ending = Ending::process_limit;
        return;
    } else if (report && code <= 1 && traced.report.value("complete", false) && holds_verdicts(traced, assignment)) {
        traced.ending = Ending::ended;
        return;
    } else if (code > 1) {
        traced.why = "fanout-trace exited with status " + std::to_string(code) + ": " + said(end.err);
    } else if (!report) {
        traced.why = "fanout-trace left no report that can be read";
    } else {
        traced.why = "fanout-trace's report holds no verdict on each expectation";
    }
    traced.ending = Ending::grader_failed;
}

// The exploration's report, where it holds a verdict on each expectation.
bool read_exploration(Traced& traced, const std::filesystem::path& file, const Assignment& assignment)
{
    std::ifstream in{file};
    if (!in) {
        return false;
    }
    traced.exploration = nlohmann::json::parse(in, nullptr, false);
    const nlohmann::json& found = traced.exploration;
    return !found.is_discarded() && found.is_object() && found.contains("complete") && found["complete"].is_boolean() &&
           found.contains("runs") && found["runs"].is_number_unsigned() && found.contains("expectations") &&
           found["expectations"].is_array() && found["expectations"].size() == assignment.checks.size();
}

void judge_exploration(Traced& traced, const ChildEnd& end, const std::filesystem::path& file,
                       const Assignment& assignment)
{
    const bool report = read_exploration(traced, file, assignment);
    if (!end.started) {
        traced.why = "fanout-trace --explore could not be started: " + end.start_error;
    } else if (end.timed_out) {
        traced.why = "fanout-trace --explore did not end long after its budget, and was killed";
    } else if (WIFSIGNALED(end.status)) {
        traced.why = "fanout-trace --explore died of " + fanout_trace::signal_name(WTERMSIG(end.status));
    } else if (const int code = WEXITSTATUS(end.status);
               report && (code == 0 || code == 1 || code == not_everywhere_status)) {
        return;
    } else if (code > 1) {
        traced.why = "fanout-trace --explore exited with status " + std::to_string(code) + ": " + said(end.err);
    } else {
        traced.why = "fanout-trace --explore left no report that holds a verdict on each expectation";
    }
    traced.exploration = nullptr;
    traced.ending = Traced::Ending::grader_failed;
}

// The arguments that each call of fanout-trace takes alike: the limits, the
// expectations and the program.
void add_run(std::vector<std::string>& argv, const Assignment& assignment, const Built& built)
{
    const Limits& limits = assignment.limits;
    argv.push_back("--time-limit=" + seconds_text(limits.time_seconds));
    argv.push_back("--max-processes=" + std::to_string(limits.processes));
    argv.push_back("--max-write-bytes=" + std::to_string(limits.write_bytes));
    std::transform(assignment.checks.begin(), assignment.checks.end(), std::back_inserter(argv),
                   [](const Check& check) { return "--expect=" + check.expect; });
    argv.emplace_back("--");
    argv.push_back(built.program.string());
    argv.insert(argv.end(), assignment.arguments.begin(), assignment.arguments.end());
}

// The orders of a run that ended by itself, explored within the budget:
// the verdicts that score it.
// fanout-trace run with `argv` on the submission, in its folder, on the
// assignment's input and as its user: its output capped, at which SIGTERM
// ends the run and fanout-trace still writes its report.
ChildPlan tracer_plan(std::vector<std::string> argv, const Assignment& assignment, const Built& built,
                      const Workplace& place)
{
    ChildPlan run;
    run.argv = std::move(argv);
    add_run(run.argv, assignment, built);
    run.env = place.env;
    run.dir = place.folder;
    run.input = assignment.input ? *assignment.input : std::filesystem::path{"/dev/null"};
    run.as = place.as;
    run.output_cap = assignment.limits.output_bytes;
    run.cap_signal = SIGTERM;
    run.kept = std::size_t{64} * 1024;
    return run;
}

void explore_orders(Traced& traced, const Assignment& assignment, const Built& built, const Workplace& place,
                    const std::filesystem::path& tracer)
{
    const Limits& limits = assignment.limits;
    const std::filesystem::path file = place.folder / "explored.json";
    traced.replays = place.folder / "replays";
    ChildPlan run = tracer_plan({tracer.string(), "--explore=" + limits.explore, "--format=json",
                                 "--output=" + file.string(), "--replays-in=" + traced.replays.string()},
                                assignment, built, place);
    // fanout-trace ends the exploration at its budget itself; this bound is
    // for a tracer that does not. A budget of runs alone is bounded by
    // its runs, each at most the time limit.
    run.seconds = (limits.explore_seconds ? *limits.explore_seconds : std::stod(limits.explore) * limits.time_seconds) +
                  2 * limits.time_seconds + 30;
    const ChildEnd end = run_confined(run);
    traced.left_behind += end.left_behind;
    traced.still_there += end.still_there;
    judge_exploration(traced, end, file, assignment);
}

} // namespace

Traced trace_submission(const Assignment& assignment, const Built& built, const Workplace& place,
                        const std::filesystem::path& tracer)
{
    Traced traced;
    traced.report_file = place.folder / "report.json";
    const Limits& limits = assignment.limits;
    ChildPlan run =
        tracer_plan({tracer.string(), "--format=json", "--timeline", "--output=" + traced.report_file.string()},
                    assignment, built, place);
    traced.command = "fanout-trace";
    for (std::size_t at = 1; at < run.argv.size(); ++at) {
        traced.command.append(" ").append(run.argv[at] == built.program.string() ? std::string{"./a.out"}
                                                                                 : run.argv[at]);
    }
    // fanout-trace ends the run at its time limit itself; this bound is for
    // a tracer that does not.
    run.seconds = 2 * limits.time_seconds + 30;
    const ChildEnd end = run_confined(run);
    traced.left_behind = end.left_behind;
    traced.still_there = end.still_there;
    judge_ending(traced, end, assignment);
    if (traced.ending == Traced::Ending::ended) {
        explore_orders(traced, assignment, built, place, tracer);
    }
    return traced;
}

} // namespace fanout_grade
