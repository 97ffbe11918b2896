// SPDX-License-Identifier: MIT
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "run.hpp"

namespace fanout_trace {

enum class Format { tree, dot, json };

// The tree of processes, one a line, with the failed forks as leaves and a
// summary line at the end; `unicode` draws it with box-drawing characters,
// and `with_timeline` adds every event in time order before the summary.
void write_tree(std::ostream& out, const Run& run, bool unicode, bool with_timeline);

// A Graphviz graph of the same tree.
void write_dot(std::ostream& out, const Run& run);

// The run as one JSON object; `with_timeline` adds the events in time order.
void write_json(std::ostream& out, const Run& run, bool with_timeline);

// Bytes as a C string literal's contents: printable ASCII as it is, the
// rest as escapes, so that what a program wrote cannot act on the terminal
// that shows the report.
std::string c_escaped(std::string_view bytes);

} // namespace fanout_trace
