// SPDX-License-Identifier: MIT
#include "timeline.hpp"

#include <algorithm>
#include <iterator>

namespace fanout_trace {

// Flattens a run into one list of events in order of time. A pass over the processes adds their
// forks, failed forks, writes, adoptions and ends, and one sort then puts them in order across
// processes. Write and exit events point into `run` instead of copying from it, so the run must
// outlive the list and stay unchanged while it is used.
std::vector<Event> timeline(const Run& run)
{
    std::vector<Event> events;
    for (const auto& [pid, process] : run.processes) {
        for (const pid_t child : process.children) {
            // A child without an entry of its own gives no event, since the fork's time and pass
            // are read from the child's entry.
            const auto made = run.processes.find(child);
            if (made != run.processes.end()) {
                events.push_back(Event{Event::Kind::fork, made->second.started_us, pid, made->second.pass, child, 0,
                                       nullptr, nullptr});
            }
        }
        std::transform(
            process.failed_forks.begin(), process.failed_forks.end(), std::back_inserter(events),
            [owner = process.pid](const FailedFork& failed) {
                return Event{
                    Event::Kind::failed_fork, failed.at_us, owner, failed.pass, -1, failed.error, nullptr, nullptr};
            });
        std::transform(process.writes.begin(), process.writes.end(), std::back_inserter(events),
                       [owner = process.pid](const Write& write) {
                           return Event{Event::Kind::write, write.at_us, owner, -1, -1, 0, &write, nullptr};
                       });
        if (process.adopted_by) {
            events.push_back(
                Event{Event::Kind::adoption, process.adopted_at_us, pid, -1, *process.adopted_by, 0, nullptr, nullptr});
        }
        if (process.ended) {
            events.push_back(Event{Event::Kind::exit, process.ended_us, pid, -1, -1, 0, nullptr, &process});
        }
    }
    // An adoption is seen when the parent's end is, so it sorts after it.
    const auto rank = [](Event::Kind kind) {
        switch (kind) {
        case Event::Kind::fork:
        case Event::Kind::failed_fork:
            return 0;
        case Event::Kind::write:
            return 1;
        case Event::Kind::exit:
            return 2;
        case Event::Kind::adoption:
            return 3;
        }
        return 4;
    };
    // At 500 us a write (1) comes before an exit (2), and that before an adoption (3). Events
    // equal in both time and rank keep the order in which the loop added them, which needs the
    // stable sort.
    std::stable_sort(events.begin(), events.end(), [&rank](const Event& a, const Event& b) {
        return a.at_us != b.at_us ? a.at_us < b.at_us : rank(a.kind) < rank(b.kind);
    });
    return events;
}

std::string kind_name(Event::Kind kind)
{
    switch (kind) {
    case Event::Kind::fork:
        return "fork";
    case Event::Kind::failed_fork:
        return "failed_fork";
    case Event::Kind::write:
        return "write";
    case Event::Kind::exit:
        return "exit";
    case Event::Kind::adoption:
        return "adoption";
    }
    return "event";
}

} // namespace fanout_trace
