// SPDX-License-Identifier: MIT
// The order of a recorded run, followed again.
#include "replay_order.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "describe.hpp"
#include "run.hpp"

namespace fanout_trace {

namespace {

bool is_candidate(const Candidates& candidates, pid_t key)
{
    return key != -1 && (key == candidates.running || candidates.held.contains(key));
}

// Where the choice of a policy names no candidate, the one that runs goes
// on, else the one held longest.
pid_t first_of(const Candidates& candidates)
{
    return candidates.running != -1 ? candidates.running : candidates.held.front();
}

int points_of(const Run& run, pid_t key)
{
    const auto found = run.processes.find(key);
    return found == run.processes.end() ? 0 : found->second.points;
}

// The process of the run at `place`, found from the first down through
// the passes of the forks that made each: -1 where none is there.
pid_t key_at(const Run& run, const Place& place)
{
    pid_t key = run.first;
    for (const int pass : place) {
        const auto found = run.processes.find(key);
        if (found == run.processes.end()) {
            return -1;
        }
        const auto& children = found->second.children;
        const auto child = std::find_if(children.begin(), children.end(), [&run, pass](pid_t each) {
            const auto made = run.processes.find(each);
            return made != run.processes.end() && made->second.pass == pass;
        });
        if (child == children.end()) {
            return -1;
        }
        key = *child;
    }
    return key;
}

std::string described(const SchedulePoint& point)
{
    return std::string{point.kind == PointKind::other ? "its start" : point_name(point.kind)} + " (process " +
           std::to_string(point.pid) + " at " + place_text(point.place) + ", point " + std::to_string(point.step) + ")";
}

} // namespace

ReplayOrder::ReplayOrder(std::vector<SchedulePoint> points, std::string source)
    : points_(std::move(points)), source_(std::move(source)), passed_(points_.size(), false)
{
    for (std::size_t at = 0; at < points_.size(); ++at) {
        index_.try_emplace({points_[at].place, points_[at].step}, at);
    }
}

// The record's next point that the run can pass: each process goes on from
// its points in the record's order. A point is passed over only where its
// process cannot go on now (it sleeps in a call, or waits for a turn that
// the record gave it later); where the next point is of a process that is
// not there, or has ended, the record cannot be followed from here.
pid_t ReplayOrder::pick(const Candidates& candidates, const Run& run)
{
    if (divergence_) {
        return first_of(candidates);
    }
    if (auto why = unrecorded(candidates, run)) {
        return give_up(candidates, std::move(*why));
    }
    for (std::size_t at = first_open_; at < points_.size(); ++at) {
        if (passed_[at]) {
            continue;
        }
        const SchedulePoint& point = points_[at];
        const pid_t key = key_at(run, point.place);
        if (key == -1 || run.processes.at(key).ended) {
            break;
        }
        if (!is_candidate(candidates, key)) {
            continue;
        }
        const int step = points_of(run, key);
        if (step < point.step) {
            // Held short of the point (where it slept, say) after it went on
            // from its last one as the record has it: it goes on to it. Where
            // the record has it go on from where it is later than this, the
            // record's order is not one a run can follow.
            if (open_entry(point.place, step) != points_.size()) {
                break;
            }
            return key;
        }
        if (step > point.step || !allowed(at, key, run)) {
            continue;
        }
        passed_[at] = true;
        ++followed_;
        while (first_open_ < points_.size() && passed_[first_open_]) {
            ++first_open_;
        }
        return key;
    }
    return give_up(candidates, first_open_ < points_.size()
                                   ? "the record's next point, " + described(points_[first_open_]) +
                                         ", is reached by none of the processes that may go on"
                                   : "the record ends here, and the run goes on");
}

// Why the candidates are not the record's, where they are not: the process
// that has just reached a point must have reached it in the record too, and
// a process just made must be one that the record made.
std::optional<std::string> ReplayOrder::unrecorded(const Candidates& candidates, const Run& run) const
{
    if (candidates.running != -1) {
        const pid_t running = candidates.running;
        const Place place = place_of(run, running);
        const int step = points_of(run, running);
        const std::size_t at = open_entry(place, step);
        if (at == points_.size() || points_[at].kind != candidates.point) {
            return std::optional<std::string>{
                "process " + std::to_string(run.processes.at(running).pid) + " at " + place_text(place) +
                " reached a " + std::string{point_name(candidates.point)} + " as its point " + std::to_string(step) +
                ", which the record " +
                (at == points_.size() ? std::string{"does not hold"}
                                      : "has as a " + std::string{point_name(points_[at].kind)})};
        }
    }
    if (candidates.child != -1 && is_candidate(candidates, candidates.child)) {
        const Place place = place_of(run, candidates.child);
        if (open_entry(place, points_of(run, candidates.child)) == points_.size()) {
            return std::optional<std::string>{"it made process " +
                                              std::to_string(run.processes.at(candidates.child).pid) + " at " +
                                              place_text(place) + ", which the record does not hold"};
        }
    }
    return std::nullopt;
}

// Whether the point may be passed now: a getppid that the record saw
// answered by an adopter only once its parent is gone, and a parent's exit
// only once each getppid of its children that the record saw answered by
// it has run.
bool ReplayOrder::allowed(std::size_t index, pid_t key, const Run& run) const
{
    const SchedulePoint& point = points_[index];
    const Process& process = run.processes.at(key);
    if (point.kind == PointKind::getppid && point.parent_seen == ParentSeen::adopter) {
        const auto parent = run.processes.find(process.parent);
        return parent != run.processes.end() && parent->second.ended;
    }
    if (point.kind != PointKind::exit) {
        return true;
    }
    for (std::size_t at = first_open_; at < points_.size(); ++at) {
        const SchedulePoint& other = points_[at];
        if (!passed_[at] && other.kind == PointKind::getppid && other.parent_seen == ParentSeen::parent &&
            other.place.size() == point.place.size() + 1 &&
            std::equal(point.place.begin(), point.place.end(), other.place.begin())) {
            return false;
        }
    }
    return true;
}

// The index of the record's point that a process at `place` goes on from
// at its point `step`, where it is still to be passed; else the record's size.
std::size_t ReplayOrder::open_entry(const Place& place, int step) const
{
    const auto found = index_.find({place, step});
    return found == index_.end() || passed_[found->second] ? points_.size() : found->second;
}

pid_t ReplayOrder::give_up(const Candidates& candidates, std::string why)
{
    divergence_ = "the run left the order of " + source_ + " after " + std::to_string(followed_) + " of its " +
                  counted(points_.size(), "point", "points") + ": " + std::move(why) +
                  "; from there the process that ran went on first, as under --order=parent-first";
    return first_of(candidates);
}

pid_t RecordedOrder::pick(const Candidates& candidates, const Run& run)
{
    pid_t picked = order_.pick(candidates, run);
    if (!is_candidate(candidates, picked)) {
        picked = first_of(candidates);
    }
    log_.went_on(picked);
    return picked;
}

} // namespace fanout_trace
