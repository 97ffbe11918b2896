// SPDX-License-Identifier: MIT
// What a traced run was: its processes, their forks, writes and ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "schedule_record.hpp"

namespace fanout_trace {

// Times are microseconds from the moment the program started, its exec.
using Micros = std::int64_t;

// Where in the program a call was made: the first frame of the calling
// thread's stack that lies in the program's own executable, found by
// unwinding the thread at the call. What it holds depends on what the
// program carries: with debugging information (-g) the source file, line
// and column; with symbols only the function and the offset in it; from a
// stripped program the address alone. Where the stack could not be
// followed to the program with certainty, `unsure` says why, and nothing
// else is told.
struct CallSite {
    // What the program called to make the call: the C library's function
    // ("fork", "posix_spawn"), or the system call where the program made it
    // itself.
    std::string call;
    std::string unsure; // why no place is told; empty where one is
    // Made by the C library after main returned (exit's flush of standard
    // output), not from the program's own code: no place is told.
    bool after_main_returned = false;
    std::uint64_t return_address = 0;  // in the process's memory: where the call returns to
    std::string program;               // the executable's path
    std::uint64_t program_address = 0; // the same place as an address of the executable's file
    std::string function;              // the function it lies in, where the program names it
    std::uint64_t function_offset = 0; // of the return address, from the function's start
    std::string file;                  // the source file, where the program has lines
    int line = 0;
    int column = 0; // 0 where the compiler gave none
};

// One system call that wrote, as it returned.
struct Write {
    int fd = -1;
    std::int64_t result = 0; // bytes written, or -errno
    // What was written, from its start: all of it, or as much as the run
    // keeps of each write.
    std::string bytes;
    std::size_t lines = 0;  // the line feeds in all that it wrote, kept or not
    std::size_t unread = 0; // bytes written that the tracer could not read: their lines are not counted
    Micros at_us = 0;
    std::optional<CallSite> written_at; // where the run looked for it
    // The bytes at its start, and the line feeds among them, that were in
    // the process's stdout buffer when its parent's fork made it: the
    // parent's output, not yet written then, which the fork copied, and not
    // this process's own. 0 where the tracer could not tell.
    std::size_t copied = 0;
    std::size_t copied_lines = 0;
};

// The bytes a write wrote that are not in its `bytes`, unread or not kept.
inline std::size_t bytes_dropped(const Write& write)
{
    return write.result > 0 ? static_cast<std::size_t>(write.result) - write.bytes.size() : 0;
}

// A fork call that made no process: the kernel's refusal, or one of ours.
struct FailedFork {
    int pass = 0;
    int error = 0; // errno
    Micros at_us = 0;
    std::optional<CallSite> made_at; // where the call was made, where the run looked for it
};

// An exec call that the program made, as it returned: the path it named,
// and whether the kernel ran it.
struct Exec {
    std::string path; // as the call named it
    int error = 0;    // errno where it failed and the process went on as it was; 0 where it ran
    Micros at_us = 0;
};

// A wait call that collected an ended process's status.
struct Reap {
    // The key of the process of the run whose wait call reaped it, or -1
    // where the reaper was outside the run: the adopter it was handed to.
    // The first process is reaped by its parent, the tracer (`Run::tracer`).
    pid_t by = -1;
    // When its reaper's wait returned it. Where an adopter outside the run
    // reaped it, the moment it was handed over (its end, or its parent's
    // end where that came later), unless the tracer itself was the adopter
    // and saw the reap.
    Micros at_us = 0;
    int status = -1; // as the reaper's wait received it
    // No wait call reaped it: its parent, `by`, ignores SIGCHLD, or set
    // SA_NOCLDWAIT, so the kernel reaped it as it ended, and it was never a
    // zombie.
    bool at_once = false;
    bool no_child_wait = false; // at_once, by SA_NOCLDWAIT rather than SIGCHLD ignored
};

struct Process {
    pid_t pid = -1;
    // The key of the process whose fork made it; the tracer for the first.
    pid_t parent = -1;
    int pass = -1; // the pass of the fork that made it; -1 for the first
    // Where the call that made it was made, where the run looked for it.
    std::optional<CallSite> made_at;
    // The passes in which it and each of its ancestors below the first
    // process were made, as bits (bit k for pass k, passes 0 to 31).
    unsigned lineage = 0;
    std::vector<pid_t> children; // their keys, in the order they were made
    std::vector<FailedFork> failed_forks;
    int fork_calls = 0; // made or failed
    std::vector<Write> writes;
    // The number after the last "parent_pid: " it wrote on standard output:
    // the parent its finish line named, if it printed one.
    std::optional<pid_t> printed_parent;
    std::string program; // the executable it ran at its end
    // It called exec itself: its program is its own, not the one it was
    // made running (which its parent may have changed since, by an exec of
    // its own).
    bool ran_exec = false;
    // Each exec call it made, in order, the failed ones too.
    std::vector<Exec> execs;
    // What its stdout buffer held, not yet written, when its parent's fork
    // made it (a copy of the parent's); unset where the tracer could not
    // read it: another C library than glibc, memory shared with the parent
    // (vfork), a process that hides its memory.
    std::optional<std::string> buffered_at_fork;

