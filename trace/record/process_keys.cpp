// SPDX-License-Identifier: MIT
// The keys of a run's processes, and the move of a process whose pid came
// back to a key of its own.
#include "process_keys.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace fanout_trace {

namespace {

// The last `from` in `keys` becomes `to`. From the back: the process that
// gives up its pid ended not long before, in a run that makes many, so its
// entries are near the end.
void replace_last(std::vector<pid_t>& keys, pid_t from, pid_t to)
{
    const auto found = std::find(keys.rbegin(), keys.rend(), from);
    if (found != keys.rend()) {
        *found = to;
    }
}

} // namespace

pid_t retire(Run& run, pid_t pid)
{
    auto entry = run.processes.extract(pid);
    if (entry.empty()) {
        return -1;
    }
    // The map is in order of keys, so the largest key given so far is last.
    const pid_t largest = run.processes.empty() ? 0 : std::prev(run.processes.end())->first;
    const pid_t key = largest >= retired_keys ? largest + 1 : retired_keys;
    entry.key() = key;
    const Process& moved = run.processes.insert(std::move(entry)).position->second;
    const auto maker = run.processes.find(moved.parent);
    if (maker != run.processes.end()) {
        replace_last(maker->second.children, pid, key);
    }
    for (const pid_t child : moved.children) {
        const auto made = run.processes.find(child);
        if (made != run.processes.end()) {
            made->second.parent = key;
        }
    }
    replace_last(run.end_order, pid, key);
    if (run.first == pid) {
        run.first = key;
    }
    return key;
}

pid_t pid_of(const Run& run, pid_t key)
{
    if (key < retired_keys) {
        return key;
    }
    const auto found = run.processes.find(key);
    return found == run.processes.end() ? key : found->second.pid;
}

} // namespace fanout_trace
