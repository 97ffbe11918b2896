// SPDX-License-Identifier: MIT
// Which fork calls --fail makes fail, and the errors that --errno gives them.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "choice.hpp"
#include "run.hpp"

namespace fanout_trace {

// Whether the fork call that `caller` makes in `pass` is to fail.
using FailRule = std::function<bool(const Process& caller, int pass)>;

// The highest pass that --fail can name. A pass is a fork call's place in
// its line of descent, which a chain or a loop of forks takes as far as it
// goes: a million calls in one line is past any run that a learner reads,
// and a number past it is more likely a slip of the keyboard.
inline constexpr int highest_pass = 999'999;

// The fork calls to fail, as the command line names them: "all", "first"
// (the first process's own forks), or "pass=N[,N]...".
struct FailChoice {
    enum class Which { all, first, passes } which = Which::all;
    std::set<int> passes;
};

// Parses a --fail value; on a bad one, returns nothing and says why.
std::optional<FailChoice> parse_fail_choice(std::string_view text, std::string& why);

FailRule fail_rule(const FailChoice& choice);

// The errors that fork(2) can fail with, the choices of --errno.
std::span<const Choice<int>> fork_errors();

} // namespace fanout_trace
