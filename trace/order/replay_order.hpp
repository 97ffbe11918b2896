// SPDX-License-Identifier: MIT
// The order of a recorded run, followed again: at each scheduling point,
// the process that went on next in the record goes on, matched by its
// place in the tree and by the points it has reached; where the run does
// what the record does not hold, the order is given up from there, and
// where it was given up is said.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "schedule_record.hpp"
#include "scheduler.hpp"

namespace fanout_trace {

class ReplayOrder final : public OrderPolicy {
public:
    // The points of a record; `source` names it in what the report says of it.
    ReplayOrder(std::vector<SchedulePoint> points, std::string source);

    std::string name() const override { return "replay"; }
    pid_t pick(const Candidates& candidates, const Run& run) override;

    // Where the run left the record, in words; nothing while it keeps to it.
    const std::optional<std::string>& divergence() const { return divergence_; }
    // The points of the record that the run passed, of how many.
    std::size_t followed() const { return followed_; }
    std::size_t recorded() const { return points_.size(); }

private:
    bool allowed(std::size_t index, pid_t key, const Run& run) const;
    std::size_t open_entry(const Place& place, int step) const;
    std::optional<std::string> unrecorded(const Candidates& candidates, const Run& run) const;
    pid_t give_up(const Candidates& candidates, std::string why);

    std::vector<SchedulePoint> points_;
    std::map<std::pair<Place, int>, std::size_t> index_; // each point by its place and step
    std::string source_;
    std::vector<bool> passed_;
    std::size_t first_open_ = 0; // every point before it is passed
    std::size_t followed_ = 0;
    std::optional<std::string> divergence_;
};

// Wraps the order that a run follows, recording into the run each process
// that it lets go on, from which point: the record that --replay follows.
class RecordedOrder final : public OrderPolicy {
public:
    RecordedOrder(OrderPolicy& order, ScheduleLog& log) : order_(order), log_(log) {}
    std::string name() const override { return order_.name(); }
    std::optional<std::uint64_t> seed() const override { return order_.seed(); }
    pid_t pick(const Candidates& candidates, const Run& run) override;

private:
    OrderPolicy& order_;
    ScheduleLog& log_;
};

} // namespace fanout_trace
