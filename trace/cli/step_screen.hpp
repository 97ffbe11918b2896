// SPDX-License-Identifier: MIT
// What the terminal shows at each step of --step: the event, the tree of
// what has been shown so far with the process that acted marked, the
// commands that look at the held processes, and the answers it takes.
#pragma once

#include <cstddef>
#include <string>

#include "run.hpp"
#include "stepper.hpp"

namespace fanout_trace {

// The bytes of a write that a step shows; the rest are counted.
inline constexpr std::size_t step_write_bytes = 200;

// The event in one line, as "4044 forked in pass 1 and made 4046".
std::string step_event_text(const Run& run, const StepEvent& event);

// The whole text of the n-th step; `unicode` draws the tree with
// box-drawing characters.
std::string step_screen(const Run& run, const ShownRun& shown, const StepEvent& event, std::size_t n, bool unicode);

// What the terminal says to an answer that is none of the answers.
std::string step_unknown_answer(const std::string& answer);

} // namespace fanout_trace
