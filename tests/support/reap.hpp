// SPDX-License-Identifier: MIT
#pragma once

#include <set>
#include <vector>

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>

#include "deadline.hpp"

namespace fanout_test {

struct ProcessExit {
    pid_t pid;
    int status; // as waitpid gives it
};

// Holds SIGCHLD blocked while it lives, so that a child's change of state
// stays pending until it is waited for: a bounded wait can sleep on the
// signal without losing one that comes just before it sleeps.
class ChildSignals {
public:
    ChildSignals();
    ~ChildSignals();
    ChildSignals(const ChildSignals&) = delete;
    ChildSignals& operator=(const ChildSignals&) = delete;

    // Sleeps until some child changes state, or returns false once the
    // deadline has passed.
    bool wait(const Deadline& deadline) const;

private:
    sigset_t child_;
    sigset_t previous_;
};

// Reaps every process of the process group `pgid` until none is left, and
// adds each one's exit to `exits`. Each process of a run is this process's
// child or, once its parent has ended, an orphan adopted by it, so "no child
// left in the group" means the whole run is gone. Returns false if the
// deadline passed first.
bool reap_group(pid_t pgid, const Deadline& deadline, std::vector<ProcessExit>& exits);

// The wait status of `pid` among `exits`, or -1 if it is not there.
int wait_status_of(const std::vector<ProcessExit>& exits, pid_t pid);

// The pids of these exits.
std::set<pid_t> pids_of(const std::vector<ProcessExit>& exits);

// Whether a wait status says that the process exited, with status 0.
inline bool exited_with_status_zero(int wait_status)
{
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

// Kills the whole group and reaps it: the end of a run that a test leaves
// early, so that no process and no zombie outlives the test.
void kill_and_reap_group(pid_t pgid);

// Calls kill_and_reap_group when it goes, unless released.
class GroupGuard {
public:
    explicit GroupGuard(pid_t pgid) : pgid_(pgid) {}
    ~GroupGuard()
    {
        if (pgid_ > 0) {
            kill_and_reap_group(pgid_);
        }
    }
    GroupGuard(const GroupGuard&) = delete;
    GroupGuard& operator=(const GroupGuard&) = delete;

    void release() { pgid_ = -1; }

private:
    pid_t pgid_;
};

} // namespace fanout_test
