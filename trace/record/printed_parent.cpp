// SPDX-License-Identifier: MIT
#include "printed_parent.hpp"

#include <algorithm>

namespace fanout_trace {

namespace {

constexpr std::string_view label = "parent_pid: ";
// A pid has at most 10 digits; more is no pid.
constexpr std::size_t most_digits = 10;

} // namespace

void PrintedParent::take(std::string_view piece)
{
    if (piece.empty()) {
        return;
    }
    // The label cannot overlap itself, so one found here ends in the new
    // piece: it is a later one than any found before.
    std::string joined = tail_;
    joined.append(piece);
    const auto at = joined.rfind(label);
    if (at != std::string::npos) {
        labelled_ = true;
        after_label_ = joined.substr(at + label.size(), most_digits);
    } else if (labelled_ && after_label_.size() < most_digits) {
        after_label_.append(piece.substr(0, most_digits - after_label_.size()));
    }
    const std::size_t keep = std::min(joined.size(), label.size() - 1);
    tail_ = joined.substr(joined.size() - keep);
}

void PrintedParent::skip()
{
    tail_.clear();
    labelled_ = false;
    after_label_.clear();
}

std::optional<pid_t> PrintedParent::value() const
{
    if (!labelled_) {
        return std::nullopt;
    }
    long long number = 0;
    std::size_t digits = 0;
    while (digits < after_label_.size() && after_label_[digits] >= '0' && after_label_[digits] <= '9') {
        number = number * 10 + (after_label_[digits] - '0');
        ++digits;
    }
    if (digits == 0 || number > 2147483647) {
        return std::nullopt;
    }
    return static_cast<pid_t>(number);
}

} // namespace fanout_trace
