// SPDX-License-Identifier: MIT
// The run as a tree drawn in text, with its timeline and its summary.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "describe.hpp"
#include "encodings.hpp"
#include "process_keys.hpp"
#include "report.hpp"
#include "timeline.hpp"
#include "tree_drawing.hpp"

namespace fanout_trace {

namespace {

// Who reaped it, and how long it was a zombie first. The first process's
// reaper is always fanout-trace, which the report need not say.
std::string reap_text(const Run& run, const Process& process, bool unicode)
{
    if (!process.reaped || process.reaped->by == run.tracer) {
        return "";
    }
    if (process.reaped->by < 0) {
        return ", reaped by its adopter";
    }
    if (process.reaped->at_once) {
        return ", reaped as it ended: " + std::to_string(pid_of(run, process.reaped->by)) +
               (process.reaped->no_child_wait ? " set SA_NOCLDWAIT" : " ignores SIGCHLD");
    }
    const Micros zombie_us = process.reaped->at_us - process.ended_us;
    return ", reaped by " + std::to_string(pid_of(run, process.reaped->by)) + " after " +
           std::to_string(zombie_us < 0 ? 0 : zombie_us) + (unicode ? " µs" : " us");
}

std::string describe(const Run& run, const Process& process, bool unicode)
{
    std::string text = std::to_string(process.pid);
    const auto parent = run.processes.find(process.parent);
    if (parent == run.processes.end()) {
        text += ' ';
        text += c_escaped(base_name(process.program));
    } else {
        text += " pass " + std::to_string(process.pass);
        if (process.made_at) {
            text += ", made by " + call_site_text(*process.made_at);
        }
        if (process.ran_exec) {
            text += ", ran " + c_escaped(base_name(process.program));
        }
        if (process.born_child_of) {
            text += ", a child of " + std::to_string(*process.born_child_of) + " from birth (CLONE_PARENT)";
        }
    }
    if (const std::string failed = failed_execs_text(process); !failed.empty()) {
        text += ", " + failed;
    }
    if (const std::string copied = copied_text(run, process); !copied.empty()) {
        text += ", " + copied;
    }
    const auto printed = printed_parent_pid(process);
    if (printed) {
        text += ", printed parent " + std::to_string(*printed);
        if (*printed == run.tracer) {
            text += " (fanout-trace)";
        }
    }
    const pid_t true_parent = process.born_child_of.value_or(pid_of(run, process.parent));
    if (process.adopted_by && (!printed || *printed != true_parent)) {
        text +=
            ", adopted by " + std::to_string(*process.adopted_by) + " when " + std::to_string(true_parent) + " ended";
    }
    return text + ", " + end_text(process) + reap_text(run, process, unicode);
}

std::string failed_fork_text(const Branch& branch)
{
    const FailedFork& failed = *branch.failed_fork;
    return "not made: pass " + std::to_string(branch.pass) + ", " + errno_name(failed.error) +
           (failed.made_at ? ", by " + call_site_text(*failed.made_at) : std::string{});
}

// The tree below the first process, as nodes to draw: each process with
// its branches, the children made and the forks that made none. Walked
// without recursion, as a chain of thousands of processes may be deep.
std::vector<DrawnNode> drawn_tree(const Run& run, const Process& top, bool unicode)
{
    std::vector<DrawnNode> nodes{DrawnNode{describe(run, top, unicode), {}}};
    std::vector<std::pair<std::size_t, const Process*>> to_visit{{0, &top}};
    while (!to_visit.empty()) {
        const auto [at, process] = to_visit.back();
        to_visit.pop_back();
        for (const Branch& branch : branches(run, *process)) {
            nodes[at].children.push_back(nodes.size());
            if (branch.child == nullptr) {
                nodes.push_back(DrawnNode{failed_fork_text(branch), {}});
            } else {
                nodes.push_back(DrawnNode{describe(run, *branch.child, unicode), {}});
                to_visit.emplace_back(nodes.size() - 1, branch.child);
            }
        }
    }
    return nodes;
}

// A write as the timeline says it: its bytes, those it lacks, those that
// a fork copied from the parent's buffer, and its failure.
std::string write_text(const Run& run, const Event& event)
{
    const Write& write = *event.write;
    std::string text =
        std::to_string(event.pid) + " wrote on fd " + std::to_string(write.fd) + ": \"" + c_escaped(write.bytes) + "\"";
    if (write.unread > 0) {
        text += " and " + counted(write.unread, "byte", "bytes") + " that could not be read";
    }
    if (const std::size_t not_kept = bytes_dropped(write) - write.unread; not_kept > 0) {
        text += " and " + counted(not_kept, "byte", "bytes") + " more, not kept";
    }
    if (write.copied > 0) {
        const std::string which = write.copied == static_cast<std::size_t>(write.result) ? "all of it"
                                  : write.copied == 1                                    ? "the first byte"
                                                      : "the first " + std::to_string(write.copied) + " bytes";
        text += " (" + which + " copied from " + copied_from(run, *event.process) + ")";
    }
    if (write.result < 0) {
        text += ", failed: " + errno_name(static_cast<int>(-write.result));
    }
    if (write.written_at) {
        text += ", by " + call_site_text(*write.written_at);
    }
    return text;
}

std::string event_text(const Run& run, const Event& event)
{
    std::string pid = std::to_string(event.pid);
    switch (event.kind) {
    case Event::Kind::fork: {
        std::string text = pid + " fork, pass " + std::to_string(event.pass) + ": made " + std::to_string(event.other) +
                           (event.site != nullptr ? " by " + call_site_text(*event.site) : std::string{});
        if (const auto& buffered = event.process->buffered_at_fork; buffered && !buffered->empty()) {
            text += ", with a copy of the " + counted(buffered->size(), "byte", "bytes") +
                    " unwritten in its stdout buffer";
        }
        return text;
    }
    case Event::Kind::failed_fork:
        return pid + " fork, pass " + std::to_string(event.pass) + ": not made, " + errno_name(event.error) +
               (event.site != nullptr ? ", by " + call_site_text(*event.site) : std::string{});
    case Event::Kind::exec:
        return pid + " exec " + c_escaped(event.exec->path) +
               (event.exec->error == 0 ? ": ran it" : ": not run, " + errno_name(event.exec->error));
    case Event::Kind::write:
        return write_text(run, event);
    case Event::Kind::exit:
        return pid + " ended: " + end_text(*event.process);
    case Event::Kind::adoption:
        return pid + " adopted by " + std::to_string(event.other);
    case Event::Kind::reap: {
        // What the reaper's wait received, which is how the process ended.
        Process received;
        received.ended = true;
        received.status = event.process->reaped->status;
        const std::string by = event.other < 0             ? "its adopter"
                               : event.other == run.tracer ? std::to_string(event.other) + " (fanout-trace)"
                                                           : std::to_string(event.other);
        return pid + " reaped by " + by + ": " + end_text(received);
    }
    }
    return pid;
}

// A source line as a terminal shows it, and where each of its columns
// (from 1, in bytes) begins on the screen: tabs stop every eight columns,
// a UTF-8 character takes one, a control character shows as '?', and so
// does each character beyond ASCII where the report is ASCII.
struct ShownLine {
    std::string text;
    std::vector<std::size_t> screen_column; // by byte
};

ShownLine shown_line(std::string_view line, bool unicode)
{
    ShownLine shown;
    std::size_t screen = 0;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t length = std::max<std::size_t>(utf8_sequence(line, at), 1);
        shown.screen_column.insert(shown.screen_column.end(), length, screen);
        const auto c = static_cast<unsigned char>(line[at]);
        if (c == '\t') {
            const std::size_t next = (screen / 8 + 1) * 8;
            shown.text.append(next - screen, ' ');
            screen = next;
        } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && (!unicode || utf8_sequence(line, at) == 0))) {
            shown.text += '?';
            ++screen;
        } else {
            shown.text.append(line.substr(at, length));
            ++screen;
        }
        at += length;
    }
    shown.screen_column.push_back(screen);
    return shown;
}

