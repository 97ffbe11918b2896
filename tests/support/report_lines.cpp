// SPDX-License-Identifier: MIT
#include "report_lines.hpp"

#include <algorithm>
#include <climits>
#include <iterator>

namespace fanout_test {

namespace {

// Consumes a decimal pid from the front of `text`.
std::optional<pid_t> take_number(std::string_view& text)
{
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    // Takes only the form std::to_string gives a pid: "0" and "70" pass, "" and "07" do not. Ten
    // digits is the length of INT_MAX, and the limit also keeps the sum below from overflowing a
    // long long.
    if (digits == 0 || (digits > 1 && text[0] == '0') || digits > 10) {
        return std::nullopt;
    }
    long long value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    // Ten digits can still be too many: 2147483647 passes and 2147483648 does not.
    if (value > INT_MAX) {
        return std::nullopt;
    }
    // The text is shortened only on success; a refused number is left in place.
    text.remove_prefix(digits);
    return static_cast<pid_t>(value);
}

// Leaves the text untouched when it does not begin with what is expected, so that parse_line can
// try the second label after the first has failed.
bool take(std::string_view& text, std::string_view expected)
{
    if (!text.starts_with(expected)) {
        return false;
    }
    text.remove_prefix(expected.size());
    return true;
}

std::string describe(const ReportLine& line)
{
    return std::string{line.label == Label::start ? "start" : "finish"} + " line of pid " + std::to_string(line.pid);
}

// Whether a finish line names a parent that the run can have: another
// process of the run, the adopter of orphans, or for the first process the
// process that started it.
bool known_parent(const ReportLine& line, pid_t first, pid_t launcher, pid_t adopter, const std::set<pid_t>& pids)
{
    // The adopter is accepted for any process, since any may have lost its parent before it
    // printed. The launcher counts for the first process alone, unless it is the adopter too. A
    // process that names itself is refused even though its own pid is in the set.
    return line.parent_pid == adopter || (line.pid == first && line.parent_pid == launcher) ||
           (line.parent_pid != line.pid && pids.contains(line.parent_pid));
}

} // namespace

// Writes the form that parse_line reads, as "|START| pid: 12 parent_pid: 7", plus the line feed
// that parse_report cuts off before parsing.
std::string line_text(const ReportLine& line)
{
    return std::string{line.label == Label::start ? "|START|" : "FINISH|"} + " pid: " + std::to_string(line.pid) +
           " parent_pid: " + std::to_string(line.parent_pid) + "\n";
}

std::optional<ReportLine> parse_line(std::string_view line)
{
    ReportLine parsed{};
    if (take(line, "|START|")) {
        parsed.label = Label::start;
    } else if (take(line, "FINISH|")) {
        parsed.label = Label::finish;
    } else {
        return std::nullopt;
    }
    if (!take(line, " pid: ")) {
        return std::nullopt;
    }
    const auto pid = take_number(line);
    if (!pid || !take(line, " parent_pid: ")) {
        return std::nullopt;
    }
    const auto parent_pid = take_number(line);
    // The whole line must be used up, so a trailing space or a carriage return makes it no report
    // line.
    if (!parent_pid || !line.empty()) {
        return std::nullopt;
    }
    parsed.pid = *pid;
    parsed.parent_pid = *parent_pid;
    return parsed;
}

// Stops at the first bad line and keeps the good ones before it, so a caller must look at error as
// well as lines. Empty text gives no lines and no error.
Report parse_report(std::string_view text)
{
    Report report;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        // A last line without its line feed is an error even if the rest is well formed, because
        // its final number may have been cut short.
        if (end == std::string_view::npos) {
            report.error = "line " + std::to_string(number) + " has no line feed: \"" + std::string{text} + "\"";
            return report;
        }
        const auto line = text.substr(0, end);
        const auto parsed = parse_line(line);
        if (!parsed) {
            report.error = "line " + std::to_string(number) + " is not a report line: \"" + std::string{line} + "\"";
            return report;
        }
        report.lines.push_back(*parsed);
        text.remove_prefix(end + 1);
    }
    return report;
}

std::vector<Label> labels_of(const Report& report)
{
    std::vector<Label> labels;
    std::transform(report.lines.begin(), report.lines.end(), std::back_inserter(labels),
                   [](const ReportLine& line) { return line.label; });
    return labels;
}

// A pid with two finish lines appears once here; whole_run_violations is what reports the repeat.
std::set<pid_t> finish_pids(const Report& report)
{
    std::set<pid_t> pids;
    for (const auto& line : report.lines) {
        if (line.label == Label::finish) {
            pids.insert(line.pid);
        }
    }
    return pids;
}

std::vector<std::string> whole_run_violations(const Report& report, pid_t first, pid_t launcher,
                                              std::size_t finish_lines, std::optional<pid_t> adopter)
{
    // With no adopter named, orphans go to the launcher, which is then a valid parent in every
    // finish line.
    const pid_t orphans_to = adopter.value_or(launcher);
    std::vector<std::string> violations;
    // A parse error does not end the checks: the lines read before it are still judged, so one bad
    // line may bring further violations, such as a short count of finish lines.
    if (!report.error.empty()) {
        violations.push_back(report.error);
    }
    const auto& lines = report.lines;
    // The test for no lines must come first, as front() of an empty vector is undefined.
    if (lines.empty() || lines.front().label != Label::start) {
        violations.emplace_back("the output does not begin with a start line");
    } else {
        if (lines.front().pid != first) {
            violations.push_back("the start line names pid " + std::to_string(lines.front().pid) +
                                 ", not the started process " + std::to_string(first));
        }
        if (lines.front().parent_pid != launcher) {
            violations.push_back("the start line names parent " + std::to_string(lines.front().parent_pid) +
                                 ", not the launcher " + std::to_string(launcher));
        }
    }
    // Filled completely before any parent is checked, because a child may print its finish line
    // before its parent does.
    std::set<pid_t> finished;
    std::size_t starts = 0;
    std::size_t finishes = 0;
    for (const auto& line : lines) {
        if (line.label == Label::start) {
            ++starts;
        } else {
            ++finishes;
            if (!finished.insert(line.pid).second) {
                violations.push_back("pid " + std::to_string(line.pid) + " has more than one finish line");
            }
        }
    }
    if (starts != 1) {
        violations.push_back(std::to_string(starts) + " start lines, not 1");
    }
    // Counts lines, not distinct pids: 16 lines with one pid repeated pass here, and are caught by
    // the insert above.
    if (finishes != finish_lines) {
        violations.push_back(std::to_string(finishes) + " finish lines, not " + std::to_string(finish_lines));
    }
    if (!finished.contains(first)) {
        violations.push_back("no finish line of the started process " + std::to_string(first));
    }
    // A second pass over the lines, now that finished holds every pid a parent may be matched
    // against. Start lines are left out, since the first one's parent was compared with the
    // launcher above.
    for (const auto& line : lines) {
        if (line.label == Label::finish && !known_parent(line, first, launcher, orphans_to, finished)) {
            violations.push_back("the " + describe(line) + " names parent " + std::to_string(line.parent_pid) +
                                 ", which is neither another finish line's pid nor the adopter of orphans" +
                                 (line.pid == first ? " nor the launcher" : ""));
        }
    }
    return violations;
}

} // namespace fanout_test
