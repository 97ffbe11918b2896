// SPDX-License-Identifier: MIT
// What the terminal shows when --pause=zombies has held a run: the parents
// held at their exit, the children that ended under them and are zombies,
// and ps commands, ready to paste, that show both.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "run.hpp"

namespace fanout_trace {

// The prompt, for a run paused with `waiting` asleep in a wait for a
// child and every other live process held at its exit.
std::string zombie_prompt(const Run& run, const std::vector<pid_t>& waiting);

} // namespace fanout_trace
