// SPDX-License-Identifier: MIT
// A program that fanout-grade runs for a submission (its compiler, or
// fanout-trace), on fair terms: its standard input from a file of the
// assignment's or /dev/null, never the grader's; no descriptor of the
// grader's; as the user named, never as root; in a session and process
// group of its own; within a time and an output bound. Whatever it leaves
// behind is killed and reaped before the call returns.
#pragma once

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace fanout_grade {

// The user to run as, where the grader is root.
struct Identity {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user of that name, or nothing with the reason in `why`: unknown, or
// root itself.
std::optional<Identity> identity_of(const std::string& name, std::string& why);

struct ChildPlan {
    std::vector<std::string> argv; // argv[0] is the program's path
    std::vector<std::string> env;
    std::filesystem::path dir;                         // where it runs
    std::filesystem::path input;                       // its standard input
    std::optional<Identity> as;                        // the user it runs as; the grader's own where none
    double seconds = 60;                               // after which it is killed
    std::size_t output_cap = std::size_t{1024} * 1024; // of all it writes on its standard output and error
    int cap_signal = SIGKILL;                          // what ends it at the cap
    std::size_t kept = std::size_t{64} * 1024;         // of each of its standard output and error
};

struct ChildEnd {
    bool started = false;
    std::string start_error; // why it could not be started
    int status = 0;          // as waitpid gives it
    bool timed_out = false;  // killed at its bound
    bool over_output = false;
    std::string out; // as much as was kept
    std::string err;
    std::size_t left_behind = 0; // processes of its own that were still there at its end, and were killed
    std::size_t still_there = 0; // those that could not be ended: none, unless the kernel refused
};

// Runs the program to its end on those terms. The caller must be a
// subreaper with SIGCHLD blocked, so that every process the program leaves
// behind comes back to it, and is reaped.
ChildEnd run_confined(const ChildPlan& plan);

// Makes the calling process the one that everything its programs leave
// behind comes back to, and blocks SIGCHLD and SIGTERM for run_confined.
void become_keeper();

// Whether a SIGTERM came while run_confined waited: it then ended the
// program at once, and the caller is to stop too.
bool stop_asked();

} // namespace fanout_grade
