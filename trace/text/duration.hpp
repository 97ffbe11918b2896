// SPDX-License-Identifier: MIT
// Reads a span of time as timeout(1) takes one: a number, whole or with a
// fraction, and a unit of s, m, h or d (seconds where there is none).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace fanout_trace {

// The span that `text` names, or nothing where it names none: empty,
// negative, or with anything after the number but one unit. Spans longer
// than a hundred years are cut to a hundred years.
std::optional<std::chrono::steady_clock::duration> parse_duration(std::string_view text);

} // namespace fanout_trace
