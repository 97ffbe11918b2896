// SPDX-License-Identifier: MIT
#pragma once

namespace fanout_test {

// fanout-trace's statuses of its own, as env and timeout give theirs: a run
// that --time-limit ended, its own failure (a bad command line among them),
// a program that cannot be run, and one that is not there. Apart from these
// it exits as its program did.
inline constexpr int timed_out = 124;
inline constexpr int own_failure = 125;
inline constexpr int cannot_run = 126;
inline constexpr int not_found = 127;

} // namespace fanout_test