// Each source line that a call which made a process of the run stands on,
// once, with a mark under each such call: where the source could be read.
void write_marked_lines(std::ostream& out, const Run& run, bool unicode)
{
    std::map<std::pair<std::string, int>, std::set<int>> marks; // columns, by file and line
    for (const auto& [key, process] : run.processes) {
        const auto& site = process.made_at;
        if (site && site->unsure.empty() && !site->file.empty()) {
            // A line without columns is shown, with no mark under it.
            if (site->column > 0) {
                marks[{site->file, site->line}].insert(site->column);
            } else {
                marks.try_emplace({site->file, site->line});
            }
        }
    }
    std::string file;
    for (const auto& [place, columns] : marks) {
        if (place.first != file) {
            file = place.first;
            out << '\n' << c_escaped(base_name(file));
            if (const auto why = run.sources_not_shown.find(file); why != run.sources_not_shown.end()) {
                out << ": its lines are not shown: " << c_escaped(why->second) << '\n';
            } else {
                out << ", the calls that made processes marked:\n";
            }
        }
        const auto text = run.source_lines.find(place);
        if (text == run.source_lines.end()) {
            continue;
        }
        const ShownLine shown = shown_line(text->second, unicode);
        char number[16];
        std::snprintf(number, sizeof number, "%5d | ", place.second);
        out << number << shown.text << '\n';
        std::string under(std::string_view{number}.size() - 2, ' ');
        under += "| ";
        std::size_t screen = 0;
        for (const int column : columns) {
            const auto byte = static_cast<std::size_t>(column - 1);
            const std::size_t at = shown.screen_column[std::min(byte, shown.screen_column.size() - 1)];
            if (at >= screen) {
                under.append(at - screen, ' ');
                under += '^';
                screen = at + 1;
            }
        }
        out << under << '\n';
    }
}

} // namespace

