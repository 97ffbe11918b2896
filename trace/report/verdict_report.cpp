// SPDX-License-Identifier: MIT
// The verdict on a run as text: each expectation met or not, and for a shape
// that is not met the expected and the actual tree side by side.
#include "verdict_report.hpp"

#include <algorithm>

#include "describe.hpp"

namespace fanout_trace {

namespace {

std::vector<std::string> drawn(const std::vector<DrawnNode>& nodes, bool unicode)
{
    std::vector<std::string> lines{nodes.front().text};
    const auto below = drawn_below(nodes, 0, unicode);
    lines.insert(lines.end(), below.begin(), below.end());
    return lines;
}

// Past this many processes in either tree, the two are not drawn: the
// sentence names the difference, and the report draws the run's tree.
constexpr std::size_t most_drawn = 1024;

void write_side_by_side(std::string& text, const Verdict& verdict, bool unicode)
{
    const ShapeDifference& difference = *verdict.difference;
    if (difference.expected.size() > most_drawn || difference.actual.size() > most_drawn) {
        text += "           (the trees have more than " + std::to_string(most_drawn) +
                " processes, and are not drawn side by side)\n";
        return;
    }
    std::vector<std::string> left = drawn(difference.expected, unicode);
    std::vector<std::string> right = drawn(difference.actual, unicode);
    left.insert(left.begin(), "expected, " + c_escaped(verdict.asked));
    right.insert(right.begin(), "the run");
    std::size_t width = 0;
    for (const std::string& line : left) {
        width = std::max(width, columns_of(line));
    }
    constexpr std::size_t gap = 4;
    for (std::size_t row = 0; row < std::max(left.size(), right.size()); ++row) {
        std::string line = "           ";
        if (row < left.size()) {
            line += left[row];
        }
        if (row < right.size()) {
            line += std::string(width + gap - (row < left.size() ? columns_of(left[row]) : 0), ' ') + right[row];
        }
        text += line + '\n';
    }
}

} // namespace

std::string verdict_text(const std::vector<Verdict>& verdicts, bool unicode)
{
    const auto met = static_cast<std::size_t>(
        std::count_if(verdicts.begin(), verdicts.end(), [](const Verdict& verdict) { return verdict.met; }));
    std::string text =
        "verdict: " + std::to_string(met) + " of " + counted(verdicts.size(), "expectation", "expectations") + " met\n";
    for (const Verdict& verdict : verdicts) {
        text += std::string{verdict.met ? "  met      " : "  not met  "} + c_escaped(verdict.asked) + ": " +
                verdict.detail + "\n";
        if (verdict.difference) {
            write_side_by_side(text, verdict, unicode);
        }
    }
    return text;
}

} // namespace fanout_trace
