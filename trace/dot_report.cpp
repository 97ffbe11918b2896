// SPDX-License-Identifier: MIT
// The run as a Graphviz graph.
#include <algorithm>
#include <set>

#include "describe.hpp"
#include "report.hpp"

namespace fanout_trace {

namespace {

// A DOT string: what c_escaped gives is also safe between DOT's quotes,
// where a backslash escape that DOT does not know stays as it is.
std::string quoted(std::string_view text)
{
    std::string text_in_quotes = "\"";
    text_in_quotes += c_escaped(text);
    return text_in_quotes + "\"";
}

std::string node(pid_t pid)
{
    return "\"p" + std::to_string(pid) + "\"";
}

} // namespace

void write_dot(std::ostream& out, const Run& run)
{
    out << "// The true tree of a traced run: solid edges from the process whose fork made each\n"
           "// one, dashed ones to the process that a finish line named instead.\n"
        << "digraph " << quoted(base_name(run.program)) << " {\n"
        << "  node [shape=box, fontname=\"monospace\"];\n"
        << "  edge [fontname=\"monospace\", fontsize=10];\n"
        << "  " << node(run.tracer) << " [label=\"fanout-trace\\n"
        << run.tracer << "\", shape=ellipse];\n";
    std::set<pid_t> outside; // adopters that are not processes of the run
    for (const Process* process : in_order_made(run)) {
        const auto parent = run.processes.find(process->parent);
        std::string label = std::to_string(process->pid);
        if (parent == run.processes.end() || process->ran_exec) {
            label += "\\n" + c_escaped(base_name(process->program));
        }
        if (process->born_child_of) {
            label += "\\nchild of " + std::to_string(*process->born_child_of);
        }
        label += "\\n" + end_text(*process);
        out << "  " << node(process->pid) << " [label=\"" << label << "\"];\n";
        out << "  " << node(process->parent) << " -> " << node(process->pid);
        if (process->pass >= 0) {
            out << " [label=\"pass " << process->pass << "\"]";
        }
        out << ";\n";
        // A finish line that names another parent than the true one: the
        // edge runs to the process that adopted it, where one did.
        const auto printed = printed_parent_pid(*process);
        if (printed && *printed != process->born_child_of.value_or(process->parent)) {
            const pid_t named = process->adopted_by.value_or(*printed);
            if (!run.processes.contains(named) && named != run.tracer) {
                outside.insert(named);
            }
            out << "  " << node(process->pid) << " -> " << node(named)
                << " [style=dashed, constraint=false, color=gray40, fontcolor=gray40, label=\"printed parent\"];\n";
        }
        for (const FailedFork& failed : process->failed_forks) {
            const std::string leaf = "\"f" + std::to_string(process->pid) + "_" + std::to_string(failed.pass) + "\"";
            out << "  " << leaf << " [label=\"not made\\npass " << failed.pass << ", " << errno_name(failed.error)
                << "\", style=dashed];\n"
                << "  " << node(process->pid) << " -> " << leaf << " [style=dashed];\n";
        }
    }
    for (const pid_t named : outside) {
        const bool adopter = std::any_of(run.processes.begin(), run.processes.end(),
                                         [named](const auto& entry) { return entry.second.adopted_by == named; });
        out << "  " << node(named) << " [label=\"" << named << (adopter ? "\\nadopter" : "") << "\", shape=ellipse];\n";
    }
    out << "}\n";
}

} // namespace fanout_trace
