// SPDX-License-Identifier: MIT
// A real limit on the number of processes that stops every fork: the same
// two lines as when every fork fails, in silence, with exit status 0.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc.hpp"
#include "program_run.hpp"
#include "report_lines.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

// The real, effective, saved and file-system uids of every process there is.
std::set<uid_t> uids_in_use()
{
    std::set<uid_t> uids;
    for (const auto& entry : std::filesystem::directory_iterator{"/proc"}) {
        std::istringstream fields{fanout_trace::status_field(entry.path().filename().string(), "Uid")};
        for (uid_t uid = 0; fields >> uid;) {
            uids.insert(uid);
        }
    }
    return uids;
}

// A uid that no account and no process has. Concurrent tests each start
// from their own pid, so they do not pick the same one.
uid_t unused_uid()
{
    const auto in_use = uids_in_use();
    for (auto uid = static_cast<uid_t>(2'000'000'000U + static_cast<unsigned>(::getpid()));; ++uid) {
        if (!in_use.contains(uid) && ::getpwuid(uid) == nullptr) {
            return uid;
        }
    }
}

// The kernel does not hold root to RLIMIT_NPROC, so as root the program
// runs as a user of its own; the limit is set after the change of user,
// where it can only be lowered.
int drop_to(uid_t uid)
{
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
        return errno;
    }
    return 0;
}

int forbid_forks()
{
    const rlimit none{0, 0};
    return ::setrlimit(RLIMIT_NPROC, &none) == 0 ? 0 : errno;
}

// Whether a child can change to `uid`, or why not.
std::string cannot_drop_to(uid_t uid)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(drop_to(uid));
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return std::string{"fork: "} + std::strerror(errno);
    }
    if (exited_with_status_zero(status)) {
        return {};
    }
    return "running as root, and cannot change to the unused uid " + std::to_string(uid) + ": " +
           std::strerror(WEXITSTATUS(status));
}

TEST(ProcessLimit, ThatStopsEveryForkLeavesTheStartLineAndOneFinishLine)
{
    LaunchOptions options;
    options.exec_from_descriptor = true;
    options.env = {no_leak_check};
    if (::geteuid() == 0) {
        const uid_t uid = unused_uid();
        const auto why = cannot_drop_to(uid);
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        options.before_exec = [uid] {
            const int error = drop_to(uid);
            return error != 0 ? error : forbid_forks();
        };
    } else {
        options.before_exec = forbid_forks;
    }

    const RunResult run = run_fanout(Stdout::pipe, options);

    EXPECT_THAT(quiet_exit_violations(run, 1), IsEmpty());
    EXPECT_THAT(whole_run_violations(parse_report(run.out), run.first, run.launcher, 1), IsEmpty()) << run.out;
}

} // namespace
} // namespace fanout_test
