// SPDX-License-Identifier: MIT
// Who reaped a child whose end the tracer takes in only once its zombie is
// gone: its parent's kernel, at once, where the parent lives on (and
// ignores SIGCHLD); but where the parent has ended too, its end not yet
// taken in, the zombie went to an adopter, which may have reaped it first,
// and it was no reap at once. The recorder asks the lookup it is given, so
// the moment of each look is set here, as a tracer under load meets it.
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "process_lookup.hpp"
#include "recorder.hpp"

namespace fanout_test {
namespace {

constexpr pid_t tracer = 100;
constexpr pid_t first = 200;
constexpr pid_t parent = 300;
constexpr pid_t child = 400;

// The processes as a look at this moment finds them; a pid not here is gone.
class Looks final : public fanout_trace::ProcessLookup {
public:
    void found(pid_t pid, const fanout_trace::ProcStat& stat) { stats_[pid] = stat; }
    void gone(pid_t pid) { stats_.erase(pid); }
    void ignoring(pid_t pid, bool ignores) { ignoring_[pid] = ignores; }

    std::string executable(pid_t /*pid*/) const override { return "/bin/program"; }
    std::optional<fanout_trace::ProcStat> stat(pid_t pid) const override
    {
        const auto entry = stats_.find(pid);
        return entry == stats_.end() ? std::nullopt : std::optional{entry->second};
    }
    bool ignores_sigchld(pid_t pid) const override { return ignoring_.contains(pid) && ignoring_.at(pid); }

private:
    std::map<pid_t, fanout_trace::ProcStat> stats_;
    std::map<pid_t, bool> ignoring_;
};

fanout_trace::ProcStat in_state(char state, pid_t of)
{
    fanout_trace::ProcStat stat;
    stat.state = state;
    stat.parent = of;
    return stat;
}

struct Late {
    const char* name;
    char parents_state; // as the look at the child's end finds it; 0 for gone
    bool parent_ignores_sigchld;
    bool reaped_at_once;
};

std::ostream& operator<<(std::ostream& out, const Late& late)
{
    return out << late.name;
}

class ChildGoneWhenItsEndIsTakenIn : public testing::TestWithParam<Late> {};

TEST_P(ChildGoneWhenItsEndIsTakenIn, WasReapedAtOnceOnlyWhereItsParentLivesOn)
{
    Looks looks;
    fanout_trace::Run run;
    run.tracer = tracer;
    fanout_trace::Recorder recorder{run, 0, looks};
    recorder.first_process(first, "/bin/program");
    recorder.exec_done(first, "/bin/program");
    recorder.fork_made(first, parent, recorder.start_fork_call(first), false);
    recorder.fork_made(parent, child, recorder.start_fork_call(parent), false);

    // The child's end, taken in once its zombie is gone.
    if (GetParam().parents_state != 0) {
        looks.found(parent, in_state(GetParam().parents_state, first));
    }
    looks.ignoring(parent, GetParam().parent_ignores_sigchld);
    recorder.at_exit(child);
    recorder.ended(child, 0);
    // Then the parent's.
    looks.gone(parent);
    recorder.ended(parent, 0);

    const auto& reaped = run.processes.at(child).reaped;
    ASSERT_TRUE(reaped);
    EXPECT_EQ(reaped->at_once, GetParam().reaped_at_once);
    EXPECT_EQ(reaped->by, GetParam().reaped_at_once ? parent : -1) << "-1: its adopter";
    EXPECT_FALSE(run.processes.at(child).adopted_by) << "it ended before its parent";
}

INSTANTIATE_TEST_SUITE_P(Looks, ChildGoneWhenItsEndIsTakenIn,
                         testing::Values(Late{"parent_alive_and_ignoring", 'S', true, true},
                                         Late{"parent_a_zombie", 'Z', false, false},
                                         Late{"parent_gone", 0, false, false}),
                         [](const auto& test) { return std::string{test.param.name}; });

} // namespace
} // namespace fanout_test
