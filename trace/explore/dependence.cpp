// SPDX-License-Identifier: MIT
// The steps of a run and the relation between them.
#include "dependence.hpp"

#include <algorithm>
#include <map>

namespace fanout_trace {

namespace {

bool ends(const OrderStep& step)
{
    return step.from == PointKind::exit || step.to == PointKind::ended;
}

bool waits(const OrderStep& step)
{
    return step.from == PointKind::wait || step.to == PointKind::wait_returned;
}

bool forks(const OrderStep& step)
{
    return step.to == PointKind::fork_made || step.to == PointKind::fork_failed;
}

bool stops(const OrderStep& step)
{
    return step.from == PointKind::stopped || step.to == PointKind::stopped;
}

bool is_parent(const Place& parent, const Place& child)
{
    return child.size() == parent.size() + 1 && std::equal(parent.begin(), parent.end(), child.begin());
}

bool is_ancestor(const Place& above, const Place& below)
{
    return below.size() > above.size() && std::equal(above.begin(), above.end(), below.begin());
}

// The half of the relation that is not symmetric by itself: what `a` does
// that `b` can see.
bool affects(const OrderStep& a, const OrderStep& b, bool adoptions)
{
    // Its end hands its children to an adopter, the nearest subreaper
    // above them or 1, and where it is a subreaper itself, those handed to
    // it: a getppid below it sees which. A wait above it may collect it
    // (its parent's, or a subreaper's above); the end of one above it
    // decides whether a subreaper is there to adopt. It sends its parent
    // SIGCHLD, which a handler of the parent's sees.
    if (ends(a) && is_ancestor(a.place, b.place) && (b.from == PointKind::getppid || (adoptions && ends(b)))) {
        return true;
    }
    if (ends(a) && is_ancestor(b.place, a.place) && (waits(b) || (adoptions && ends(b)))) {
        return true;
    }
    if (ends(a) && is_parent(b.place, a.place) && b.catches_child_ends) {
        return true;
    }
    // A process's steps all come after the fork that made it.
    return forks(a) && is_parent(a.place, b.place);
}

} // namespace

std::vector<OrderStep> steps_of(const Run& run, const std::vector<ForcedChoice>& choices)
{
    if (run.schedule.size() != choices.size()) {
        return {};
    }
    std::vector<OrderStep> steps(run.schedule.size());
    std::map<Place, std::size_t> last; // by process: its step before
    std::map<Place, bool> catching;
    std::map<Place, std::size_t> writes; // by process: its write steps so far
    std::map<Place, const Process*> processes;
    for (const auto& [key, process] : run.processes) {
        processes[place_of(run, key)] = &process;
    }
    for (std::size_t at = 0; at < run.schedule.size(); ++at) {
        const SchedulePoint& point = run.schedule[at];
        OrderStep& step = steps[at];
        step.place = point.place;
        step.from = point.kind;
        const std::uint64_t own_writes = point.kind == PointKind::write ? 1 : 0;
        step.unseen = choices[at].reads > 0 || choices[at].writes > own_writes;
        catching[point.place] = catching[point.place] || choices[at].catches_child_ends;
        if (point.kind == PointKind::write) {
            const std::size_t index = writes[point.place]++;
            const auto process = processes.find(point.place);
            if (process != processes.end() && index < process->second->writes.size()) {
                const Write& write = process->second->writes[index];
                if (write.unread == 0 && bytes_dropped(write) == 0) {
                    step.wrote = std::to_string(write.fd) + ':' + write.bytes;
                }
            }
        }
        if (const auto before = last.find(point.place); before != last.end()) {
            steps[before->second].to = point.kind;
        }
        last[point.place] = at;
    }
    for (OrderStep& step : steps) {
        step.catches_child_ends = catching[step.place];
        // Its writes are told by their number among its process's only
        // where each write step left one record (none restarted).
        const auto process = processes.find(step.place);
        if (process == processes.end() || process->second->writes.size() != writes[step.place]) {
            step.wrote.reset();
        }
    }
    return steps;
}

bool dependent(const OrderStep& a, const OrderStep& b, bool adoptions)
{
    if (a.place == b.place) {
        return true;
    }
    if (a.unseen || b.unseen || stops(a) || stops(b)) {
        return true;
    }
    // Two writes may be to one file, pipe or terminal: their order is the
    // order of the lines, unless both wrote the same bytes (on descriptors
    // of the same number), which read the same in either order.
    if (a.from == PointKind::write && b.from == PointKind::write && !(a.wrote && b.wrote && *a.wrote == *b.wrote)) {
        return true;
    }
    return affects(a, b, adoptions) || affects(b, a, adoptions);
}

HappensBefore::HappensBefore(const std::vector<OrderStep>& steps, bool adoptions)
    : steps_(steps), adoptions_(adoptions), words_((steps.size() + 63) / 64), bits_(steps.size() * words_, 0)
{
    for (std::size_t after = 0; after < steps.size(); ++after) {
        std::uint64_t* row = &bits_[after * words_];
        for (std::size_t first = 0; first < after; ++first) {
            if (!dependent(steps[first], steps[after], adoptions)) {
                continue;
            }
            row[first / 64] |= std::uint64_t{1} << (first % 64);
            const std::uint64_t* earlier = &bits_[first * words_];
            for (std::size_t word = 0; word < words_; ++word) {
                row[word] |= earlier[word];
            }
        }
    }
}

bool HappensBefore::before(std::size_t before, std::size_t after) const
{
    return before < after && ((bits_[after * words_ + before / 64] >> (before % 64)) & 1U) != 0;
}

bool HappensBefore::direct(std::size_t first, std::size_t second) const
{
    return steps_[first].place != steps_[second].place && dependent(steps_[first], steps_[second], adoptions_);
}

bool HappensBefore::race(std::size_t first, std::size_t second) const
{
    if (first >= second || !direct(first, second)) {
        return false;
    }
    for (std::size_t between = first + 1; between < second; ++between) {
        if (before(first, between) && before(between, second)) {
            return false;
        }
    }
    return true;
}

} // namespace fanout_trace
