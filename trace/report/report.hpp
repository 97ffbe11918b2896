// SPDX-License-Identifier: MIT
// The reports of a run: the tree, the graph, the JSON and the web page.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "expectation.hpp"
#include "run.hpp"

namespace fanout_trace {

enum class Format { tree, dot, json, html };

// The tree of processes, one a line, with the failed forks as leaves and a
// summary line at the end; `unicode` draws it with box-drawing characters,
// and `with_timeline` adds every event in time order before the summary.
void write_tree(std::ostream& out, const Run& run, bool unicode, bool with_timeline);

// A Graphviz graph of the same tree.
void write_dot(std::ostream& out, const Run& run);

// The run as one JSON object; `with_timeline` adds the events in time order,
// and the verdicts, where there are any, are its "expectations".
void write_json(std::ostream& out, const Run& run, bool with_timeline, const std::vector<Verdict>& verdicts = {});

// One self-contained HTML page: the tree, a swimlane per process and the
// output, drawn as the run ended, and a script that replays it event by
// event.
void write_html(std::ostream& out, const Run& run);

} // namespace fanout_trace
