// SPDX-License-Identifier: MIT
#include "reap.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <pthread.h>
#include <sys/wait.h>

namespace fanout_test {

ChildSignals::ChildSignals() : child_(), previous_()
{
    sigemptyset(&child_);
    sigaddset(&child_, SIGCHLD);
    // Only the calling thread's mask changes, so the object must be destroyed on the thread that
    // made it. The old mask is kept, which lets one such object live inside another's lifetime.
    pthread_sigmask(SIG_BLOCK, &child_, &previous_);
}

ChildSignals::~ChildSignals()
{
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool ChildSignals::wait(const Deadline& deadline) const
{
    for (;;) {
        if (deadline.passed()) {
            return false;
        }
        const timespec left = deadline.remaining();
        if (::sigtimedwait(&child_, nullptr, &left) == SIGCHLD) {
            return true;
        }
        // EAGAIN means the time ran out and EINTR that another signal came; both go back to the
        // deadline test, which decides. Any other error would only repeat, so it ends the wait.
        if (errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
}

bool reap_group(pid_t pgid, const Deadline& deadline, std::vector<ProcessExit>& exits)
{
    const ChildSignals signals;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-pgid, &status, WNOHANG);
        if (pid > 0) {
            // Goes straight back to waitpid without sleeping: several children that end together
            // may leave just one pending SIGCHLD, so one signal can stand for many exits.
            exits.push_back(ProcessExit{pid, status});
        } else if (pid == 0) {
            // Zero means that children remain but none has ended yet, so this is the only case
            // that sleeps.
            if (!signals.wait(deadline)) {
                return false;
            }
        } else if (errno == ECHILD) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

void kill_and_reap_group(pid_t pgid)
{
    // SIGKILL cannot be caught, so the group is gone within moments; the
    // bound only guards against a machine that has stopped scheduling.
    const auto deadline = Deadline::in(std::chrono::seconds(10));
    std::vector<ProcessExit> ignored;
    // Sends the signal again before each try at reaping, and allows each try 100 ms, until the
    // group is gone or the ten seconds are over.
    do {
        ::kill(-pgid, SIGKILL);
    } while (!reap_group(pgid, Deadline::in(std::chrono::milliseconds(100)), ignored) && !deadline.passed());
}

int wait_status_of(const std::vector<ProcessExit>& exits, pid_t pid)
{
    const auto found =
        std::find_if(exits.begin(), exits.end(), [pid](const ProcessExit& exit) { return exit.pid == pid; });
    // No exit passes for success by being absent: WIFEXITED is false for -1, so
    // exited_with_status_zero is too.
    return found == exits.end() ? -1 : found->status;
}

std::set<pid_t> pids_of(const std::vector<ProcessExit>& exits)
{
    std::set<pid_t> pids;
    for (const auto& exit : exits) {
        pids.insert(exit.pid);
    }
    return pids;
}

} // namespace fanout_test
