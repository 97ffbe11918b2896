// SPDX-License-Identifier: MIT
// The named choices of an option of the command line. One table for each
// such option gives every choice its name, its value and what --help says of
// it; the parser, the --help text and the refusal of a bad value all read
// that table, so that a new choice is one new row.
#pragma once

#include <algorithm>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace fanout_trace {

template <typename Value>
struct Choice {
    std::string_view name;
    Value value;
    std::string_view help; // what --help says of it; may be empty
};

// The type of the values of a table of choices.
template <typename Table>
using ChoiceValue = std::remove_cvref_t<decltype(std::begin(std::declval<const Table&>())->value)>;

// The value of the choice called `name`, or nothing.
template <typename Table>
std::optional<ChoiceValue<Table>> chosen(const Table& choices, std::string_view name)
{
    const auto found = std::find_if(std::begin(choices), std::end(choices),
                                    [name](const auto& choice) { return choice.name == name; });
    return found == std::end(choices) ? std::nullopt : std::optional<ChoiceValue<Table>>{found->value};
}

// The choices in a phrase, "tree, dot or json". Where `described`, each is
// followed by its help in parentheses, and the one whose value is `fallback`
// by "the default".
template <typename Table>
std::string listed(const Table& choices, bool described = false,
                   std::optional<ChoiceValue<Table>> fallback = std::nullopt)
{
    std::string text;
    const auto count = std::size(choices);
    std::size_t at = 0;
    for (const auto& choice : choices) {
        if (at > 0) {
            text += at + 1 == count ? " or " : ", ";
        }
        ++at;
        text += choice.name;
        std::string notes;
        if (described && fallback == choice.value) {
            notes = "the default";
        }
        if (described && !choice.help.empty()) {
            notes += (notes.empty() ? "" : ", ") + std::string{choice.help};
        }
        if (!notes.empty()) {
            text += " (" + notes + ")";
        }
    }
    return text;
}

// Why `given` is not one of the choices of `option` ("--format"), which are
// each `what` ("a format"), with the choices there are.
template <typename Table>
std::string refusal(std::string_view option, std::string_view what, const Table& choices, std::string_view given)
{
    std::string text = std::string{option} + ": '" + std::string{given} + "' is not " + std::string{what} + "; ";
    if (std::size(choices) == 1) {
        return text + "the one choice is " + std::string{option} + "=" + std::string{std::begin(choices)->name};
    }
    return text + "choose " + listed(choices);
}

} // namespace fanout_trace
