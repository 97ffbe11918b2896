// SPDX-License-Identifier: MIT
// --pause=zombies: each process that has children is held at its exit, the
// others end, and the run pauses once only held parents (and parents asleep
// in a wait) are left. /proc then shows every ended child that no wait has
// reaped as a zombie whose parent is its true, held parent; Enter lets them
// all go, and nothing of the run is left.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "paused_run.hpp"
#include "proc.hpp"
#include "traced_json_test.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;

// The pids the prompt lists after "  LABEL: ", or none.
std::set<pid_t> listed_as(const std::string& prompt, const std::string& label)
{
    std::set<pid_t> pids;
    const std::string marker = "\n  " + label + ": ";
    const auto at = prompt.find(marker);
    if (at == std::string::npos) {
        return pids;
    }
    std::istringstream list{prompt.substr(at + marker.size(), prompt.find('\n', at + 1) - at - marker.size())};
    for (std::string number; std::getline(list, number, ',');) {
        // The terminal ends each line with "\r\n".
        number.erase(std::remove(number.begin(), number.end(), '\r'), number.end());
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
            pids.insert(static_cast<pid_t>(std::stol(number)));
        }
    }
    return pids;
}

bool exists(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

struct Program {
    const char* name;
    const char* path; // empty for fanout
    std::size_t held;
    std::size_t waiting;
    std::size_t zombies;
};

// fanout: the eight made in pass 3 have no children, end, and stay zombies
// under the eight that have. fanout-children-leave: the first holds its
// four. fanout-parents-wait: each parent reaps its children, so none is a
// zombie; the four whose children all ended are held, and the four above
// them sleep in wait for a child that is held.
const Program programs[] = {
    {"fanout", "", 8, 0, 8},
    {"children_leave", FANOUT_CHILDREN_LEAVE, 1, 0, 4},
    {"parents_wait", FANOUT_PARENTS_WAIT, 4, 4, 0},
};

class PauseAtTheZombies : public TracedJsonTest, public testing::WithParamInterface<Program> {};

TEST_P(PauseAtTheZombies, ShowsEachEndedChildAsAZombieOfItsHeldParentUntilEnter)
{
    std::vector<std::string> args{"--pause=zombies", "--format=json", "-o", json_path()};
    if (*GetParam().path != '\0') {
        args.emplace_back(GetParam().path);
    }
    PausedRun run{args};
    const std::string prompt = run.read_prompt(Deadline::in(run_bound));
    ASSERT_THAT(prompt, HasSubstr(" go.")) << prompt;
    const std::set<pid_t> held = listed_as(prompt, "held");
    const std::set<pid_t> waiting = listed_as(prompt, "waiting");
    const std::set<pid_t> zombies = listed_as(prompt, "zombies");
    EXPECT_EQ(held.size(), GetParam().held) << prompt;
    EXPECT_EQ(waiting.size(), GetParam().waiting) << prompt;
    EXPECT_EQ(zombies.size(), GetParam().zombies) << prompt;
    EXPECT_THAT(prompt, HasSubstr("ps -o pid,ppid,stat,cmd -p "));
    EXPECT_THAT(prompt, HasSubstr("ps -o pid,ppid,stat,cmd --ppid "));

    std::map<pid_t, pid_t> parent_seen;
    for (const pid_t pid : held) {
        const auto stat = fanout_trace::proc_stat(pid);
        ASSERT_TRUE(stat) << "held " << pid << " is gone";
        EXPECT_EQ(stat->state, 't') << "held " << pid;
        parent_seen[pid] = stat->parent;
    }
    for (const pid_t pid : waiting) {
        const auto stat = fanout_trace::proc_stat(pid);
        ASSERT_TRUE(stat) << "waiting " << pid << " is gone";
        EXPECT_EQ(stat->state, 'S') << "waiting " << pid;
        parent_seen[pid] = stat->parent;
    }
    for (const pid_t pid : zombies) {
        const auto stat = fanout_trace::proc_stat(pid);
        ASSERT_TRUE(stat) << "zombie " << pid << " is gone";
        EXPECT_EQ(stat->state, 'Z') << "zombie " << pid;
        EXPECT_TRUE(held.contains(stat->parent))
            << "zombie " << pid << " is under " << stat->parent << ", which is not held";
        parent_seen[pid] = stat->parent;
    }

    run.press_enter();
    EXPECT_EQ(wait_status_of(run.finish(), run.pid()), 0) << run.err();
    EXPECT_FALSE(exists(-run.pid())) << "a process of the run is left";

    const JsonReport report = read_back();
    std::size_t ended = 0;
    for (const auto& [pid, process] : report.processes) {
        EXPECT_EQ(process.exit_code, 0) << "pid " << pid;
        if (parent_seen.contains(pid)) {
            EXPECT_EQ(parent_seen[pid], process.parent) << "pid " << pid << ": /proc's parent is not the true one";
        } else {
            ++ended; // reaped by its parent's wait before the pause
            ASSERT_TRUE(process.reaped) << "pid " << pid;
            EXPECT_EQ(process.reaped->by, process.parent) << "pid " << pid;
        }
        if (zombies.contains(pid)) {
            // Its parent ended after the pause: the adopter reaped it.
            ASSERT_TRUE(process.reaped) << "pid " << pid;
            EXPECT_TRUE(process.reaped->by_adopter) << "pid " << pid;
        }
    }
    EXPECT_EQ(held.size() + waiting.size() + zombies.size() + ended, report.processes.size());
}

INSTANTIATE_TEST_SUITE_P(Programs, PauseAtTheZombies, testing::ValuesIn(programs),
                         [](const auto& test) { return std::string{test.param.name}; });

// A parent that asked the kernel to reap its children leaves no zombie:
// none is listed that ps could not find.
class PauseAtNoZombies : public TracedTest<testing::TestWithParam<const char*>> {};

TEST_P(PauseAtNoZombies, ListsNoneUnderAParentWhoseChildrenTheKernelReaps)
{
    PausedRun run{{"--pause=zombies", "-o", "/dev/null", fixture_path("reaps_another_way"), GetParam()}};
    const std::string prompt = run.read_prompt(Deadline::in(run_bound));
    const std::set<pid_t> held = listed_as(prompt, "held");
    ASSERT_THAT(prompt, HasSubstr(held.size() == 1 ? "let it go." : "let them go.")) << prompt;
    EXPECT_THAT(listed_as(prompt, "zombies"), testing::IsEmpty()) << prompt;
    EXPECT_THAT(prompt, HasSubstr("no zombie")) << prompt;
    for (const pid_t pid : held) {
        EXPECT_TRUE(exists(pid)) << "held " << pid << " is gone";
    }
    run.press_enter();
    EXPECT_EQ(wait_status_of(run.finish(), run.pid()), 0) << run.err();
}

INSTANTIATE_TEST_SUITE_P(Parents, PauseAtNoZombies, testing::Values("nocldwait"));

} // namespace
} // namespace fanout_test
