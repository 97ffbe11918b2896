// SPDX-License-Identifier: MIT
// The record of a run, as it happens.
#include "recorder.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include <unistd.h>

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

bool Recorder::exec_done(pid_t pid, std::string path)
{
    Progress& progress = progress_[pid];
    Process& process = run_.processes[pid];
    process.program = lookup_.executable(pid);
    // The first process's first exec is the launcher's, which starts the
    // program: the program's own execs come after it.
    const bool first_exec = pid == run_.first && !progress.runs_the_program;
    process.ran_exec = process.ran_exec || !first_exec;
    if (first_exec) {
        start_ = now();
    } else {
        process.execs.push_back(Exec{std::move(path), 0, now_us()});
    }
    progress.runs_the_program = true;
    // The new program starts with buffers of its own: what the old one
    // left unwritten is gone.
    progress.copy_to_come.clear();
    return first_exec;
}

void Recorder::exec_failed(pid_t pid, std::string path, int error)
{
    run_.processes[pid].execs.push_back(Exec{std::move(path), error, now_us()});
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

void Recorder::fork_made(pid_t maker, pid_t child_pid, int pass, bool sibling, std::optional<CallSite> site,
                         std::optional<std::string> buffered)
{
    ++run_.fork_events;
    // The kernel gives a pid out again once its process is gone: the one
    // that had it is a process of its own, not this one.
    if (const Process* earlier = find(child_pid); earlier != nullptr && earlier->ended) {
        // It was reaped, then, though its reaper's wait may not have been
        // seen yet: it is still to be found by that wait, under its new key.
        const pid_t key = retire(run_, child_pid);
        if (zombies_.erase(child_pid) != 0) {
            zombies_.insert(key);
        }
        if (zombies_elsewhere_.erase(child_pid) != 0) {
            zombies_elsewhere_.insert(key);
        }
    }
    Process& parent = run_.processes[maker];
    parent.children.push_back(child_pid);
    Process& child = run_.processes[child_pid];
    child.pid = child_pid;
    child.parent = maker;
    child.pass = pass;
    child.made_at = std::move(site);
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
    if (buffered) {
        progress.copy_to_come = *buffered;
    }
    child.buffered_at_fork = std::move(buffered);
}

void Recorder::fork_failed(pid_t caller, int pass, int error, std::optional<CallSite> site)
{
    run_.processes[caller].failed_forks.push_back(FailedFork{pass, error, now_us(), std::move(site)});
}

void Recorder::source_line(const std::string& file, int line, const std::string& text)
{
    run_.source_lines.try_emplace({file, line}, text);
}

void Recorder::source_not_shown(const std::string& file, const std::string& why)
{
    run_.sources_not_shown.try_emplace(file, why);
}

void Recorder::wrote(pid_t pid, int fd, std::int64_t result, const ReadWritten& read, std::optional<CallSite> site)
{
    Write write;
    write.fd = fd;
    write.written_at = std::move(site);
    write.result = result;
    write.at_us = now_us();
    Progress& progress = progress_[pid];
    PrintedParent& printed = progress.printed_parent;
    // Where the process was made with bytes in its stdout buffer, its first
    // write on standard output that begins with them is that buffer's
    // flush: those bytes are its parent's output, and name no parent of
    // its own. A write that does not begin so ends the search: from there
    // the tracer cannot tell, and says nothing.
    std::string& copy = progress.copy_to_come;
    bool matching = fd == STDOUT_FILENO && result > 0 && !copy.empty();
    std::size_t matched = 0;
    if (result > 0) {
        write.unread = read([&](std::string_view piece) {
            write.lines += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
            std::string_view own = piece;
            if (matching && matched < copy.size()) {
                const std::size_t length = std::min(piece.size(), copy.size() - matched);
                if (piece.substr(0, length) == std::string_view{copy}.substr(matched, length)) {
                    matched += length;
                    own = piece.substr(length);
                } else {
                    // What looked like the copy was the process's own.
                    printed.take(std::string_view{copy}.substr(0, matched));
                    matching = false;
                    matched = 0;
                }
            }
            if (fd == STDOUT_FILENO) {
                printed.take(own);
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
    // The whole copy, or a write that was all of it a part of the copy (a
    // short write, whose rest comes next); not a copy cut short by bytes
    // that could not be read.
    if (matching && matched > 0 && (matched == copy.size() || static_cast<std::size_t>(result) == matched)) {
        const std::string_view found = std::string_view{copy}.substr(0, matched);
        write.copied = matched;
        write.copied_lines = static_cast<std::size_t>(std::count(found.begin(), found.end(), '\n'));
        copy.erase(0, matched);
    } else if (fd == STDOUT_FILENO && result > 0) {
        copy.clear();
    }
    Process& process = run_.processes[pid];
    process.printed_parent = printed.value();
    process.writes.push_back(std::move(write));
}

void Recorder::read_stdin(pid_t pid, std::string call)
{
    run_.processes[pid].stdin_calls.push_back(std::move(call));
}

void Recorder::note(std::string text)
{
    if (std::find(run_.notes.begin(), run_.notes.end(), text) == run_.notes.end()) {
        run_.notes.push_back(std::move(text));
    }
}

void Recorder::asked_parent(pid_t pid, pid_t result)
{
    run_.processes[pid].asked_parents.push_back(result);
}

void Recorder::opened(pid_t pid, std::string path)
{
    run_.processes[pid].opened.push_back(std::move(path));
}

void Recorder::signalled(pid_t pid, std::string call)
{
    run_.processes[pid].signalled.push_back(std::move(call));
}

bool Recorder::ended(pid_t pid, int status)
{
    Process* process = find(pid);
    if (process == nullptr) {
        return false;
    }
    if (process->ended) {
        // Reported again: its zombie was handed to this tracer, its adopter,
        // which has reaped it now.
        if (!process->reaped || process->reaped->by == -1) {
            process->reaped = Reap{-1, now_us(), process->status};
            drop_zombie(pid);
        }
        return false;
    }
    process->ended = true;
    process->status = status;
    process->ended_us = now_us();
    run_.end_order.push_back(pid);
    if (pid == run_.first) {
        // The tracer is its parent, and has just reaped it.
        process->reaped = Reap{run_.tracer, process->ended_us, status};
    } else if (const Process* parent = find(process->parent); parent != nullptr && !parent->ended &&
                                                              !process->adopted_by && !process->born_child_of &&
                                                              gone(pid) && lives(parent->pid)) {
        // Its parent may also have reaped it in the moment since: that
        // wait's return, still to come, then says so. A parent that has
        // ended too, its end not yet seen here, handed the zombie to an
        // adopter, which may have reaped it before this look: that end says
        // so, once it is seen.
        process->reaped = Reap{process->parent, process->ended_us, status, true, !lookup_.ignores_sigchld(parent->pid)};
    } else {
        zombies_.insert(pid);
        if (process->adopted_by || process->born_child_of) {
            zombies_elsewhere_.insert(pid);
        }
    }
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
            const auto stat = lookup_.stat(child);
            if (stat && stat->parent > 0) {
                adopted(child, stat->parent, process->ended_us);
            }
        }
    }
    hand_over_zombies_of(pid, *process);
    return true;
}

// A parent that ignores SIGCHLD, or set SA_NOCLDWAIT, has said that it
// will not wait: the kernel reaps its children as they end, once the tracer
// has seen them end. Only the first is in /proc; either way the child is
// gone at once, where any other would be left a zombie for its parent.
bool Recorder::gone(pid_t pid) const
{
    const auto stat = lookup_.stat(pid);
    return !stat || stat->state != 'Z';
}

bool Recorder::lives(pid_t pid) const
{
    const auto stat = lookup_.stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

pid_t Recorder::reaper_pid(const Process& process) const
{
    return process.adopted_by.value_or(process.born_child_of.value_or(pid_of(run_, process.parent)));
}

void Recorder::reaped_outside_if_handed_over(pid_t key, Micros at_us)
{
    Process& zombie = run_.processes[key];
    pid_t reaper = reaper_pid(zombie);
    const Process* parent = find(reaper);
    if (parent != nullptr && parent->ended) {
        // Its parent is gone: the kernel gave the zombie to an adopter,
        // which a process of the run may be (a subreaper).
        const auto stat = lookup_.stat(zombie.pid);
        reaper = stat && stat->state == 'Z' && stat->parent > 0 ? stat->parent : -1;
    }
    if (const Process* live = find(reaper); live != nullptr && !live->ended) {
        return; // its wait call, or its end, is still to come
    }
    zombie.reaped = Reap{-1, std::max(at_us, zombie.ended_us), zombie.status};
    drop_zombie(key);
}

// Its own zombie, where its parent is gone already, and those of its
// children and of the processes given to it: each goes to an adopter. Only
// these are looked at, not every zombie of the run.
void Recorder::hand_over_zombies_of(pid_t pid, const Process& process)
{
    std::vector<pid_t> handed{pid};
    handed.insert(handed.end(), process.children.begin(), process.children.end());
    std::copy_if(zombies_elsewhere_.begin(), zombies_elsewhere_.end(), std::back_inserter(handed),
                 [this, pid](pid_t key) { return reaper_pid(run_.processes[key]) == pid; });
    for (const pid_t key : handed) {
        if (zombies_.contains(key) && (key == pid || reaper_pid(run_.processes[key]) == pid)) {
            reaped_outside_if_handed_over(key, process.ended_us);
        }
    }
}

void Recorder::drop_zombie(pid_t key)
{
    zombies_.erase(key);
    zombies_elsewhere_.erase(key);
}

void Recorder::reaped(pid_t reaper, pid_t child_pid, std::optional<int> status)
{
    // A zombie keeps its pid until it is reaped: of the processes that had
    // the pid, only one can be a zombie. The latest to end, where the
    // tracer missed a reap.
    Process* child = nullptr;
    pid_t child_key = -1;
    // Under its pid, unless a later process took the pid from it.
    if (zombies_.contains(child_pid)) {
        child = &run_.processes[child_pid];
        child_key = child_pid;
    }
    for (auto key = zombies_.lower_bound(retired_keys); child == nullptr && key != zombies_.end(); ++key) {
        Process& zombie = run_.processes[*key];
        if (zombie.pid == child_pid && (child == nullptr || zombie.ended_us >= child->ended_us)) {
            child = &zombie;
            child_key = *key;
        }
    }
    if (child == nullptr) {
        // Taken for reaped by the kernel as it ended, where the parent's
        // wait came first: the wait it was.
        for (auto& [key, process] : run_.processes) {
            if (process.pid == child_pid && process.reaped && process.reaped->at_once && process.reaped->by == reaper) {
                process.reaped = Reap{reaper, now_us(), status.value_or(process.status)};
            }
        }
        return;
    }
    child->reaped = Reap{reaper, now_us(), status.value_or(child->status)};
    drop_zombie(child_key);
}

void Recorder::reaped_unnamed(pid_t reaper, bool surely)
{
    const Process* waiting = find(reaper);
    if (waiting == nullptr) {
        return;
    }
    for (const pid_t key : zombies_) {
        const Process& zombie = run_.processes[key];
        if (reaper_pid(zombie) == waiting->pid && gone(zombie.pid)) {
            reaped(reaper, zombie.pid, std::nullopt);
            return;
        }
    }
    if (!surely) {
        return;
    }
    // A wait that was asleep reaps the child in the moment its end is
    // collected, before the tracer looks: the last child taken for reaped
    // by the kernel is the one this wait reaped.
    Process* latest = nullptr;
    for (const pid_t key : waiting->children) {
        Process* child = find(key);
        if (child != nullptr && child->reaped && child->reaped->at_once && child->reaped->by == reaper &&
            (latest == nullptr || child->ended_us > latest->ended_us)) {
            latest = child;
        }
    }
    if (latest != nullptr) {
        latest->reaped = Reap{reaper, now_us(), latest->status};
    }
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
    const auto stat = lookup_.stat(pid);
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
    return std::chrono::duration_cast<std::chrono::microseconds>(now() - start_).count();
}

} // namespace fanout_trace
