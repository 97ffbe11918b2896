// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "launch.hpp"
#include "reap.hpp"

namespace fanout_test {

// fanout-trace --pause or --step in a session of its own, with a
// pseudo-terminal as its controlling terminal, as a learner runs it at a
// terminal.
class PausedRun {
public:
    explicit PausedRun(const std::vector<std::string>& args);

    pid_t pid() const { return pid_; }

    // What the terminal shows up to the prompt, which ends "let them go."
    // (or "let it go." for one process), or less if the bound ran out.
    std::string read_prompt(const Deadline& deadline) { return read_until(" go.", deadline); }

    // What the terminal shows up to `text`, or less if the bound ran out.
    std::string read_until(const std::string& text, const Deadline& deadline);

    void press_enter() const { type("\n"); }
    // Types `text` at the terminal, as a learner would.
    void type(const std::string& text) const;
    // From here the terminal passes a carriage return on as it is, as one
    // set with `stty -icrnl` does, rather than as a line feed.
    void keep_carriage_returns() const;

    // Waits for fanout-trace to end and reaps every process of its group.
    std::vector<ProcessExit> finish();

    const std::string& err() const { return err_text_; }

private:
    UniqueFd master_;
    Pipe out_;
    Pipe err_;
    pid_t pid_ = -1;
    std::unique_ptr<GroupGuard> guard_;
    std::string err_text_;
};

// The pids that the pause prompt lists, on the line after its first.
std::vector<pid_t> listed_pids(const std::string& prompt);

} // namespace fanout_test
