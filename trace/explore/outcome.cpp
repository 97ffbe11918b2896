// SPDX-License-Identifier: MIT
// What a run comes to, told apart from its pids.
#include "outcome.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>

#include "describe.hpp"

namespace fanout_trace {

namespace {

bool digit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The name of each pid that the run's output may hold: its processes',
// the tracer's and their adopters'.
std::map<pid_t, std::string> names_of(const Run& run)
{
    std::map<pid_t, std::string> names;
    for (const auto& [key, process] : run.processes) {
        if (process.adopted_by && *process.adopted_by != 1 && *process.adopted_by != run.tracer) {
            names.emplace(*process.adopted_by, "subreaper");
        }
    }
    names.erase(run.tracer);
    names[run.tracer] = "tracer";
    // A process's own pid first; where a pid came back, the later process's.
    for (const auto& [key, process] : run.processes) {
        names[process.pid] = place_text(place_of(run, key));
    }
    names.emplace(1, "1");
    return names;
}

// The text with each pid written as its name; where `marks`, each name
// between a start and an end mark, so that a reader can tell a name from
// the text around it.
std::string renamed(const std::map<pid_t, std::string>& names, const std::string& text, bool marks = false)
{
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        if (!digit(text[at])) {
            out += text[at++];
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && digit(text[end])) {
            ++end;
        }
        const std::string number = text.substr(at, end - at);
        const bool bounded =
            number.size() <= 9 && (at == 0 || text[at - 1] != '.') && (end == text.size() || text[end] != '.');
        const std::string* name = nullptr;
        if (bounded) {
            if (const auto found = names.find(static_cast<pid_t>(std::stol(number))); found != names.end()) {
                name = &found->second;
            }
        }
        if (name == nullptr) {
            out += number;
        } else if (marks) {
            out += name_start + *name + name_end;
        } else {
            out += *name;
        }
        at = end;
    }
    return out;
}

} // namespace

std::string pid_name(const Run& run, pid_t pid)
{
    const auto names = names_of(run);
    const auto found = names.find(pid);
    return found != names.end() ? found->second : std::to_string(pid);
}

std::string with_places(const Run& run, const std::string& text)
{
    return renamed(names_of(run), text);
}

std::vector<std::pair<pid_t, std::size_t>> standard_output_writes(const Run& run)
{
    // Under an order one process writes at a time, so the times of the
    // writes are their order.
    std::vector<std::tuple<Micros, pid_t, std::size_t>> writes;
    for (const auto& [key, process] : run.processes) {
        for (std::size_t at = 0; at < process.writes.size(); ++at) {
            if (process.writes[at].fd == 1 && process.writes[at].result > 0) {
                writes.emplace_back(process.writes[at].at_us, key, at);
            }
        }
    }
    std::sort(writes.begin(), writes.end());
    std::vector<std::pair<pid_t, std::size_t>> ordered;
    ordered.reserve(writes.size());
    for (const auto& [at_us, key, index] : writes) {
        ordered.emplace_back(key, index);
    }
    return ordered;
}

std::string standard_output(const Run& run)
{
    std::string output;
    for (const auto& [key, index] : standard_output_writes(run)) {
        output += run.processes.at(key).writes[index].bytes;
    }
    return output;
}

std::vector<std::string> marked_lines(const Run& run, const std::string& text)
{
    const auto names = names_of(run);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(
            renamed(names, text.substr(start, end == std::string::npos ? std::string::npos : end - start), true));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

RunOutcome outcome_of(const Run& run)
{
    RunOutcome outcome;
    const std::string output = standard_output(run);
    const auto names = names_of(run);
    std::size_t start = 0;
    while (start < output.size()) {
        const auto end = output.find('\n', start);
        const std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        outcome.lines.push_back(renamed(names, line));
        outcome.marked.push_back(renamed(names, line, true));
        start = end == std::string::npos ? output.size() : end + 1;
    }
    for (const auto& [key, process] : run.processes) {
        outcome.processes.push_back(
            {place_of(run, key), process.ended ? end_text(process) : "did not end", process.failed_forks.size()});
    }
    std::sort(outcome.processes.begin(), outcome.processes.end(),
              [](const OutcomeProcess& a, const OutcomeProcess& b) { return a.place < b.place; });
    for (const auto& line : outcome.lines) {
        outcome.key += line + '\n';
    }
    outcome.key += '\0';
    for (const auto& process : outcome.processes) {
        outcome.key +=
            place_text(process.place) + ' ' + process.end + ' ' + std::to_string(process.failed_forks) + '\n';
    }
    return outcome;
}

} // namespace fanout_trace
