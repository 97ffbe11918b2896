// SPDX-License-Identifier: MIT
#include "places.hpp"

#include <cctype>
#include <string_view>

namespace fanout_test {

namespace {

// Recursive, no deeper than the run has processes.
// NOLINTNEXTLINE(misc-no-recursion)
std::string place_of(const JsonReport& report, pid_t pid, std::map<pid_t, std::string>& known, std::size_t depth)
{
    // Each place found is kept in known, so an ancestor shared by several processes is worked out
    // once.
    if (const auto found = known.find(pid); found != known.end()) {
        return found->second;
    }
    const auto process = report.processes.find(pid);
    // The climb ends at "[]" for the first process, for a pid the report does not hold, and once
    // depth exceeds the number of processes, which only a loop of parents can bring about; without
    // that last test such a loop would recurse without end.
    if (process == report.processes.end() || pid == report.first || depth > report.processes.size()) {
        return known[pid] = "[]";
    }
    std::string parent = place_of(report, process->second.parent, known, depth + 1);
    // Reopens the parent's list to add one pass: "[0]" becomes "[0", and pass 2 makes it "[0, 2]".
    // From "[]" only "[" is left, of size 1, so no comma comes before the first number.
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

std::map<pid_t, std::string> places_of(const fanout_trace::Run& run)
{
    std::map<pid_t, std::string> places;
    for (const auto& [key, process] : run.processes) {
        std::string passes;
        for (unsigned pass = 0; pass < 32; ++pass) {
            // Bit n of lineage stands for pass n, so a lineage of 5 (bits 0 and 2) gives "[0, 2]",
            // lowest pass first, and 0 gives "[]".
            if ((process.lineage & (1U << pass)) != 0) {
                passes += (passes.empty() ? "" : ", ") + std::to_string(pass);
            }
        }
        places[process.pid] = "[" + passes + "]";
    }
    return places;
}

std::string with_places(const std::string& output, const std::map<pid_t, std::string>& places, pid_t tracer)
{
    constexpr std::string_view marker = "pid: ";
    std::string text;
    std::size_t at = 0;
    // The marker also matches the end of "parent_pid: ", so both numbers of a report line are
    // replaced.
    for (std::size_t found = output.find(marker); found != std::string::npos; found = output.find(marker, at)) {
        const std::size_t digits_at = found + marker.size();
        std::size_t end = digits_at;
        while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end])) != 0) {
            ++end;
        }
        text += output.substr(at, digits_at - at);
        const std::string digits = output.substr(digits_at, end - digits_at);
        if (!digits.empty()) {
            // Ten digits or more are read as -1 without a conversion, so std::stol never gets a
            // number too large for it; nine digits fit a pid_t too.
            const long number = digits.size() < 10 ? std::stol(digits) : -1;
            const auto place = places.find(static_cast<pid_t>(number));
            // The places are asked before the tracer, so a pid found in the map is written as its
            // place.
            text += place != places.end() ? place->second : number == tracer ? "tracer" : "adopter";
        }
        at = end;
    }
    return text + output.substr(at);
}

std::string with_places(const std::string& output, const JsonReport& report)
{
    return with_places(output, places_of(report), report.tracer);
}

std::string with_places(const std::string& output, const fanout_trace::Run& run)
{
    return with_places(output, places_of(run), run.tracer);
}

} // namespace fanout_test
