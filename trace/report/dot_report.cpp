// SPDX-License-Identifier: MIT
// The run as a Graphviz graph.
#include <algorithm>
#include <set>

#include "describe.hpp"
#include "process_keys.hpp"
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

// A process's node is named by its key; another's (the tracer's, an
// adopter's from outside) by its pid.
std::string node(pid_t key)
{
    return "\"p" + std::to_string(key) + "\"";
}

// Where the tracer chose the order, a comment and a label that name it.
std::string order_comment(const Run& run)
{
    return run.order ? "// Run one process at a time, in the order " + order_text(*run.order) + ".\n" : "";
}

// What the tracer says of the run beside its graph (an order relaxed, a
// replay that left its record), one comment each, as the tree report's
// note lines: a graph has no place for them that every viewer shows.
std::string note_comments(const Run& run)
{
    std::string text;
    for (const std::string& note : run.notes) {
        text += "// note: " + c_escaped(note) + "\n";
    }
    return text;
}

std::string order_label(const Run& run)
{
    return run.order ? "  label=" + quoted("order: " + order_text(*run.order)) + ";\n  labelloc=t;\n" : "";
}

// The call that made a process and its place, on a line of its own in a
// label: "fork() at andor.c:5:17", "fork() in main+0x39"; "place not known"
// where the stack could not be followed.
std::string site_label(const std::optional<CallSite>& site)
{
    if (!site) {
        return "";
    }
    if (!site->unsure.empty()) {
        return "\\n" + c_escaped(site->call) + "(), place not known";
    }
    // A function and an offset is a place in the function; a line or an
    // address, one of the file.
    const bool in_function = site->file.empty() && !site->function.empty();
    return "\\n" + c_escaped(site->call) + (in_function ? "() in " : "() at ") + c_escaped(place_text(*site));
}

// What a process's box says: its pid, the program where it is not its
// parent's, the parent it was born a child of, what the box would hide (an
// exec that failed, output that was the parent's, copied with its buffer),
// and its end. Each piece is c_escaped, as DOT takes it.
std::string node_label(const Run& run, const Process& process)
{
    std::string label = std::to_string(process.pid);
    if (!run.processes.contains(process.parent) || process.ran_exec) {
        label += "\\n" + c_escaped(base_name(process.program));
    }
    if (process.born_child_of) {
        label += "\\nchild of " + std::to_string(*process.born_child_of);
    }
    for (const std::string& more : {failed_execs_text(process), copied_text(run, process)}) {
        if (!more.empty()) {
            label += "\\n" + more;
        }
    }
    return label + "\\n" + end_text(process);
}

} // namespace

void write_dot(std::ostream& out, const Run& run)
{
    out << "// The true tree of a traced run: solid edges from the process whose fork made each\n"
           "// one, dashed ones to the process that a finish line named instead.\n"
        << order_comment(run) << note_comments(run) << "digraph " << quoted(base_name(run.program)) << " {\n"
        << "  ordering=out;\n"
        << order_label(run) << "  node [shape=box, fontname=\"monospace\"];\n"
        << "  edge [fontname=\"monospace\", fontsize=10];\n"
        << "  " << node(run.tracer) << " [label=\"fanout-trace\\n"
        << run.tracer << "\", shape=ellipse];\n";
    std::set<pid_t> outside; // adopters that are not processes of the run
    // Nodes are named by key, so that a pid that came back is two nodes,
    // each labelled with the pid.
    for (const auto& [key, process] : in_order_made(run)) {
        out << "  " << node(key) << " [label=\"" << node_label(run, *process) << "\"];\n";
        if (!run.processes.contains(process->parent)) {
            out << "  " << node(process->parent) << " -> " << node(key) << ";\n";
        }
        // A finish line that names another parent than the true one: the
        // edge runs to the process that adopted it, where one did.
        const auto printed = printed_parent_pid(*process);
        if (printed && *printed != process->born_child_of.value_or(pid_of(run, process->parent))) {
            const pid_t named = process->adopted_by.value_or(*printed);
            if (!run.processes.contains(named) && named != run.tracer) {
                outside.insert(named);
            }
            out << "  " << node(key) << " -> " << node(named)
                << " [style=dashed, constraint=false, color=gray40, fontcolor=gray40, label=\"printed parent\"];\n";
        }
    }
    // Each process's branches in the order of its calls, which ordering=out
    // keeps from left to right: a failed last call is the last branch.
    for (const auto& [key, process] : in_order_made(run)) {
        for (const Branch& branch : branches(run, *process)) {
            if (branch.child != nullptr) {
                out << "  " << node(key) << " -> " << node(branch.key) << " [label=\"pass " << branch.pass
                    << site_label(branch.child->made_at) << "\"];\n";
                continue;
            }
            const std::string leaf = "\"f" + std::to_string(key) + "_" + std::to_string(branch.pass) + "\"";
            out << "  " << leaf << " [label=\"not made\\npass " << branch.pass << ", "
                << errno_name(branch.failed_fork->error) << site_label(branch.failed_fork->made_at)
                << "\", style=dashed];\n"
                << "  " << node(key) << " -> " << leaf << " [style=dashed];\n";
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
