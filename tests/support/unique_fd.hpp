// SPDX-License-Identifier: MIT
#pragma once

#include "fd.hpp"

namespace fanout_test {

// The tracer's own, shared so that the tests hold their descriptors the way
// it does.
using fanout_trace::Pipe;
using fanout_trace::UniqueFd;

// A pipe whose ends are closed on exec, so that a started program holds only
// the ends it is given on purpose.
Pipe make_pipe();

} // namespace fanout_test
