// SPDX-License-Identifier: MIT
// The processes that an order holds, in the order they were held.
#include "held_queue.hpp"

#include <algorithm>
#include <bit>

namespace fanout_trace {

pid_t HeldQueue::at(std::size_t place) const
{
    // The Fenwick descent: the last prefix whose count is at most `place`,
    // one slot before the one sought.
    std::size_t position = 0;
    std::size_t left = place;
    for (std::size_t step = std::bit_floor(taken_.size()); step > 0; step /= 2) {
        const std::size_t next = position + step;
        if (next < taken_.size() && static_cast<std::size_t>(taken_[next]) <= left) {
            position = next;
            left -= static_cast<std::size_t>(taken_[next]);
        }
    }
    return slots_[position];
}

void HeldQueue::push_back(pid_t process)
{
    if (contains(process)) {
        return;
    }
    if (slots_.size() + 1 >= taken_.size()) {
        compact();
    }
    const std::size_t slot = slots_.size();
    slots_.push_back(process);
    slot_of_.emplace(process, slot);
    add_to_count(slot, 1);
    ++count_;
}

void HeldQueue::remove(pid_t process)
{
    const auto found = slot_of_.find(process);
    if (found == slot_of_.end()) {
        return;
    }
    slots_[found->second] = -1;
    add_to_count(found->second, -1);
    slot_of_.erase(found);
    --count_;
}

std::vector<pid_t> HeldQueue::in_order() const
{
    std::vector<pid_t> held;
    held.reserve(count_);
    std::copy_if(slots_.begin(), slots_.end(), std::back_inserter(held), [](pid_t process) { return process != -1; });
    return held;
}

// The tree is indexed from 1: slot s is at s + 1.
void HeldQueue::add_to_count(std::size_t slot, int change)
{
    for (std::size_t index = slot + 1; index < taken_.size(); index += index & (~index + 1)) {
        taken_[index] += change;
    }
}

// Drops the slots of processes taken out, and leaves room for as many new
// ones as there are held: each process is moved a bounded number of times
// for each one added.
void HeldQueue::compact()
{
    std::vector<pid_t> held = in_order();
    slots_ = std::move(held);
    taken_.assign(std::bit_ceil(std::max<std::size_t>(2 * slots_.size() + 2, 64)) + 1, 0);
    slot_of_.clear();
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
        slot_of_.emplace(slots_[slot], slot);
        add_to_count(slot, 1);
    }
}

} // namespace fanout_trace
