// SPDX-License-Identifier: MIT
#include "run_facts.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include "describe.hpp"
#include "places.hpp"
#include "process_keys.hpp"

namespace fanout_test {

namespace {

using fanout_trace::Process;
using fanout_trace::Run;

// Every number in `text` that is a pid of the run, as its place.
std::string named(std::string_view text, const std::map<pid_t, std::string>& places, pid_t tracer, bool order)
{
    constexpr std::string_view printed = "parent_pid: ";
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (std::isdigit(static_cast<unsigned char>(text[at])) == 0 ||
            (at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1])) != 0)) {
            out += text[at++];
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) {
            ++end;
        }
        const std::string_view digits = text.substr(at, end - at);
        // The test looks at what is already copied, so without the order "parent_pid: 4711"
        // becomes "parent_pid: ?" whether or not 4711 is a pid of the run.
        if (!order && out.ends_with(printed)) {
            out += "?";
        } else if (digits.size() >= 10) {
            // Ten digits or more are copied untouched, so the conversion below sees at most
            // 999999999, which fits a pid_t.
            out += digits;
        } else {
            const auto number = static_cast<pid_t>(std::stol(std::string{digits}));
            const auto place = places.find(number);
            // A place in the tree wins over the tracer, and a number that is neither keeps its
            // digits as written.
            out += place != places.end() ? place->second : number == tracer ? "tracer" : std::string{digits};
        }
        at = end;
    }
    return out;
}

// The lines of `text` in byte order. Each gets a line feed back, so a last line that lacked one
// gains it, while an empty text stays empty.
std::string sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) {
        out += line + "\n";
    }
    return out;
}

// The name of the process behind a key: "tracer", its place, or "adopter" for one that has no
// place. A key is not itself a pid, so it goes through pid_of before the lookup in `places`, which
// is by pid.
std::string who(const Run& run, pid_t key, const std::map<pid_t, std::string>& places)
{
    if (key == run.tracer) {
        return "tracer";
    }
    const auto place = places.find(fanout_trace::pid_of(run, key));
    return place != places.end() ? place->second : "adopter";
}

std::string facts_of(const Run& run, const Process& process, const std::map<pid_t, std::string>& places, bool order)
{
    std::ostringstream out;
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    out << "pass " << process.pass << ", ran " << process.program.substr(process.program.rfind('/') + 1);
    if (process.born_child_of) {
        out << ", born child of " << who(run, *process.born_child_of, places);
    }
    out << ", " << (process.ended ? fanout_trace::end_text(process) : "did not end");
    if (!process.reaped) {
        out << ", not reaped";
    } else if (process.reaped->at_once) {
        out << ", reaped at once";
    } else {
        // A negative `by` stands for a reaper outside the run and has no key to look up, so it is
        // tested before who is called.
        out << ", reaped by " << (process.reaped->by < 0 ? "adopter" : who(run, process.reaped->by, places)) << " with "
            << process.reaped->status;
    }
    for (const auto& failed : process.failed_forks) {
        out << ", fork of pass " << failed.pass << " failed with " << fanout_trace::errno_name(failed.error);
    }
    if (order) {
        out << ", printed parent "
            << (process.printed_parent ? who(run, *process.printed_parent, places) : std::string{"none"});
        out << ", " << (process.adopted_by ? "adopted by " + who(run, *process.adopted_by, places) : "not adopted");
    }
    out << "\n";
    for (const auto& write : process.writes) {
        // A pid may be long or short, so the size of a write is left out,
        // and without the order, the lines of one write may come in
        // another order.
        out << "  fd " << write.fd << (write.result < 0 ? " failed, " : ", ") << write.lines << " lines, "
            << write.unread << " unread: "
            << fanout_trace::c_escaped(order ? named(write.bytes, places, run.tracer, order)
                                             : sorted_lines(named(write.bytes, places, run.tracer, order)))
            << "\n";
    }
    return out.str();
}

} // namespace

std::string run_facts(const Run& run, bool order)
{
    const std::map<pid_t, std::string> places = places_of(run);
    // The map orders the places as strings, not as numbers: "[0, 1]" comes before "[0]", and
    // "[10]" before "[2]". That order is the same in each run, which is all a comparison needs.
    // Processes that share a place stay side by side in its vector.
    std::map<std::string, std::vector<std::string>> by_place;
    for (const auto& [key, process] : run.processes) {
        // By its own lineage: a pid that came back names two processes.
        std::string place;
        // Each set bit of the lineage is one pass: binary 1010 gives "[1, 3]", and a lineage of 0
        // gives "[]".
        for (unsigned pass = 0; pass < 32; ++pass) {
            if ((process.lineage & (1U << pass)) != 0) {
                place += (place.empty() ? "" : ", ") + std::to_string(pass);
            }
        }
        by_place["[" + place + "]"].push_back(facts_of(run, process, places, order));
    }
    std::string text = std::to_string(run.processes.size()) + " processes\n";
    for (const auto& [place, facts] : by_place) {
        for (const std::string& each : facts) {
            text += place;
            text += ": ";
            text += each;
        }
    }
    return text;
}

} // namespace fanout_test