void write_tree(std::ostream& out, const Run& run, bool unicode, bool with_timeline)
{
    if (run.order) {
        // Before the tree, which this order made.
        out << "order: " << order_text(*run.order) << ", one process at a time\n";
    }
    const auto first = run.processes.find(run.first);
    if (first != run.processes.end()) {
        const std::vector<DrawnNode> nodes = drawn_tree(run, first->second, unicode);
        out << nodes.front().text << '\n';
        for (const std::string& line : drawn_below(nodes, 0, unicode)) {
            out << line << '\n';
        }
    }
    write_marked_lines(out, run, unicode);
    if (with_timeline) {
        out << "\ntimeline, in " << (unicode ? "µs" : "us") << " from the start:\n";
        for (const Event& event : timeline(run)) {
            char at[32];
            std::snprintf(at, sizeof at, "%8lld  ", static_cast<long long>(event.at_us));
            out << at << event_text(run, event) << '\n';
        }
        out << '\n';
    }
    if (run.processes.empty()) {
        // The program never ran: the report is the reason, in one line.
        out << "no process was traced: " << c_escaped(run.problem) << '\n';
        return;
    }
    const Totals sum = totals(run);
    out << counted(sum.processes, "process", "processes") << ", " << counted(sum.forks_made, "fork", "forks")
        << " made, " << sum.forks_failed << " failed, " << counted(sum.lines, "line", "lines") << " written";
    if (sum.unread_bytes > 0) {
        // A process that made itself non-dumpable hides its memory from a
        // tracer without CAP_SYS_PTRACE.
        out << " (and " << counted(sum.unread_bytes, "byte", "bytes")
            << " that could not be read, which the line count leaves out)";
    }
    out << "; " << statuses_text(run);
    if (run.outcome != Outcome::ended) {
        out << "; not complete: " << c_escaped(run.problem);
    }
    out << '\n';
    for (const std::string& note : run.notes) {
        out << "note: " << c_escaped(note) << '\n';
    }
}

} // namespace fanout_trace
