// SPDX-License-Identifier: MIT
// The events of a run in the order they happened, and the name of each kind.
#include "timeline.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "process_keys.hpp"

namespace fanout_trace {

namespace {

// What each kind of event is: its rank among events of the same moment,
// and its name in the reports.
struct KindRow {
    Event::Kind kind;
    int rank;
    std::string_view name;
};

// A fork comes before what its child does; an adoption is seen when the
// parent's end is, so it sorts after it; a reap comes at the earliest with
// the end of the process reaped, or with its parent's, which hands it over.
constexpr KindRow kinds[] = {
    {Event::Kind::fork, 0, "fork"}, {Event::Kind::failed_fork, 0, "failed_fork"},
    {Event::Kind::exec, 1, "exec"}, {Event::Kind::write, 1, "write"},
    {Event::Kind::exit, 2, "exit"}, {Event::Kind::adoption, 3, "adoption"},
    {Event::Kind::reap, 4, "reap"},
};

KindRow row_of(Event::Kind kind)
{
    const auto* row =
        std::find_if(std::begin(kinds), std::end(kinds), [kind](const KindRow& k) { return k.kind == kind; });
    return row != std::end(kinds) ? *row : KindRow{kind, 5, "event"};
}

} // namespace

std::vector<Event> timeline(const Run& run)
{
    std::vector<Event> events;
    // Events name processes by pid, the one that had it at that moment.
    for (const auto& [key, process] : run.processes) {
        const pid_t pid = process.pid;
        for (const pid_t child : process.children) {
            const auto made = run.processes.find(child);
            if (made != run.processes.end()) {
                const auto& site = made->second.made_at;
                events.push_back(Event{Event::Kind::fork, made->second.started_us, pid, made->second.pass,
                                       made->second.pid, 0, nullptr, &made->second, site ? &*site : nullptr});
            }
        }
        std::transform(process.failed_forks.begin(), process.failed_forks.end(), std::back_inserter(events),
                       [owner = process.pid](const FailedFork& failed) {
                           return Event{Event::Kind::failed_fork,
                                        failed.at_us,
                                        owner,
                                        failed.pass,
                                        -1,
                                        failed.error,
                                        nullptr,
                                        nullptr,
                                        failed.made_at ? &*failed.made_at : nullptr};
                       });
        std::transform(process.execs.begin(), process.execs.end(), std::back_inserter(events),
                       [owner = process.pid](const Exec& exec) {
                           return Event{Event::Kind::exec, exec.at_us, owner,   -1,      -1,
                                        exec.error,        nullptr,    nullptr, nullptr, &exec};
                       });
        std::transform(process.writes.begin(), process.writes.end(), std::back_inserter(events),
                       [writer = &process](const Write& write) {
                           return Event{Event::Kind::write, write.at_us, writer->pid, -1, -1, 0, &write, writer};
                       });
        if (process.adopted_by) {
            events.push_back(
                Event{Event::Kind::adoption, process.adopted_at_us, pid, -1, *process.adopted_by, 0, nullptr, nullptr});
        }
        if (process.ended) {
            events.push_back(Event{Event::Kind::exit, process.ended_us, pid, -1, -1, 0, nullptr, &process});
        }
        if (process.reaped) {
            const pid_t by = process.reaped->by < 0 ? -1 : pid_of(run, process.reaped->by);
            events.push_back(Event{Event::Kind::reap, process.reaped->at_us, pid, -1, by, 0, nullptr, &process});
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.at_us != b.at_us ? a.at_us < b.at_us : row_of(a.kind).rank < row_of(b.kind).rank;
    });
    return events;
}

std::string kind_name(Event::Kind kind)
{
    return std::string{row_of(kind).name};
}

} // namespace fanout_trace
