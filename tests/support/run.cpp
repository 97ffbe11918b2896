/*
 * Launches the program under test on pipes, reads what it writes until the streams close, reaps
 * its process group and judges the outcome. run_fanout gathers everything in a RunResult, which
 * the two violation functions turn into messages, an empty list meaning that all holds. A run that
 * outlasts its bound returns early with `problem` set and its output left empty, and that text
 * becomes the first violation.
 */
#include "run.hpp"

#include <unistd.h>

namespace fanout_test {

const std::string& program_path()
{
    static const std::string path{FANOUT_EXECUTABLE};
    return path;
}

RunResult run_fanout(Stdout kind, const LaunchOptions& options)
{
    RunResult run;
    run.launcher = ::getpid();
    Pipe input = make_pipe();
    Pipe errors = make_pipe();
    OutputSink output{kind};

    run.first = launch(program_path(), StandardStreams{input.read.get(), output.program_end(), errors.write.get()}, options);
    GroupGuard guard{run.first};
    // While a write end stays open in this process, the reading side sees no end of file, and
    // drain would wait until the deadline.
    input.read.reset();
    errors.write.reset();
    output.close_program_end();

    const auto deadline = Deadline::in(run_bound);
    std::vector<std::string> drained;
    if (!drain({errors.read.get(), output.live_end()}, drained, deadline)) {
        run.problem = "standard output or standard error still open when the bound ran out";
        return run;
    }
    // The same deadline bounds both waits, so time spent draining is taken from the time left to
    // reap.
    if (!reap_group(run.first, deadline, run.exits)) {
        run.problem = "processes of the run still there when the bound ran out";
        return run;
    }
    guard.release();
    // The texts come in the order of the descriptors given to drain: standard error, then output.
    run.err = drained[0];
    run.out = output.text(drained[1]);
    return run;
}

} // namespace fanout_test

#include <set>

#include <sys/wait.h>

#include "report.hpp"

namespace fanout_test {

std::vector<std::string> quiet_exit_violations(const RunResult& run, std::size_t processes)
{
    std::vector<std::string> violations;
    if (!run.problem.empty()) {
        violations.push_back(run.problem);
    }
    if (!run.err.empty()) {
        violations.push_back("standard error is not empty: \"" + run.err + "\"");
    }
    if (run.exits.size() != processes) {
        violations.push_back(std::to_string(run.exits.size()) + " processes ended, not " + std::to_string(processes));
    }
    for (const auto& exit : run.exits) {
        if (!WIFEXITED(exit.status) || WEXITSTATUS(exit.status) != 0) {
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
    const auto more = whole_run_violations(report, run.first, run.launcher);
    violations.insert(violations.end(), more.begin(), more.end());

    std::set<pid_t> printed;
    for (const auto& line : report.lines) {
        if (line.label == Label::finish) {
            printed.insert(line.pid);
        }
    }
    std::set<pid_t> ended;
    for (const auto& exit : run.exits) {
        ended.insert(exit.pid);
    }
    // Compared as sets, so order does not matter, and a finish line printed twice shows only in
    // whole_run_violations.
    if (printed != ended) {
        violations.emplace_back("the processes that ended are not those that printed a finish line");
    }
    return violations;
}

} // namespace fanout_test
