// SPDX-License-Identifier: MIT
// The order of one run of an exploration: the choices of a given prefix
// first, each naming the process that goes on by its place in the tree,
// then the process that runs, else the one held longest; and what was
// chosen among, at every point, for the explorer to choose differently in
// a later run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "schedule_record.hpp"
#include "scheduler.hpp"

namespace fanout_trace {

// One choice of an order: the processes that could go on, each by its
// place, and which of them did.
struct ForcedChoice {
    std::vector<Place> could; // the one that ran first, where one did, then those held
    std::size_t chosen = 0;   // in `could`
    // What the kernel counted of the step that went on here, by the time
    // its process stopped again: the calls that read, and those that
    // wrote, a stop of the order or not. A step that read, or wrote more
    // than its one write, did what the order does not see.
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    // Its process had a handler of SIGCHLD by then: the end of a child of
    // its runs code of its own in it.
    bool catches_child_ends = false;
};

// Past the given prefix, which of the processes that could go on should,
// by their keys (the one that runs first, where one does): an index among
// them, or none for the first.
using OrderGuide = std::function<std::optional<std::size_t>(const std::vector<pid_t>& keys, const Run& run)>;

class ForcedOrder final : public OrderPolicy {
public:
    explicit ForcedOrder(std::vector<Place> prefix, OrderGuide guide = {})
        : prefix_(std::move(prefix)), guide_(std::move(guide))
    {
    }

    std::string name() const override { return "explore"; }
    pid_t pick(const Candidates& candidates, const Run& run) override;

    const std::vector<ForcedChoice>& choices() const { return choices_; }
    // Where the run could not take the prefix's choice, or found another
    // set of processes to choose among than the run it came from: why.
    const std::optional<std::string>& divergence() const { return divergence_; }
    // Why the program does not fit an exploration, where a look at the
    // kernel said so: threads, or memory shared with other processes.
    const std::optional<std::string>& misfit() const { return misfit_; }

private:
    struct Counters {
        std::uint64_t reads = 0;
        std::uint64_t writes = 0;
    };
    static std::optional<Counters> counters_of(pid_t process);
    static std::optional<std::string> shared_memory_of(pid_t process);
    void look_back(const Run& run);

    std::vector<Place> prefix_;
    OrderGuide guide_;
    std::vector<ForcedChoice> choices_;
    std::optional<std::string> divergence_;
    std::optional<std::string> misfit_;
    pid_t last_ = -1;        // the process that went on at the last choice
    Counters last_counters_; // its counters as it went on
};

} // namespace fanout_trace
