// SPDX-License-Identifier: MIT
// What is left of a bounded wait, in the units that poll(2) and ppoll(2)
// take.
#pragma once

#include <chrono>
#include <ctime>
#include <limits>
#include <optional>

namespace fanout_trace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds until `at`, rounded up, never negative, and at most
// what an int holds (some 24 days): a wait that ends sooner than `at` must
// look at the clock again.
inline int milliseconds_until(Clock::time_point at)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    return left <= 0                                 ? 0
           : left >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                     : static_cast<int>(left);
}

// The same, or -1 (wait for ever) where there is no deadline.
inline int milliseconds_until(const std::optional<Clock::time_point>& at)
{
    return at ? milliseconds_until(*at) : -1;
}

// The time until `at`, never negative, as ppoll takes it: for waits of
// less than a millisecond.
inline timespec timespec_until(Clock::time_point at)
{
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(at - Clock::now()).count();
    const auto ns = left > 0 ? left : 0;
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

} // namespace fanout_trace
