// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "input.hpp"
#include "launch.hpp"
#include "output.hpp"
#include "reap.hpp"

namespace fanout_test {

// The executable under test, as the build gives it.
const std::string& program_path();

// The executable as it is released: the checks of the file itself judge this
// one, which is program_path() but in a sanitized build.
const std::string& release_program_path();

// The floor: a program built the same way that only returns from main.
const std::string& floor_program_path();

// The standard streams a test gives the program: standard input of the given
// kind, by default a pipe that the test holds open and never writes (a
// program that read it would wait for ever, and fail its bound), standard
// output of the given kind, standard error a pipe. One set may serve many
// runs at once.
class RunStreams {
public:
    explicit RunStreams(Stdout out, Stdin in = Stdin::held_open_pipe) : input_(in), output_(out) {}

    StandardStreams for_program() const
    {
        return StandardStreams{input_.program_end(), output_.program_end(), errors_.write.get()};
    }

    // Once every run has been started: drops the test's copies of the ends
    // the programs hold, so that end of file comes when the last one ends.
    void close_program_ends();

    // Reads standard output and standard error to their end.
    bool drain(const Deadline& deadline);

    // What the program wrote, once every run is over and drained.
    std::string out() const { return output_.text(drained_[1]); }
    const std::string& err() const { return drained_[0]; }

private:
    InputSource input_;
    Pipe errors_ = make_pipe();
    OutputSink output_;
    std::vector<std::string> drained_ = std::vector<std::string>(2);
};

// Everything one run of the program left behind, seen from the process that
// started it.
struct RunResult {
    pid_t launcher = -1;            // this process: the parent of the first
    pid_t first = -1;               // the process the test started
    std::string out;                // standard output, as the program wrote it
    std::string err;                // standard error
    std::vector<ProcessExit> exits; // every process of the run, reaped
    std::string problem;            // why the run could not be seen whole, if so
    pid_t adopter = -1;             // who adopts the orphans of the run, if not the launcher
};

// Runs `path` with RunStreams of the given kinds, and waits until standard
// output and standard error are at their end and every process of the run is
// reaped.
RunResult run_program(const std::string& path, Stdout kind, const LaunchOptions& options = {},
                      Stdin input = Stdin::held_open_pipe);

// run_program of the program under test.
inline RunResult run_fanout(Stdout kind, const LaunchOptions& options = {}, Stdin input = Stdin::held_open_pipe)
{
    return run_program(program_path(), kind, options, input);
}

// The run was seen to its end, nothing came on standard error, and exactly
// `processes` processes ended, each with exit status 0.
std::vector<std::string> quiet_exit_violations(const RunResult& run, std::size_t processes = 16);

// All that holds for a whole run whose standard output can be read back:
// quiet_exit_violations, whole_run_violations of its output, and the
// processes that ended are exactly those that printed a finish line.
std::vector<std::string> complete_run_violations(const RunResult& run);

} // namespace fanout_test
