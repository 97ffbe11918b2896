// SPDX-License-Identifier: MIT
// Every order of a run: the program run again and again, one process at a
// time, each run in another order, until every order that can change what
// is seen has been run or the budget is spent; with the distinct outcomes
// it printed, and each expectation judged in every run.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "expectation.hpp"
#include "follow.hpp"
#include "outcome.hpp"
#include "run.hpp"
#include "signal_inbox.hpp"

namespace fanout_trace {

// How much an exploration may run: a number of runs, a span of time, or
// both (whichever is spent first).
struct Budget {
    std::optional<std::size_t> runs;
    std::optional<std::chrono::steady_clock::duration> time;
};

// The budget that --explore takes: "500", "30s", "500,30s"; nothing where
// the text is none of these.
std::optional<Budget> parse_budget(std::string_view text);

// The budget where none is given: enough for a classroom puzzle of a few
// forks to be explored whole, short enough to wait for.
inline constexpr std::size_t default_runs = 2000;
inline constexpr std::chrono::seconds default_time{60};

// Which orders are run: those that the reduction says may differ (dynamic
// partial-order reduction), or every one (for a measure of the reduction,
// and for the tests that check it).
enum class Reduction { partial_order, none };

struct ExploredOutcome {
    RunOutcome outcome;
    std::size_t count = 0; // runs that gave it
    std::size_t first = 0; // the number of the first run that gave it, from 1
    Run run;               // that run, whose recorded order prints it again
    std::string replay;    // the replay file written for it, where one was
};

// An expectation judged in every run.
struct ExpectationInEveryRun {
    std::size_t broken = 0;          // runs in which it was not met
    std::optional<Run> first_broken; // the first of them
    std::string why;                 // the verdict of that run, in words
    std::string replay;              // the replay file written for it, where one was
};

struct Exploration {
    std::size_t runs = 0;
    // Every order that can change what is seen was run, and every run kept
    // to its order: these are all the outcomes the program can have.
    bool complete = false;
    // Why the exploration ended before it was complete: the budget, a
    // signal, a run that could not start.
    std::string stopped;
    // Where the program did not fit an exploration, each said once: a run
    // that left its order, threads, input, the clock.
    std::vector<std::string> misfits;
    std::vector<ExploredOutcome> outcomes;
    std::vector<ExpectationInEveryRun> expectations; // one for each given
    Run first;           // the first run, for what a report of one run says (the program, a failure)
    int stop_signal = 0; // where a signal ended it
    // Where the exploration looked for given lines: the outcome that
    // printed exactly those, once one did (the search stops there).
    std::optional<std::size_t> printed;
    std::chrono::steady_clock::duration took{};
};

// Explores the program of `options` (which names no order) within the
// budget, judging `expectations` in every run.
// Where `wanted` is given, the search stops at the first run that printed
// exactly those lines (possible.hpp).
Exploration explore(const Options& options, const Budget& budget, Reduction reduction,
                    const std::vector<Expectation>& expectations, const SignalInbox& signals,
                    const std::vector<std::string>* wanted = nullptr);

} // namespace fanout_trace
