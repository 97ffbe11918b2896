// SPDX-License-Identifier: MIT
// Reads a span of time as timeout(1) takes one.
#include "duration.hpp"

#include <cmath>

namespace fanout_trace {

std::optional<std::chrono::steady_clock::duration> parse_duration(std::string_view text)
{
    using Clock = std::chrono::steady_clock;
    double seconds_per_unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 's':
            text.remove_suffix(1);
            break;
        case 'm':
            seconds_per_unit = 60;
            text.remove_suffix(1);
            break;
        case 'h':
            seconds_per_unit = 60 * 60;
            text.remove_suffix(1);
            break;
        case 'd':
            seconds_per_unit = 24 * 60 * 60;
            text.remove_suffix(1);
            break;
        default:
            break;
        }
    }
    // Digits, with at most one point among or after them: "10", "2.5",
    // ".5", "3.". No sign, no exponent, nothing else.
    double value = 0;
    double scale = 1;
    bool point = false;
    bool digits = false;
    for (const char c : text) {
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            digits = true;
            if (point) {
                scale /= 10;
                value += (c - '0') * scale;
            } else {
                value = value * 10 + (c - '0');
            }
        } else {
            return std::nullopt;
        }
    }
    if (!digits) {
        return std::nullopt;
    }
    // A deadline is now plus the span, so the span must leave the clock
    // room; a hundred years is no limit in practice.
    constexpr auto longest = std::chrono::duration_cast<Clock::duration>(std::chrono::years{100});
    const std::chrono::duration<double> span{value * seconds_per_unit};
    if (!std::isfinite(span.count()) || span >= longest) {
        return longest;
    }
    // Up, so that no span above zero becomes none.
    return std::chrono::ceil<Clock::duration>(span);
}

} // namespace fanout_trace
