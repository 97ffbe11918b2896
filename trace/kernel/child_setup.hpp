// SPDX-License-Identifier: MIT
// What the launched child does between fork and exec: only system calls.
#pragma once

#include <string>
#include <vector>

namespace fanout_trace {

// This process's environment with each "NAME=value" of `overrides` put in
// place of the variable of that name.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

// The null-terminated array of pointers that execve takes, into `strings`.
std::vector<char*> pointers_to(std::vector<std::string>& strings);

// In a child about to exec: puts `wanted` on fd 0, 1 and 2 (-1 closes that
// one), first copying each above 2, close-on-exec, so that one that sits on
// a low number is not overwritten. Makes only system calls, as is safe
// after fork. Returns 0, or the errno that stopped it.
int install_streams(const int (&wanted)[3]);

} // namespace fanout_trace
