// SPDX-License-Identifier: MIT
// The processes that an order holds, in the order they were held: the one
// held longest first. A policy asks for the first, the last or the one at
// a place; the scheduler adds and takes out processes anywhere. Each is
// done in logarithmic time, so that a run of thousands of processes held
// at once costs no more at each point than a run of a few.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

namespace fanout_trace {

class HeldQueue {
public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool contains(pid_t process) const { return slot_of_.contains(process); }

    // The one held longest, the one held last, and the one at `place`
    // (from 0, the one held longest); the queue must not be empty, and
    // `place` must be below its size.
    pid_t front() const { return at(0); }
    pid_t back() const { return at(count_ - 1); }
    pid_t at(std::size_t place) const;

    // Adds a process after every other; one held already stays where it is.
    void push_back(pid_t process);
    // Takes a process out, wherever it is; none held is left as it is.
    void remove(pid_t process);

    // Each process, the one held longest first.
    std::vector<pid_t> in_order() const;

private:
    void add_to_count(std::size_t slot, int change);
    void compact();

    // A slot per process ever added since the last compaction, in the
    // order they were added; -1 where it has been taken out.
    std::vector<pid_t> slots_;
    // A Fenwick tree over the slots: how many of them are taken, by
    // prefix, so that the one at a place is found by a descent.
    std::vector<int> taken_;
    std::unordered_map<pid_t, std::size_t> slot_of_;
    std::size_t count_ = 0;
};

} // namespace fanout_trace