    // Only when the run watches for them: each system call that read or
    // waited on standard input, by name, and each path that it opened.
    std::vector<std::string> stdin_calls;
    std::vector<std::string> opened;
    // Each call by which it sent a signal, or asked whether a process was
    // there, that could reach a process other than itself, in words.
    std::vector<std::string> signalled;
    // Where the follower sees them: what each of its getppid calls
    // returned, in order (the parent as the kernel gave it, not as printed).
    std::vector<pid_t> asked_parents;

    // Made with CLONE_PARENT: from birth a child of its maker's parent, not
    // of the process whose call made it. This and adopted_by are pids, as
    // the kernel named them.
    std::optional<pid_t> born_child_of;
    // Who became its parent when its parent ended before it did.
    std::optional<pid_t> adopted_by;
    Micros adopted_at_us = 0;

    Micros started_us = 0;
    bool ended = false;
    int status = -1; // as waitpid gives it
    Micros ended_us = 0;

    // Who collected its status once it had ended; until then it was a
    // zombie. Unset while it was never reaped within the run.
    std::optional<Reap> reaped;

    // The scheduling points it has reached (a fork, an exec and an exit in
    // any run; a write, a getppid and a wait too under --order or where the
    // schedule is recorded): the one count of them, which the order and
    // its record read.
    int points = 0;
};

// The order that a run was made to follow, one process at a time.
struct RunOrder {
    std::string policy;                // as --order names it
    std::optional<std::uint64_t> seed; // where it drew at random
};

enum class Outcome {
    ended,              // every process ended by itself
    cannot_start,       // the program could not be started or traced
    cannot_run,         // execve refused the program (start_error says why)
    too_many_processes, // it made more processes than allowed, and was ended
    stopped_by_signal,  // the tracer was told to stop, and ended the run
    bound_ran_out,      // it did not end in time, and was ended
    lost,               // the tracer lost track of it, and ended it
    events_lost,        // it ended by itself, but facts of it were lost on their way to the tracer
};

struct Run {
    std::string program;
    pid_t tracer = -1;
    pid_t first = -1; // a key of processes
    // By key: a process's pid, except where a later process of the run got
    // the same pid (process_keys.hpp). A live process is always under its
    // pid.
    std::map<pid_t, Process> processes;
    std::vector<pid_t> end_order; // the processes' keys, in the order they ended
    std::size_t fork_events = 0;  // processes the kernel reported made
    Outcome outcome = Outcome::ended;
    int start_error = 0; // errno, when the program could not be started
    int stop_signal = 0; // the signal, when the tracer was told to stop
    std::string problem; // what went wrong, if the run is not whole
    // The facts of the run that the kernel could not hand over, or that
    // came for a process the run never saw made: each one that a report
    // cannot show.
    std::size_t events_lost = 0;
    // What the tracer did that changed the run from what was asked, and
    // why (holds let go where they could not end otherwise).
    std::vector<std::string> notes;
    // Where the tracer chose the order of the run, which; else the kernel's.
    std::optional<RunOrder> order;
    // When too many processes ended it: those alive, and the fork calls
    // that had not yet made theirs, at the call that would have passed it.
    std::size_t live_at_limit = 0;
    std::size_t forks_under_way_at_limit = 0;
    // Each scheduling point, in the order the processes passed them.
    std::vector<SchedulePoint> schedule;
    // The text of each source line that a call site names, by file and
    // line, as the file held it during the run; and for each file whose
    // lines are not shown, why.
    std::map<std::pair<std::string, int>, std::string> source_lines;
    std::map<std::string, std::string> sources_not_shown;
};

} // namespace fanout_trace
