// SPDX-License-Identifier: MIT
#include "places.hpp"

#include <cctype>

namespace fanout_test {

namespace {

// Recursive, no deeper than the run has processes.
// NOLINTNEXTLINE(misc-no-recursion)
std::string place_of(const JsonReport& report, pid_t pid, std::map<pid_t, std::string>& known, std::size_t depth)
{
    if (const auto found = known.find(pid); found != known.end()) {
        return found->second;
    }
    const auto process = report.processes.find(pid);
    if (process == report.processes.end() || pid == report.first || depth > report.processes.size()) {
        return known[pid] = "[]";
    }
    std::string parent = place_of(report, process->second.parent, known, depth + 1);
    parent.pop_back();
    return known[pid] = parent + (parent.size() > 1 ? ", " : "") + std::to_string(process->second.pass) + "]";
}

} // namespace

std::map<pid_t, std::string> places_of(const JsonReport& report)
{
    std::map<pid_t, std::string> known;
    for (const auto& [pid, process] : report.processes) {
        place_of(report, pid, known, 0);
    }
    return known;
}

std::string with_places(const std::string& output, const JsonReport& report)
{
    const auto places = places_of(report);
    std::string text;
    for (std::size_t at = 0; at < output.size();) {
        if (std::isdigit(static_cast<unsigned char>(output[at])) == 0) {
            text += output[at++];
            continue;
        }
        std::size_t end = at;
        while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end])) != 0) {
            ++end;
        }
        const std::string digits = output.substr(at, end - at);
        const long number = digits.size() < 10 ? std::stol(digits) : -1;
        if (const auto place = places.find(static_cast<pid_t>(number)); place != places.end()) {
            text += place->second;
        } else if (number == report.tracer) {
            text += "tracer";
        } else {
            text += digits;
        }
        at = end;
    }
    return text;
}

} // namespace fanout_test
