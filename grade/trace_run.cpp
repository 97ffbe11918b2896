// SPDX-License-Identifier: MIT
// One run of a built submission under fanout-trace, and what it gave back.
#include "trace_run.hpp"

#include <cmath>
#include <fstream>

#include <sys/wait.h>

#include "describe.hpp"

namespace fanout_grade {

namespace {

// fanout-trace's own statuses, as timeout(1) and env(1) have them.
constexpr int timed_out_status = 124;
constexpr int own_failure_status = 125;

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

} // namespace

Traced trace_submission(const Assignment& assignment, const Built& built, const Workplace& place,
                        const std::filesystem::path& tracer)
{
    Traced traced;
    traced.report_file = place.folder / "report.json";
    const Limits& limits = assignment.limits;
    ChildSpec run;
    run.argv = {tracer.string(),
                "--format=json",
                "--timeline",
                "--output=" + traced.report_file.string(),
                "--time-limit=" + seconds_text(limits.time_seconds),
                "--max-processes=" + std::to_string(limits.processes),
                "--max-write-bytes=" + std::to_string(limits.write_bytes)};
    for (const Check& check : assignment.checks) {
        run.argv.push_back("--expect=" + check.expect);
    }
    run.argv.emplace_back("--");
    run.argv.push_back(built.program.string());
    run.argv.insert(run.argv.end(), assignment.arguments.begin(), assignment.arguments.end());
    traced.command = "fanout-trace";
    for (std::size_t at = 1; at < run.argv.size(); ++at) {
        traced.command += " " + (run.argv[at] == built.program.string() ? std::string{"./a.out"} : run.argv[at]);
    }
    run.env = place.env;
    run.dir = place.folder;
    run.input = assignment.input ? *assignment.input : std::filesystem::path{"/dev/null"};
    run.as = place.as;
    run.output_cap = limits.output_bytes;
    // fanout-trace ends the run at SIGTERM and writes its report.
    run.cap_signal = SIGTERM;
    run.kept = std::size_t{64} * 1024;
    // fanout-trace ends the run at its time limit itself; this bound is for
    // a tracer that does not.
    run.seconds = 2 * limits.time_seconds + 30;
    const ChildEnd end = run_confined(run);
    traced.left_behind = end.left_behind;
    traced.still_there = end.still_there;
    judge_ending(traced, end, assignment);
    return traced;
}

} // namespace fanout_grade
