// SPDX-License-Identifier: MIT
#include <cstdio>

#include "describe.hpp"
#include "report.hpp"
#include "timeline.hpp"

namespace fanout_trace {

namespace {

struct Drawing {
    const char* branch;  // a child that has siblings after it
    const char* last;    // the last child
    const char* through; // the line of a branch that goes on below
    const char* space;
};

constexpr Drawing box_drawing{"├─ ", "└─ ", "│  ", "   "};
constexpr Drawing ascii_drawing{"|- ", "`- ", "|  ", "   "};

std::string describe(const Run& run, const Process& process)
{
    std::string text = std::to_string(process.pid);
    const auto parent = run.processes.find(process.parent);
    if (parent == run.processes.end()) {
        text += ' ';
        text += c_escaped(base_name(process.program));
    } else {
        text += " pass " + std::to_string(process.pass);
        if (process.program != parent->second.program) {
            text += ", ran " + c_escaped(base_name(process.program));
        }
    }
    const auto printed = printed_parent_pid(process);
    if (printed) {
        text += ", printed parent " + std::to_string(*printed);
        if (*printed == run.tracer) {
            text += " (fanout-trace)";
        }
    }
    if (process.adopted_by && (!printed || *printed != process.parent)) {
        text += ", adopted by " + std::to_string(*process.adopted_by) + " when " + std::to_string(process.parent) +
                " ended";
    }
    return text + ", " + end_text(process);
}

// NOLINTNEXTLINE(misc-no-recursion): as deep as the tree, a few levels
void write_branches(std::ostream& out, const Run& run, const Process& process, const std::string& prefix,
                    const Drawing& drawing)
{
    const auto all = branches(run, process);
    for (std::size_t at = 0; at < all.size(); ++at) {
        const bool last = at + 1 == all.size();
        out << prefix << (last ? drawing.last : drawing.branch);
        if (all[at].child != nullptr) {
            out << describe(run, *all[at].child) << '\n';
            write_branches(out, run, *all[at].child, prefix + (last ? drawing.space : drawing.through), drawing);
        } else {
            out << "not made: pass " << all[at].pass << ", " << errno_name(all[at].failed_fork->error) << '\n';
        }
    }
}

std::string event_text(const Event& event)
{
    std::string pid = std::to_string(event.pid);
    switch (event.kind) {
    case Event::Kind::fork:
        return pid + " fork, pass " + std::to_string(event.pass) + ": made " + std::to_string(event.other);
    case Event::Kind::failed_fork:
        return pid + " fork, pass " + std::to_string(event.pass) + ": not made, " + errno_name(event.error);
    case Event::Kind::write: {
        const Write& write = *event.write;
        std::string text = pid + " wrote on fd " + std::to_string(write.fd) + ": \"" + c_escaped(write.bytes) + "\"";
        if (write.result < 0) {
            text += ", failed: " + errno_name(static_cast<int>(-write.result));
        }
        return text;
    }
    case Event::Kind::exit:
        return pid + " ended: " + end_text(*event.process);
    case Event::Kind::adoption:
        return pid + " adopted by " + std::to_string(event.other);
    }
    return pid;
}

} // namespace

void write_tree(std::ostream& out, const Run& run, bool unicode, bool with_timeline)
{
    const auto first = run.processes.find(run.first);
    if (first != run.processes.end()) {
        out << describe(run, first->second) << '\n';
        write_branches(out, run, first->second, "", unicode ? box_drawing : ascii_drawing);
    }
    if (with_timeline) {
        out << "\ntimeline, in " << (unicode ? "µs" : "us") << " from the start:\n";
        for (const Event& event : timeline(run)) {
            char at[32];
            std::snprintf(at, sizeof at, "%8lld  ", static_cast<long long>(event.at_us));
            out << at << event_text(event) << '\n';
        }
        out << '\n';
    }
    const Totals sum = totals(run);
    out << sum.processes << (sum.processes == 1 ? " process, " : " processes, ") << sum.forks_made
        << (sum.forks_made == 1 ? " fork" : " forks") << " made, " << sum.forks_failed << " failed, " << sum.lines
        << (sum.lines == 1 ? " line" : " lines") << " written; " << statuses_text(run) << '\n';
}

} // namespace fanout_trace
