// SPDX-License-Identifier: MIT
// The verdict on a run as text: each expectation met or not, and for a shape
// that is not met the expected and the actual tree side by side.
#pragma once

#include <string>
#include <vector>

#include "expectation.hpp"

namespace fanout_trace {

// The verdicts for the end of the tree report, or for standard error: a
// line for each, and below a shape not met both trees side by side, drawn
// as the tree report draws its own (box-drawing characters where
// `unicode`).
std::string verdict_text(const std::vector<Verdict>& verdicts, bool unicode);

} // namespace fanout_trace
