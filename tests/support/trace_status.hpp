// SPDX-License-Identifier: MIT
#pragma once

namespace fanout_test {

// fanout-trace's own failure, a bad command line among them, as env and
// timeout give theirs: a status apart from any that the program can give.
inline constexpr int tracer_failure_status = 125;

} // namespace fanout_test
