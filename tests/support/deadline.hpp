// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <ctime>

#include "time_left.hpp"

namespace fanout_test {

// A point in time after which a wait gives up, so that a program that hangs
// fails its test instead of stalling the suite.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    static Deadline in(Clock::duration span) { return Deadline{Clock::now() + span}; }

    bool passed() const { return Clock::now() >= at_; }

    // What is left, never negative, for sigtimedwait.
    timespec remaining() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(at_ - Clock::now());
        const auto ns = left.count() > 0 ? left.count() : 0;
        return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }

    // What is left in whole milliseconds, rounded up, for poll.
    int remaining_ms() const { return fanout_trace::milliseconds_until(at_); }

private:
    explicit Deadline(Clock::time_point at) : at_(at) {}
    Clock::time_point at_;
};

// How many times longer than on a machine of its own everything takes on the
// machine that the tests run on, as the build was configured: 1, or more
// for an emulated machine (the arm64 stage's), where a bound that only a
// hang reaches must be as many times longer.
inline constexpr int time_scale = FANOUT_TEST_TIME_SCALE;

// Generous for a program that ends in milliseconds: a bound that only a hang
// reaches, also on a loaded machine and under a sanitizer.
inline constexpr std::chrono::seconds run_bound{30 * time_scale};

} // namespace fanout_test
