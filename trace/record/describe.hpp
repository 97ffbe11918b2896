// SPDX-License-Identifier: MIT
// The descriptions that every report shares: names, ends, branches, counts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run.hpp"

namespace fanout_trace {

// The platform's name of an errno value ("EAGAIN"), or its number.
std::string errno_name(int error);

// The platform's name of a signal ("SIGPIPE"), or its number.
std::string signal_name(int signal);

// How a process ended, as a wait status says it: "exit 0", "SIGPIPE".
std::string end_text(const Process& process);

// Where a process's forks go, in the order it called them: a child it made,
// or a fork that made none.
struct Branch {
    int pass = 0;
    const Process* child = nullptr;          // the child made (under key `key`), or
    const FailedFork* failed_fork = nullptr; // the fork that failed
    pid_t key = -1;
};
std::vector<Branch> branches(const Run& run, const Process& process);

// The lines a process wrote: the line feeds in what its writes wrote, as
// they were counted when written (also those in bytes not kept).
std::size_t lines_written(const Process& process);

// The exec calls of a process that failed, for a report's line of it:
// "exec of /no/such failed: ENOENT", "2 execs failed: /a ENOENT, /b EACCES";
// empty where none did.
std::string failed_execs_text(const Process& process);

// What a process wrote that was its parent's, in its stdout buffer when the
// fork made it: "1 line copied from 100's stdout buffer at the fork, none
// of its own"; empty where the tracer saw no such bytes.
std::string copied_text(const Run& run, const Process& process);
// Where those bytes came from: "100's stdout buffer at the fork".
std::string copied_from(const Run& run, const Process& process);

// The counts the reports end with.
struct Totals {
    std::size_t processes = 0;
    std::size_t forks_made = 0;
    std::size_t forks_failed = 0;
    std::size_t lines = 0;
    std::size_t unread_bytes = 0; // written, but not readable: their lines are not counted
};
Totals totals(const Run& run);

// The exit statuses of a run, counted: "exit status 0 from all 16", or
// "exit 0 from 14, SIGPIPE ended 2".
std::string statuses_text(const Run& run);

// The number after the last "parent_pid: " in what the process wrote on
// standard output: the parent its finish line named, if it printed one.
// Found as the bytes came, so also where they were not kept.
std::optional<pid_t> printed_parent_pid(const Process& process);

// Bytes as a C string literal's contents: printable ASCII as it is, the
// rest as escapes, so that what a program wrote cannot act on the terminal
// that shows the report.
std::string c_escaped(std::string_view bytes);

// Pids as a command line takes them: "12,13,15".
std::string pid_list(const std::vector<pid_t>& pids);

// A count and its noun: "1 process", "16 processes".
std::string counted(std::size_t count, std::string_view one, std::string_view many);

// The order a run was made to follow: "child-first", "random, seed 7".
std::string order_text(const RunOrder& order);

// The last path component of a program's path.
std::string base_name(const std::string& path);

// Where a call was made, short: "andor.c:5:17" (or "andor.c:5" without a
// column) where the program has lines, else "main+0x39", else "0x1189 in
// puzzle" (an address of the executable's file); empty where no place is
// known.
std::string place_text(const CallSite& site);

// The call and its place, for a sentence: "the fork() at andor.c:5:17 in
// main", "the fork() in main+0x39", "the fork() at 0x1189 in puzzle",
// "exit() after main returned", or "a fork() whose place is not known: …".
std::string call_site_text(const CallSite& site);

} // namespace fanout_trace

namespace fanout_trace {

// A process of a run with its key in the run's processes.
struct Keyed {
    pid_t key = -1;
    const Process* process = nullptr;
};

// The processes of a run in the order they were made, the first one first.
std::vector<Keyed> in_order_made(const Run& run);

} // namespace fanout_trace
