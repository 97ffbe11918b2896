// SPDX-License-Identifier: MIT
// What the terminal shows at each step of --step.
#include "step_screen.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "describe.hpp"
#include "process_keys.hpp"
#include "tree_drawing.hpp"

namespace fanout_trace {

namespace {

// Turns one event of a stepped run into the text the terminal shows. step_screen joins the parts:
// step_event_text words the event, held_tree draws the processes, and look_commands lists commands
// that look at them. The run may already hold more than the steps have told, so ShownRun, read
// through shown_of, decides which branches appear and what a process's line says of its adoption,
// end and reaping. The functions take the run as const and return strings; printing them and
// reading the answer are left to the caller.
const Shown& shown_of(const ShownRun& shown, const Process& process)
{
    static const Shown nothing{};
    const auto found = shown.find(who_of(process));
    return found == shown.end() ? nothing : found->second;
}

// `status` is a wait status as Process::status holds it. end_text takes a whole process, so a
// throwaway one is filled with the two fields that say how it ended.
std::string status_text(int status)
{
    Process ended;
    ended.ended = true;
    ended.status = status;
    return end_text(ended);
}

// process.parent is a key into run.processes, which pid_of turns into a pid; born_child_of, where
// set, is already a pid and wins over it.
pid_t true_parent_pid(const Run& run, const Process& process)
{
    return process.born_child_of.value_or(pid_of(run, process.parent));
}

std::string reaped_text(const Run& run, const Process& process)
{
    // The caller must have checked that process.reaped is set, as process_line does; here it is
    // dereferenced unchecked.
    const Reap& reap = *process.reaped;
    const auto reaper = run.processes.find(reap.by);
    // A negative key stands for a reaper outside the run. A key that the run does not hold is
    // worded the same way, so the reaper's pid is read from a found entry alone.
    if (reap.by < 0 || reaper == run.processes.end()) {
        return "reaped by its adopter";
    }
    return "reaped by " + std::to_string(reaper->second.pid);
}

std::string process_line(const Run& run, const Process& process, const Shown& shown, const StepEvent& event)
{
    std::string text = std::to_string(process.pid);
    if (run.processes.find(process.parent) == run.processes.end()) {
        text += ' ';
        text += c_escaped(base_name(process.program));
    } else {
        text += " pass ";
        text += std::to_string(process.pass);
    }
    // The shown flag says that the step has come, the field holds its value; both are needed, or
    // the tree would tell an adoption ahead of its event.
    if (shown.adopted && process.adopted_by) {
        text += ", adopted by " + std::to_string(*process.adopted_by);
    }
    // Held at its exit, a process has not ended in the run's record yet, so its status then comes
    // from what the event told.
    if (shown.end) {
        text += process.ended ? ", ended: " + end_text(process)
                              : ", at its exit, held there alive: " + status_text(shown.end_status);
    }
    if (shown.reaped && process.reaped) {
        text += ", " + reaped_text(run, process);
    }
    // `other` is a new child in a fork event but the reaped process in a reap event, so the kind
    // is checked before "(new)" is added.
    if (who_of(process) == event.who) {
        text += "   <-";
    } else if (event.kind == StepEvent::Kind::fork && who_of(process) == event.other) {
        text += "   (new)";
    }
    return text;
}

// The branches of a process that the events shown so far made.
std::vector<Branch> shown_branches(const Run& run, const ShownRun& shown, const Process& process)
{
    std::vector<Branch> all = branches(run, process);
    const std::size_t failed_shown = shown_of(shown, process).failed_forks;
    std::erase_if(all, [&](const Branch& branch) {
        if (branch.child != nullptr) {
            return !shown_of(shown, *branch.child).made;
        }
        // A failed fork has no key, so its index is its distance from the start of
        // process.failed_forks; branch.failed_fork has to point into that same vector. With one
        // failure shown, index 0 stays and index 1 is dropped.
        return static_cast<std::size_t>(branch.failed_fork - process.failed_forks.data()) >= failed_shown;
    });
    return all;
}

// The tree of what has been shown, built without recursion: a chain of
// thousands is as easy to draw as a tree of sixteen.
std::string held_tree(const Run& run, const ShownRun& shown, const StepEvent& event, bool unicode)
{
    const auto first = run.processes.find(run.first);
    if (first == run.processes.end()) {
        return {};
    }
    std::vector<DrawnNode> nodes{{process_line(run, first->second, shown_of(shown, first->second), event), {}}};
    // Processes still to expand, each with the index of its node. An index stays good while
    // `nodes` grows, where a reference into it would not. The order of taking them does not change
    // the drawing, since children are listed in branch order.
    std::vector<std::pair<const Process*, std::size_t>> to_draw{{&first->second, 0}};
    while (!to_draw.empty()) {
        const auto [process, at] = to_draw.back();
        to_draw.pop_back();
        for (const Branch& branch : shown_branches(run, shown, *process)) {
            const std::size_t index = nodes.size();
            if (branch.child == nullptr) {
                nodes.push_back(
                    {"not made: pass " + std::to_string(branch.pass) + ", " + errno_name(branch.failed_fork->error),
                     {}});
            } else {
                nodes.push_back({process_line(run, *branch.child, shown_of(shown, *branch.child), event), {}});
                to_draw.emplace_back(branch.child, index);
            }
            nodes[at].children.push_back(index);
        }
    }
    std::string out = nodes.front().text + "\n";
    for (const std::string& line : drawn_below(nodes, 0, unicode)) {
        out += line + "\n";
    }
    return out;
}

// The commands that show the held processes as the system sees them: the
// live ones shown so far, and pstree from each whose parent is not one of
// them (the first, and the orphans).
std::string look_commands(const Run& run, const ShownRun& shown)
{
    std::vector<pid_t> alive;
    std::vector<pid_t> tops;
    for (const auto& [key, process] : run.processes) {
        // The first process counts without having been shown as made, since no fork event of the
        // run makes it.
        if (process.ended || (key != run.first && !shown_of(shown, process).made)) {
            continue;
        }
        alive.push_back(process.pid);
        const auto parent = run.processes.find(process.parent);
        // pstree already reaches a process below a live parent. With 100 alive and its child 101
        // too, `tops` holds 100 alone; once 100 has ended, 101 gets its own command.
        if (parent == run.processes.end() || parent->second.ended || process.adopted_by) {
            tops.push_back(process.pid);
        }
    }
    if (alive.empty()) {
        return "No process of the run is alive any more.\n";
    }
    std::string text = std::string{"Every process of the run is held. Look at "} + (alive.size() == 1 ? "it" : "them") +
                       " from another terminal:\n";
    for (const pid_t top : tops) {
        text += "  pstree -p " + std::to_string(top) + "\n";
    }
    return text + "  ps -o pid,ppid,stat,cmd -p " + pid_list(alive) + "\n";
}

} // namespace

std::string step_event_text(const Run& run, const StepEvent& event)
{
    // Which other fields of the event are read depends on its kind: `other` for fork and reap,
    // `index` for a failed fork or a write, `status` and `at_exit` for an end, `adopter` for an
    // adoption.
    const Process* process = find_process(run, event.who);
    if (process == nullptr) {
        return "a process that is no longer known";
    }
    const std::string pid = std::to_string(process->pid);
    switch (event.kind) {
    case StepEvent::Kind::fork: {
        const Process* child = find_process(run, event.other);
        return pid + " forked in pass " + (child != nullptr ? std::to_string(child->pass) : std::string{"?"}) +
               " and made " + std::to_string(event.other.pid);
    }
    case StepEvent::Kind::failed_fork: {
        const FailedFork& failed = process->failed_forks.at(event.index);
        return pid + " called fork in pass " + std::to_string(failed.pass) + ", which failed with " +
               errno_name(failed.error) + " and made no process";
    }
    case StepEvent::Kind::write: {
        const Write& write = process->writes.at(event.index);
        const std::size_t shown = std::min(write.bytes.size(), step_write_bytes);
        std::string text = pid + " wrote on fd " + std::to_string(write.fd) + ": \"" +
                           c_escaped(std::string_view{write.bytes}.substr(0, shown)) + "\"";
        // Counted from the call's result and not from the kept bytes, so that bytes which were not
        // kept count too: a result of 500 with 200 shown leaves 300 more.
        if (const std::size_t more = write.result > 0 ? static_cast<std::size_t>(write.result) - shown : 0; more > 0) {
            text += " and " + counted(more, "byte", "bytes") + " more";
        }
        // A failed write holds its errno negated, so a result of -9 is named as errno 9.
        if (write.result < 0) {
            text += ", which failed with " + errno_name(static_cast<int>(-write.result));
        }
        return text;
    }
    case StepEvent::Kind::end:
        if (event.at_exit) {
            const bool parent = std::any_of(process->children.begin(), process->children.end(), [&run](pid_t key) {
                const auto child = run.processes.find(key);
                return child != run.processes.end() && !child->second.ended;
            });
            return pid + " has reached its exit (" + status_text(event.status) + "): it is held there, alive" +
                   (parent ? ", and its children are not orphans yet" : "");
        }
        return pid + " ended: " + status_text(event.status);
    case StepEvent::Kind::adoption:
        return pid + " was adopted by " + std::to_string(event.adopter) + ", since its parent " +
               std::to_string(true_parent_pid(run, *process)) + " ended";
    case StepEvent::Kind::reads:
        return pid + " reads the terminal";
    case StepEvent::Kind::reap: {
        // With a negative `other`, the roles turn round: `who` is then the process that was
        // reaped, not the one that reaped.
        if (event.other.pid < 0) {
            return pid + " was reaped by its adopter";
        }
        const Process* reaped = find_process(run, event.other);
        return pid + " reaped " + std::to_string(event.other.pid) +
               (reaped != nullptr && reaped->reaped ? ", which had ended with " + status_text(reaped->reaped->status)
                                                    : std::string{});
    }
    }
    // Reached only for a kind that no case above handles, since each case returns.
    return std::to_string(process->pid);
}

std::string step_screen(const Run& run, const ShownRun& shown, const StepEvent& event, std::size_t n, bool unicode)
{
    const std::string head = "\nfanout-trace: step " + std::to_string(n) + ": " + step_event_text(run, event) + "\n" +
                             held_tree(run, shown, event, unicode) + look_commands(run, shown);
    // While a process reads the terminal, a typed line goes to that process, so this ending offers
    // none of the answers.
    if (event.kind == StepEvent::Kind::reads) {
        return head + "What you type now goes to " + std::to_string(event.who.pid) +
               ", which waits for it; the next step comes once it has read it (Ctrl-C ends the run).\n";
    }
    return head +
           "Press Enter for the next event; type c and Enter to let the rest run, or q and Enter to end the run.\n";
}

std::string step_unknown_answer(const std::string& answer)
{
    return "fanout-trace: '" + c_escaped(answer) +
           "' is not an answer here: press Enter for the next event, or type c or q and Enter.\n";
}

} // namespace fanout_trace
