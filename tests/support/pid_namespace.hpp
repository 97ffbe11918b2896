// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "program_run.hpp"

namespace fanout_test {

// Who starts the program in the namespace.
enum class FirstParent {
    init,           // process 1 itself, so the first process's parent is 1 from the start
    waiting_parent, // a process of its own that waits for the first process and adopts nothing
};

std::string_view to_string(FirstParent parent);

struct NamespaceRun {
    std::string skipped;    // why this system gives a run no pid namespace of its own, if so
    RunResult run;          // in the namespace's ids: the launcher is the first's parent, the adopter 1
    int parent_status = -1; // the waiting parent's wait status
    pid_t pid_max = 0;      // the namespace's limit, above every id
};

// What the init sets in the namespace before it starts the program.
struct NamespaceSetup {
    std::vector<std::string> args; // the program's, after argv[0]
    // Sets the namespace's last id this far under its pid_max, so that the
    // run's ids begin close to the limit, with seven digits, and wrap to
    // small ones after; 0 leaves the ids as they come.
    int below_limit = 0;
    // Sets the namespace's pid_max, so that its ids come back soon; 0 keeps
    // it. Only a kernel that gives each pid namespace a limit of its own
    // (Linux 6.14 and later) is asked: on another, the limit written would
    // be the whole system's, and the run is skipped.
    pid_t pid_max = 0;
};

// Runs `path` as in run_program, but in a new pid namespace (which only root
// may make) whose process 1 is an init of the test's own, with a /proc of its
// own in a mount namespace of its own. The init sets up the namespace as
// `setup` says; starts the program as `parent` says, with standard output a
// pipe; reads standard output and standard error to their end; reaps every
// process of the namespace, each of them its child or an orphan adopted by
// it; and hands it all back.
NamespaceRun run_in_pid_namespace(const std::string& path, FirstParent parent, const NamespaceSetup& setup);

} // namespace fanout_test
