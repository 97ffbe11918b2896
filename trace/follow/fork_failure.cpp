// SPDX-License-Identifier: MIT
// Which fork calls --fail makes fail, and the errors that --errno gives them.
#include "fork_failure.hpp"

#include <cerrno>
#include <charconv>

namespace fanout_trace {

// Turns the text of --fail into a FailChoice, and a FailChoice into the predicate that is asked
// about each fork call. Parsing stops at the first bad item, and `why` is written only on failure.
std::optional<FailChoice> parse_fail_choice(std::string_view text, std::string& why)
{
    FailChoice choice;
    if (text == "all") {
        return choice;
    }
    if (text == "first") {
        choice.which = FailChoice::Which::first;
        return choice;
    }
    constexpr std::string_view prefix = "pass=";
    if (!text.starts_with(prefix)) {
        why = std::string{"'"}.append(text).append("' is not all, first or pass=N[,N]...");
        return std::nullopt;
    }
    choice.which = FailChoice::Which::passes;
    std::string_view list = text.substr(prefix.size());
    for (;;) {
        const auto comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        int pass = -1;
        const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), pass);
        const bool whole = !item.empty() && end == item.data() + item.size();
        // A number too large for int still has all its digits consumed, so it passes here and gets
        // the range message below; "1x" stops at the x and is refused here.
        if (!whole || (error != std::errc{} && error != std::errc::result_out_of_range)) {
            why = std::string{"'"}.append(item).append("' is not a pass number");
            return std::nullopt;
        }
        if (error == std::errc::result_out_of_range || pass < 0 || pass > highest_pass) {
            why = "pass " + std::string{item} + " is out of range: --fail takes passes 0 to " +
                  std::to_string(highest_pass) + " (fanout's are 0 to 3; a chain of N processes has passes 0 to N-2)";
            return std::nullopt;
        }
        // A pass given twice is kept once.
        choice.passes.insert(pass);
        if (comma == std::string_view::npos) {
            return choice;
        }
        // After a trailing comma, as in "1,", the list is empty, so the next round refuses the
        // empty item.
        list.remove_prefix(comma + 1);
    }
}

FailRule fail_rule(const FailChoice& choice)
{
    switch (choice.which) {
    case FailChoice::Which::all:
        return [](const Process&, int) { return true; };
    case FailChoice::Which::first:
        // The call's own pass is ignored: every fork by a caller whose pass is negative fails.
        return [](const Process& caller, int) { return caller.pass < 0; };
    case FailChoice::Which::passes:
        // The set is copied into the rule, which may outlive `choice`.
        return [passes = choice.passes](const Process&, int pass) { return passes.contains(pass); };
    }
    return {};
}

std::span<const Choice<int>> fork_errors()
{
    // Static, so that the returned span stays valid after the call.
    static constexpr Choice<int> errors[] = {
        {"EAGAIN", EAGAIN, ""},
        {"ENOMEM", ENOMEM, ""},
        {"ENOSYS", ENOSYS, ""},
    };
    return errors;
}

} // namespace fanout_trace
