// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "unique_fd.hpp"

namespace fanout_test {

// What a started program gets as fd 0, 1 and 2; -1 leaves that fd closed.
struct StandardStreams {
    int in = -1;
    int out = -1;
    int err = -1;
};

struct LaunchOptions {
    std::vector<std::string> args; // after argv[0]
    std::vector<std::string> env;  // "NAME=value", set over the test's own environment
    // Runs in the child right before exec, with the streams in place. It may
    // make only calls that are safe after fork. Returns 0, or an errno value
    // that stops the launch.
    std::function<int()> before_exec;
    // Exec through a descriptor opened before fork, by the test's own user,
    // so that a child that changes its user in before_exec need not reach
    // the file through directories its new user may not enter. For binaries,
    // not scripts: an interpreter could not open the descriptor's file.
    bool exec_from_descriptor = false;
    // Start a session of its own (also a process group of its own), so that
    // a terminal given as its standard input can become its controlling
    // terminal, with TIOCSCTTY in before_exec.
    bool new_session = false;
    // Make this process the adopter of the run's orphans before it starts
    // the program. A process that is to be the program's parent and nothing
    // more, so that the orphans go to process 1, leaves it false.
    bool adopt_orphans = true;
};

// For the environment of a run in which a sanitized program's LeakSanitizer
// could not work: at exit it stops the world from a thread of its own, which
// it cannot make where forks are refused, and attaches to the process with
// ptrace, which fails where the process is traced already. Builds without
// sanitizers do not read it.
inline constexpr const char* no_leak_check = "ASAN_OPTIONS=detect_leaks=0";

// A forked child that is on its way to exec.
struct Started {
    pid_t pid = -1;
    UniqueFd exec_report; // end of file once exec has succeeded
};

// Forks a child that becomes `path` in a process group of its own (its id is
// the child's pid), so that a whole run can be told apart and ended at once.
// Unless the options say otherwise, this process becomes the adopter of
// orphans first, so that every process of the run comes back to it to be
// reaped.
Started start(const std::string& path, const StandardStreams& streams, const LaunchOptions& options);

// Blocks until the child of `start` has exec'd; throws std::system_error
// with the child's errno when it could not.
void await_exec(Started& started);

// start and await_exec in one.
pid_t launch(const std::string& path, const StandardStreams& streams, const LaunchOptions& options = {});

} // namespace fanout_test
