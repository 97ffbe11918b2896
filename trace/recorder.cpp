// SPDX-License-Identifier: MIT
// The record of a run, as it happens.
#include "recorder.hpp"

#include <algorithm>
#include <utility>

#include <unistd.h>

#include "proc.hpp"
#include "process_keys.hpp"

namespace fanout_trace {

Process* Recorder::find(pid_t pid)
{
    const auto found = run_.processes.find(pid);
    return found == run_.processes.end() ? nullptr : &found->second;
}

const Process* Recorder::find(pid_t pid) const
{
    const auto found = run_.processes.find(pid);
    return found == run_.processes.end() ? nullptr : &found->second;
}

void Recorder::first_process(pid_t pid, const std::string& program)
{
    Process& first = run_.processes[pid];
    first.pid = pid;
    first.parent = run_.tracer;
    first.program = program;
    run_.first = pid;
}

bool Recorder::exec_done(pid_t pid)
{
    Progress& progress = progress_[pid];
    Process& process = run_.processes[pid];
    process.program = executable_of(pid);
    // The first process's first exec is the launcher's, which starts the
    // program: the program's own execs come after it.
    const bool first_exec = pid == run_.first && !progress.runs_the_program;
    process.ran_exec = process.ran_exec || !first_exec;
    if (first_exec) {
        start_ = Clock::now();
    }
    progress.runs_the_program = true;
    return first_exec;
}

bool Recorder::runs_the_program(pid_t pid) const
{
    const auto found = progress_.find(pid);
    return found != progress_.end() && found->second.runs_the_program;
}

int Recorder::start_fork_call(pid_t pid)
{
    ++run_.processes[pid].fork_calls;
    return progress_[pid].next_pass++;
}

void Recorder::restart_fork_call(pid_t pid, int pass)
{
    --run_.processes[pid].fork_calls;
    progress_[pid].next_pass = pass;
}

void Recorder::fork_made(pid_t maker, pid_t child_pid, int pass, bool sibling)
{
    ++run_.fork_events;
    // The kernel gives a pid out again once its process is gone: the one
    // that had it is a process of its own, not this one.
    if (const Process* earlier = find(child_pid); earlier != nullptr && earlier->ended) {
        retire(run_, child_pid);
    }
    Process& parent = run_.processes[maker];
    parent.children.push_back(child_pid);
    Process& child = run_.processes[child_pid];
    child.pid = child_pid;
    child.parent = maker;
    child.pass = pass;
    child.lineage = parent.lineage | (pass >= 0 && pass < 32 ? 1U << pass : 0U);
    child.program = parent.program;
    child.started_us = now_us();
    if (sibling) {
        child.born_child_of = parent.adopted_by.value_or(parent.born_child_of.value_or(pid_of(run_, parent.parent)));
    }
    // A new process: nothing of what an earlier one with its pid did is its.
    Progress& progress = progress_[child_pid] = Progress{};
    progress.next_pass = pass + 1;
    progress.runs_the_program = runs_the_program(maker);
}

void Recorder::fork_failed(pid_t caller, int pass, int error)
{
    run_.processes[caller].failed_forks.push_back(FailedFork{pass, error, now_us()});
}

void Recorder::wrote(pid_t pid, int fd, std::int64_t result, const ReadWritten& read)
{
    Write write;
    write.fd = fd;
    write.result = result;
    write.at_us = now_us();
    PrintedParent& printed = progress_[pid].printed_parent;
    if (result > 0) {
        write.unread = read([&](std::string_view piece) {
            write.lines += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
            if (fd == STDOUT_FILENO) {
                printed.take(piece);
            }
            const std::size_t room = max_write_bytes_ == 0
                                         ? piece.size()
                                         : max_write_bytes_ - std::min(max_write_bytes_, write.bytes.size());
            write.bytes.append(piece.substr(0, room));
        });
        if (write.unread > 0 && fd == STDOUT_FILENO) {
            printed.skip();
        }
    }
    Process& process = run_.processes[pid];
    process.printed_parent = printed.value();
    process.writes.push_back(std::move(write));
}

void Recorder::read_stdin(pid_t pid, std::string call)
{
    run_.processes[pid].stdin_calls.push_back(std::move(call));
}

void Recorder::opened(pid_t pid, std::string path)
{
    run_.processes[pid].opened.push_back(std::move(path));
}

bool Recorder::ended(pid_t pid, int status)
{
    Process* process = find(pid);
    if (process == nullptr || process->ended) {
        return false;
    }
    process->ended = true;
    process->status = status;
    process->ended_us = now_us();
    run_.end_order.push_back(pid);
    for (const pid_t child : process->children) {
        const Process* orphan = find(child);
        if (orphan == nullptr || orphan->born_child_of) {
            continue; // its parent is not this one
        }
        if (orphan->adopted_by) {
            // Seen from the orphan's side already: its adoption came with
            // this end.
            adopted(child, *orphan->adopted_by, process->ended_us);
        } else if (!orphan->ended) {
            const auto stat = proc_stat(child);
            if (stat && stat->parent > 0) {
                adopted(child, stat->parent, process->ended_us);
            }
        }
    }
    return true;
}

// Read at the exit stop, while the process is alive and its parent field is
// current. Ends are not reported in the order they happen, so the parent's
// end may be seen after the orphan's: read here, the adoption cannot be
// missed.
void Recorder::at_exit(pid_t pid)
{
    const Process* process = find(pid);
    if (process == nullptr || process->adopted_by || pid == run_.first) {
        return;
    }
    const auto stat = proc_stat(pid);
    const pid_t parent_pid = process->born_child_of.value_or(pid_of(run_, process->parent));
    if (!stat || stat->parent <= 0 || stat->parent == parent_pid) {
        return;
    }
    const Process* parent = process->born_child_of ? find(*process->born_child_of) : find(process->parent);
    adopted(pid, stat->parent, parent != nullptr && parent->ended ? parent->ended_us : now_us());
}

void Recorder::adopted(pid_t orphan, pid_t adopter, Micros at_us)
{
    Process& process = run_.processes[orphan];
    process.adopted_by = adopter;
    process.adopted_at_us = at_us;
}

Micros Recorder::now_us() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
}

} // namespace fanout_trace
