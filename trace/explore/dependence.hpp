// SPDX-License-Identifier: MIT
// The steps of a run under an order, and which two of them can affect each
// other: the relation that the exploration's reduction reads. Two steps
// that are not dependent lead to the same outcome in either order, so only
// one of the two orders need be run; where in doubt, two steps are
// dependent, which costs runs and never an outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "forced_order.hpp"
#include "point_kind.hpp"
#include "run.hpp"
#include "schedule_record.hpp"

namespace fanout_trace {

// What one process did from one scheduling point to its next: the call at
// the point it went on from (a write, a getppid, a wait, its exit) and the
// one that stopped it again, after it (a fork, an exec, a wait's return),
// with whatever it ran between them.
struct OrderStep {
    Place place;
    PointKind from = PointKind::other; // other: its start
    PointKind to = PointKind::ended;   // ended: it made no point again
    // It read, or wrote with no stop of its own, on the way: such a step
    // may have touched anything, and depends on every other.
    bool unseen = false;
    // Its process catches SIGCHLD (in this step or another): the end of a
    // child of its can make it do otherwise.
    bool catches_child_ends = false;
    // From a write: the bytes it wrote, where the run kept them. Two writes
    // of the same bytes leave the same output in either order.
    std::optional<std::string> wrote;
};

// The steps of a run, one for each choice of its order, in the order they
// were run; empty where the run's record and its choices do not agree.
std::vector<OrderStep> steps_of(const Run& run, const std::vector<ForcedChoice>& choices);

// Whether two steps of two processes can affect each other. Where
// `adoptions` is false, who adopts a process is not asked for (no
// expectation reads it, and the outcome names an adopter only where a
// getppid printed it), so the order of two ends is free.
bool dependent(const OrderStep& a, const OrderStep& b, bool adoptions = true);

// Which step happens before which: steps of one process in their order,
// and of two processes where they are dependent, closed under "before".
class HappensBefore {
public:
    HappensBefore(const std::vector<OrderStep>& steps, bool adoptions);
    // Whether step `before` happens before step `after`.
    bool before(std::size_t before, std::size_t after) const;
    // Whether `first` and `second` (first < second) are a race: two
    // dependent steps of two processes that no step between orders.
    bool race(std::size_t first, std::size_t second) const;

private:
    const std::vector<OrderStep>& steps_;
    bool adoptions_ = true;
    std::size_t words_ = 0;
    std::vector<std::uint64_t> bits_; // row `after`: the steps before it
    bool direct(std::size_t first, std::size_t second) const;
};

} // namespace fanout_trace
