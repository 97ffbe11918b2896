// SPDX-License-Identifier: MIT
// The queue of the processes that an order holds: whatever is added and
// taken out, in whatever order and however many, it gives the one held
// longest, the one held last and the one at each place as a list kept in
// the order of holding would, across the compactions of its slots.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "held_queue.hpp"

namespace fanout_test {
namespace {

void expect_same(const fanout_trace::HeldQueue& queue, const std::vector<pid_t>& model)
{
    ASSERT_EQ(queue.size(), model.size());
    EXPECT_EQ(queue.in_order(), model);
    if (model.empty()) {
        EXPECT_TRUE(queue.empty());
        return;
    }
    EXPECT_EQ(queue.front(), model.front());
    EXPECT_EQ(queue.back(), model.back());
    for (std::size_t place = 0; place < model.size(); ++place) {
        EXPECT_EQ(queue.at(place), model[place]) << "place " << place;
    }
}

TEST(TheProcessesHeld, KeepTheOrderOfHoldingThroughAddsAndRemovalsAnywhere)
{
    fanout_trace::HeldQueue queue;
    std::vector<pid_t> model;
    expect_same(queue, model);
    // Each operation from a fixed sequence: a hold of a process not held, a
    // hold of one held already (which stays where it is), a removal
    // anywhere, and a removal of one not held.
    std::mt19937 draws{7}; // NOLINT(cert-msc32-c,cert-msc51-cpp): the same sequence of operations every run
    for (int step = 0; step < 5000; ++step) {
        const auto pid = static_cast<pid_t>(1 + draws() % 400);
        const bool held = std::find(model.begin(), model.end(), pid) != model.end();
        EXPECT_EQ(queue.contains(pid), held);
        if (draws() % 3 != 0) {
            queue.push_back(pid);
            if (!held) {
                model.push_back(pid);
            }
        } else {
            queue.remove(pid);
            std::erase(model, pid);
        }
        if (step % 97 == 0) {
            expect_same(queue, model);
        }
    }
    expect_same(queue, model);
    while (!model.empty()) {
        queue.remove(model.front());
        model.erase(model.begin());
    }
    expect_same(queue, model);
}

TEST(TheProcessesHeld, ComeBackInTheOrderOfHoldingAfterThousandsHeldAtOnce)
{
    fanout_trace::HeldQueue queue;
    std::vector<pid_t> model;
    for (pid_t pid = 1; pid <= 10000; ++pid) {
        queue.push_back(pid);
        model.push_back(pid);
    }
    // Every other one taken out, then as many new ones held.
    for (pid_t pid = 2; pid <= 10000; pid += 2) {
        queue.remove(pid);
    }
    std::erase_if(model, [](pid_t pid) { return pid % 2 == 0; });
    for (pid_t pid = 20000; pid < 25000; ++pid) {
        queue.push_back(pid);
        model.push_back(pid);
    }
    expect_same(queue, model);
}

} // namespace
} // namespace fanout_test
