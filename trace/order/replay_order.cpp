// SPDX-License-Identifier: MIT
// The order of a recorded run, followed again.
#include "replay_order.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "run.hpp"

namespace fanout_trace {

namespace {

bool is_candidate(const Candidates& candidates, pid_t key)
{
    return key == candidates.running ||
           std::find(candidates.held.begin(), candidates.held.end(), key) != candidates.held.end();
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

std::string described(const SchedulePoint& point)
{
    return std::string{point.kind == PointKind::other ? "its start" : point_name(point.kind)} + " (process " +
           std::to_string(point.pid) + " at " + place_text(point.place) + ", point " + std::to_string(point.step) + ")";
}

} // namespace

ReplayOrder::ReplayOrder(std::vector<SchedulePoint> points, std::string source)
    : points_(std::move(points)), source_(std::move(source)), passed_(points_.size(), false)
{
}

pid_t ReplayOrder::pick(const Candidates& candidates, const Run& run)
{
    if (divergence_) {
        return first_of(candidates);
    }
    std::vector<Candidate> all;
    if (candidates.running != -1) {
        all.push_back({candidates.running, place_of(run, candidates.running), points_of(run, candidates.running)});
    }
    std::transform(candidates.held.begin(), candidates.held.end(), std::back_inserter(all), [&run](pid_t held) {
        return Candidate{held, place_of(run, held), points_of(run, held)};
    });
    if (auto why = unrecorded(candidates, all, run)) {
        return give_up(candidates, std::move(*why));
    }
    for (std::size_t at = first_open_; at < points_.size(); ++at) {
        if (passed_[at]) {
            continue;
        }
        const auto match = std::find_if(all.begin(), all.end(), [&](const Candidate& c) {
            return c.place == points_[at].place && c.step == points_[at].step;
        });
        if (match == all.end() || !allowed(at, *match, run)) {
            continue;
        }
        passed_[at] = true;
        ++followed_;
        while (first_open_ < points_.size() && passed_[first_open_]) {
            ++first_open_;
        }
        return match->key;
    }
    return give_up(candidates, first_open_ < points_.size()
                                   ? "the record's next point, " + described(points_[first_open_]) +
                                         ", is reached by none of the processes that may go on"
                                   : "the record ends here, and the run goes on");
}

// Why the candidates are not the record's, where they are not: the process
// that has just reached a point must have reached it in the record too, and
// a process just made must be one that the record made.
std::optional<std::string> ReplayOrder::unrecorded(const Candidates& candidates, const std::vector<Candidate>& all,
                                                   const Run& run) const
{
    const auto entry_of = [this](const Candidate& candidate) { return open_entry(candidate); };
    if (candidates.running != -1) {
        const Candidate& running = all.front();
        const std::size_t at = entry_of(running);
        if (at == points_.size() || points_[at].kind != candidates.point) {
            return std::optional<std::string>{
                "process " + std::to_string(run.processes.at(running.key).pid) + " at " + place_text(running.place) +
                " reached a " + std::string{point_name(candidates.point)} + " as its point " +
                std::to_string(running.step) + ", which the record " +
                (at == points_.size() ? std::string{"does not hold"}
                                      : "has as a " + std::string{point_name(points_[at].kind)})};
        }
    }
    if (candidates.child != -1) {
        const auto child =
            std::find_if(all.begin(), all.end(), [&](const Candidate& c) { return c.key == candidates.child; });
        if (child != all.end() && entry_of(*child) == points_.size()) {
            return std::optional<std::string>{"it made process " + std::to_string(run.processes.at(child->key).pid) +
                                              " at " + place_text(child->place) + ", which the record does not hold"};
        }
    }
    return std::nullopt;
}

// Whether the point may be passed now: a getppid that the record saw
// answered by an adopter only once its parent is gone, and a parent's exit
// only once each getppid of its children that the record saw answered by
// it has run.
bool ReplayOrder::allowed(std::size_t index, const Candidate& candidate, const Run& run) const
{
    const SchedulePoint& point = points_[index];
    const Process& process = run.processes.at(candidate.key);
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

// The index of the record's point that the candidate is to go on from, or
// the record's size where it holds none.
std::size_t ReplayOrder::open_entry(const Candidate& candidate) const
{
    for (std::size_t at = first_open_; at < points_.size(); ++at) {
        if (!passed_[at] && points_[at].place == candidate.place && points_[at].step == candidate.step) {
            return at;
        }
    }
    return points_.size();
}

pid_t ReplayOrder::give_up(const Candidates& candidates, std::string why)
{
    divergence_ = "the run left the order of " + source_ + " after " + std::to_string(followed_) + " of its " +
                  std::to_string(points_.size()) + " points: " + std::move(why) +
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
