// SPDX-License-Identifier: MIT
#include "program_run.hpp"

#include <unistd.h>

#include "report_lines.hpp"

namespace fanout_test {

const std::string& program_path()
{
    // Built on the first call and kept until the program exits, so the reference handed out stays
    // good.
    static const std::string path{FANOUT_EXECUTABLE};
    return path;
}

const std::string& release_program_path()
{
    static const std::string path{FANOUT_RELEASE_EXECUTABLE};
    return path;
}

const std::string& floor_program_path()
{
    static const std::string path{FANOUT_FLOOR_EXECUTABLE};
    return path;
}

void RunStreams::close_program_ends()
{
    input_.close_program_end();
    // While the test itself holds this end open, reading standard error can never reach its end.
    // for_program has no standard error to give after this, so every launch must come first.
    errors_.write.reset();
    output_.close_program_end();
}

bool RunStreams::drain(const Deadline& deadline)
{
    // The order of the two ends fixes the order of the texts: err() reads drained_[0] and out()
    // reads drained_[1]. The name is qualified because the member function hides the free one.
    return fanout_test::drain({errors_.read.get(), output_.live_end()}, drained_, deadline);
}

RunResult run_program(const std::string& path, Stdout kind, const LaunchOptions& options, Stdin input)
{
    RunResult run;
    run.launcher = ::getpid();
    RunStreams streams{kind, input};
    run.first = launch(path, streams.for_program(), options);
    // From here on, each early return kills and reaps whatever is left of the group.
    GroupGuard guard{run.first};
    streams.close_program_ends();

    // One deadline covers both steps, so reaping gets only the time that draining has left.
    const auto deadline = Deadline::in(run_bound);
    // Reading comes before reaping, because a process that writes to a full pipe blocks until
    // someone reads, and would never end. On failure out and err stay empty and problem says why.
    if (!streams.drain(deadline)) {
        run.problem = "standard output or standard error still open when the bound ran out";
        return run;
    }
    if (!reap_group(run.first, deadline, run.exits)) {
        run.problem = "processes of the run still there when the bound ran out";
        return run;
    }
    // The group is empty by now, and the kernel may give its id to others, so the guard must not
    // signal it any more.
    guard.release();
    run.err = streams.err();
    run.out = streams.out();
    return run;
}

std::vector<std::string> quiet_exit_violations(const RunResult& run, std::size_t processes)
{
    std::vector<std::string> violations;
    if (!run.problem.empty()) {
        violations.push_back(run.problem);
    }
    if (!run.err.empty()) {
        violations.push_back("standard error is not empty: \"" + run.err + "\"");
    }
    // Violations are gathered rather than stopping at the first, so a wrong count is still
    // followed by the status of each process that did end badly.
    if (run.exits.size() != processes) {
        violations.push_back(std::to_string(run.exits.size()) + " processes ended, not " + std::to_string(processes));
    }
    for (const auto& exit : run.exits) {
        if (!exited_with_status_zero(exit.status)) {
            violations.push_back("process " + std::to_string(exit.pid) + " ended with wait status " +
                                 std::to_string(exit.status) + ", not exit status 0");
        }
    }
    return violations;
}

std::vector<std::string> complete_run_violations(const RunResult& run)
{
    auto violations = quiet_exit_violations(run);
    const auto report = parse_report(run.out);
    // The 16 finish lines match the default number of processes in quiet_exit_violations. An
    // adopter left at -1 is passed as none, and the launcher is then taken as the adopter.
    const auto more = whole_run_violations(report, run.first, run.launcher, 16,
                                           run.adopter > 0 ? std::optional{run.adopter} : std::nullopt);
    violations.insert(violations.end(), more.begin(), more.end());

    // Both sides are sets, so a pid printed or reaped twice does not show here; the checks above
    // catch it by count.
    if (finish_pids(report) != pids_of(run.exits)) {
        violations.emplace_back("the processes that ended are not those that printed a finish line");
    }
    return violations;
}

} // namespace fanout_test
