// SPDX-License-Identifier: MIT
// The run as a tree drawn in text, with its timeline and its summary.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "describe.hpp"
#include "process_keys.hpp"
#include "report.hpp"
#include "timeline.hpp"

namespace fanout_trace {

namespace {

// Writes a run as text: the tree of its processes, the timeline if asked for, then a summary line
// and the run's notes. write_tree puts the first process at the margin and hands it to
// write_branches, which walks down from there with a stack of its own and takes each line's words
// from describe or failed_fork_text. The timeline's events come already sorted from timeline() and
// are put into words by event_text. The run is only read, and the glyphs chosen at the start serve
// the whole tree.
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
    // A process whose parent has no entry, as at the root of a tree, is named by its program. One
    // with a known parent is named by its pass, and by its program only if it ran an exec.
    if (parent == run.processes.end()) {
        text += ' ';
        text += c_escaped(base_name(process.program));
    } else {
        text += " pass " + std::to_string(process.pass);
        if (process.ran_exec) {
            text += ", ran " + c_escaped(base_name(process.program));
        }
        if (process.born_child_of) {
            text += ", a child of " + std::to_string(*process.born_child_of) + " from birth (CLONE_PARENT)";
        }
    }
    const auto printed = printed_parent_pid(process);
    if (printed) {
        text += ", printed parent " + std::to_string(*printed);
        if (*printed == run.tracer) {
            text += " (fanout-trace)";
        }
    }
    // The parent at birth is the one CLONE_PARENT gave, where there is one, else the process that
    // forked. With a true parent of 100 and an adopter of 1, the adoption is told if the process
    // printed 1 or nothing, and left out if it printed 100.
    const pid_t true_parent = process.born_child_of.value_or(pid_of(run, process.parent));
    if (process.adopted_by && (!printed || *printed != true_parent)) {
        text +=
            ", adopted by " + std::to_string(*process.adopted_by) + " when " + std::to_string(true_parent) + " ended";
    }
    return text + ", " + end_text(process);
}

// Past this depth a line is indented no further and says its depth
// instead, so that a long chain's report grows with its length alone.
constexpr std::size_t deepest_drawn = 24;

std::string failed_fork_text(const Branch& branch)
{
    // Reads failed_fork unchecked, so it may be called only for a branch that has one;
    // write_branches calls it where there is no child.
    return "not made: pass " + std::to_string(branch.pass) + ", " + errno_name(branch.failed_fork->error);
}

// The branches below `top`, depth first, without recursion: a chain of
// thousands of processes is as easy to draw as a tree of sixteen.
void write_branches(std::ostream& out, const Run& run, const Process& top, const Drawing& drawing)
{
    struct Level {
        std::vector<Branch> branches;
        std::size_t next = 0;
        std::size_t prefix_length = 0; // of the prefix before this level's glyphs
    };
    std::string prefix;
    std::vector<Level> levels;
    levels.push_back(Level{branches(run, top), 0, 0});
    while (!levels.empty()) {
        // This reference, and `branch` below, hold only until the push_back at the end of the
        // loop, which may move the levels; neither is used after it.
        Level& level = levels.back();
        if (level.next == level.branches.size()) {
            prefix.resize(level.prefix_length);
            levels.pop_back();
            continue;
        }
        const Branch& branch = level.branches[level.next++];
        // `next` has already moved past this branch, so of three branches the third sees 3 == 3
        // and gets the last glyph.
        const bool last = level.next == level.branches.size();
        // Branches drawn deeper have lengthened the shared prefix, so it is cut back to this
        // level's before each line.
        prefix.resize(level.prefix_length);
        out << prefix;
        if (levels.size() > deepest_drawn) {
            out << "[depth " << levels.size() << "] ";
        }
        out << (last ? drawing.last : drawing.branch);
        if (branch.child == nullptr) {
            out << failed_fork_text(branch) << '\n';
            continue;
        }
        out << describe(run, *branch.child) << '\n';
        auto below = branches(run, *branch.child);
        if (below.empty()) {
            continue;
        }
        // Lengths are in bytes, not columns: the box-drawing "│  " takes 5 bytes and the blank one
        // 3, so each level must store its own. From depth 24 on nothing is added, so a line at
        // depth 25 has the same 23 pieces of prefix as one at depth 24, plus its "[depth 25]".
        std::size_t length = prefix.size();
        if (levels.size() < deepest_drawn) {
            prefix += last ? drawing.space : drawing.through;
            length = prefix.size();
        }
        levels.push_back(Level{std::move(below), 0, length});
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
        if (write.unread > 0) {
            text += " and " + std::to_string(write.unread) + " bytes that could not be read";
        }
        // The dropped bytes count the unread ones too, so these are taken off to avoid telling
        // them twice: 100 dropped with 40 unread gives 40 that could not be read and 60 not kept.
        // The difference is unsigned and would wrap if unread were the larger.
        if (const std::size_t not_kept = bytes_dropped(write) - write.unread; not_kept > 0) {
            text += " and " + std::to_string(not_kept) + " bytes more, not kept";
        }
        // A failed write's result is the negated error number, so -32 is named as error 32, EPIPE.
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
    // Without an entry for the first process there is no tree to draw, but what follows is still
    // written.
    const auto first = run.processes.find(run.first);
    if (first != run.processes.end()) {
        out << describe(run, first->second) << '\n';
        write_branches(out, run, first->second, unicode ? box_drawing : ascii_drawing);
    }
    if (with_timeline) {
        out << "\ntimeline, in " << (unicode ? "µs" : "us") << " from the start:\n";
        for (const Event& event : timeline(run)) {
            char at[32];
            // Times are padded to 8 columns so that the texts line up; a longer one widens its
            // line and is not cut. The longest 64-bit number takes 20 characters, which with two
            // spaces and the terminator fits in the 32 bytes.
            std::snprintf(at, sizeof at, "%8lld  ", static_cast<long long>(event.at_us));
            out << at << event_text(event) << '\n';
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
        out << " (and " << sum.unread_bytes << " bytes that could not be read, their lines not counted)";
    }
    out << "; " << statuses_text(run);
    // A run that stopped early still gets its counts, with the reason added to the same line.
    if (run.outcome != Outcome::ended) {
        out << "; not complete: " << c_escaped(run.problem);
    }
    out << '\n';
    for (const std::string& note : run.notes) {
        out << "note: " << c_escaped(note) << '\n';
    }
}

} // namespace fanout_trace
