// SPDX-License-Identifier: MIT
// What --explore costs: runs a second on fanout and on the puzzles, and
// the runs that a complete exploration of each takes with the reduction
// and without it (every interleaving of the points), whose ratio is what
// the reduction is worth; and how both grow with the processes of a fan.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "explorer.hpp"
#include "signal_inbox.hpp"

namespace {

using fanout_trace::Reduction;

// Explores the program once, within a budget, its streams /dev/null as
// under --explore.
void explored(benchmark::State& state, const std::string& path, const std::vector<std::string>& args,
              Reduction reduction)
{
    // Opened once, for reading and writing, so that this one descriptor can stand for every
    // stream; it has to stay open until the last exploration has returned, hence the close after
    // the loop.
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    fanout_trace::Options options;
    options.path = path;
    // The path goes in first as argv[0], and the arguments follow it: a fan of 4 gets {path, "4"}.
    options.argv.push_back(path);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::fill(std::begin(options.streams), std::end(options.streams), nothing);
    options.own_process_group = true;
    options.bound = std::chrono::seconds(30);
    const fanout_trace::SignalInbox signals{{}};
    const fanout_trace::Budget budget{3000, std::chrono::seconds(40)};
    // Declared outside the loop because the counters below read it once the loop has ended; they
    // describe the last exploration.
    fanout_trace::Exploration found;
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
        found = fanout_trace::explore(options, budget, reduction, {}, signals);
        // The time reported is the one the exploration gives for itself, which counts only because
        // each benchmark here is registered with UseManualTime.
        state.SetIterationTime(std::chrono::duration<double>(found.took).count());
    }
    ::close(nothing);
    state.counters["runs"] = static_cast<double>(found.runs);
    state.counters["outcomes"] = static_cast<double>(found.outcomes.size());
    // At 0 the exploration stopped short, so its runs are not the full count and their ratio to
    // another benchmark's runs does not give the worth of the reduction.
    state.counters["complete"] = found.complete ? 1 : 0;
    // The floor of a nanosecond keeps the division from being by zero; 120 runs in 0.5 s give 240.
    state.counters["runs_per_second"] =
        static_cast<double>(found.runs) / std::max(1e-9, std::chrono::duration<double>(found.took).count());
}

void puzzle(benchmark::State& state, const char* path, const char* argument, bool reduced)
{
    // An empty argument becomes no argument at all, so the program sees argc 1 and not an empty
    // argv[1].
    explored(state, path, argument[0] == '\0' ? std::vector<std::string>{} : std::vector<std::string>{argument},
             reduced ? Reduction::partial_order : Reduction::none);
}

void fan(benchmark::State& state, bool reduced)
{
    // The number counts the first process too: 4 means one parent and three children.
    explored(state, FANOUT_EXPLORE_FAN, {std::to_string(state.range(0))},
             reduced ? Reduction::partial_order : Reduction::none);
}

} // namespace

// Registers a pair for each puzzle, alike but for the reduction, with the suffix pasted onto the
// name. One iteration is one whole exploration. The last statement has no semicolon, as the line
// that uses the macro supplies it.
#define FANOUT_PUZZLE(name, path, argument)                                                                            \
    BENCHMARK_CAPTURE(puzzle, name##_reduced, path, argument, true)                                                    \
        ->Iterations(1)                                                                                                \
        ->UseManualTime()                                                                                              \
        ->Unit(benchmark::kMillisecond);                                                                               \
    BENCHMARK_CAPTURE(puzzle, name##_every_interleaving, path, argument, false)                                        \
        ->Iterations(1)                                                                                                \
        ->UseManualTime()                                                                                              \
        ->Unit(benchmark::kMillisecond)

FANOUT_PUZZLE(parent_and_child_print, FANOUT_PUZZLE_DIR "/parent_and_child_print", "");
FANOUT_PUZZLE(unflushed_before_fork, FANOUT_PUZZLE_DIR "/unflushed_before_fork", "");
FANOUT_PUZZLE(loop_with_wait, FANOUT_PUZZLE_DIR "/loop_with_wait", "wait");
// The same executable as the line above, told apart by its argument alone.
FANOUT_PUZZLE(loop_without_wait, FANOUT_PUZZLE_DIR "/loop_with_wait", "");
FANOUT_PUZZLE(chain_of_three_names_parents, FANOUT_PUZZLE_DIR "/chain_of_three_names_parents", "");
FANOUT_PUZZLE(waits_once, FANOUT_PUZZLE_DIR "/waits_once", "");
FANOUT_PUZZLE(fanout, FANOUT_EXECUTABLE, "");
BENCHMARK_CAPTURE(fan, reduced, true)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The same sizes as the reduced fan, so that the two can be compared size by size.
BENCHMARK_CAPTURE(fan, every_interleaving, false)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
