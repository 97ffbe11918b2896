// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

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

// Runs `path` as in run_program, but in a new pid namespace (which only root
// may make) whose process 1 is an init of the test's own, with a /proc of its
// own in a mount namespace of its own. The init sets the
// namespace's last id to `below_limit` under its pid_max, so that the run's
// ids begin close to the limit and wrap to small ones after; starts the
// program as `parent` says, with standard output a pipe; reads standard
// output and standard error to their end; reaps every process of the
// namespace, each of them its child or an orphan adopted by it; and hands it
// all back.
NamespaceRun run_in_pid_namespace(const std::string& path, FirstParent parent, int below_limit);

} // namespace fanout_test
