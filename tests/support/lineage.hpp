// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <set>

#include "run.hpp"

namespace fanout_test {

// The program's four fork passes, numbered 0 to 3.
inline constexpr int passes = 4;

// A process of a run is named by its lineage: the set of passes in which it
// and each of its ancestors below the first process were made, as bits (bit k
// for pass k). The first process is 0; the child it makes in pass 1 is 0b0010;
// that child's child from pass 3 is 0b1010. The sixteen lineages are the
// sixteen subsets of the four passes: the binomial tree of order 4. The
// tracer records each process's lineage so.
using Lineage = decltype(fanout_trace::Process::lineage);

// Whether the fork that `lineage` calls in pass `pass` is to fail.
using ForkFailure = std::function<bool(Lineage lineage, int pass)>;

// The processes a run has when the forks that `fails` names fail and every
// other fork succeeds: each process forks in every pass after the one that
// made it.
inline std::set<Lineage> expected_lineages(const ForkFailure& fails)
{
    std::set<Lineage> lineages{0};
    for (int pass = 0; pass < passes; ++pass) {
        const std::set<Lineage> before = lineages;
        for (const Lineage parent : before) {
            if (!fails || !fails(parent, pass)) {
                lineages.insert(parent | (1U << pass));
            }
        }
    }
    return lineages;
}

} // namespace fanout_test
