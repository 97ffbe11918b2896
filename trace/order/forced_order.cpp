// SPDX-License-Identifier: MIT
// The order of one run of an exploration.
#include "forced_order.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "proc.hpp"
#include "run.hpp"

namespace fanout_trace {

// The calls that read and wrote, as /proc/PID/io counts them: every read
// of a pipe, a file or a terminal, and every write, whether or not the
// order stopped it there.
std::optional<ForcedOrder::Counters> ForcedOrder::counters_of(pid_t process)
{
    std::ifstream file{"/proc/" + std::to_string(process) + "/io"};
    std::string label;
    std::uint64_t value = 0;
    Counters counters;
    bool read_any = false;
    while (file >> label >> value) {
        if (label == "syscr:") {
            counters.reads = value;
            read_any = true;
        } else if (label == "syscw:") {
            counters.writes = value;
        }
    }
    return read_any ? std::optional{counters} : std::nullopt;
}

// What the process that went on at the last choice did on its way to the
// stop it is in now (or to its end, where it is gone: it ran no code of
// its own after its exit).
void ForcedOrder::look_back(const Run& run)
{
    if (last_ == -1 || choices_.empty()) {
        return;
    }
    const auto now = counters_of(last_);
    if (now) {
        choices_.back().reads = now->reads - std::min(now->reads, last_counters_.reads);
        choices_.back().writes = now->writes - std::min(now->writes, last_counters_.writes);
    }
    // SIGCHLD is 17: its bit in the mask of the signals caught, in hex.
    const std::string caught = status_field(std::to_string(last_), "SigCgt");
    if (caught.size() >= 5) {
        const char digit = caught[caught.size() - 5];
        const int value = digit >= 'a' ? digit - 'a' + 10 : digit - '0';
        choices_.back().catches_child_ends = (value & 1) != 0;
    }
    const std::string threads = status_field(std::to_string(last_), "Threads");
    if (!misfit_ && !threads.empty() && threads != "1") {
        // Named by its place alone, which every run that meets it shares,
        // so that the cause is said once.
        misfit_ = "the process at " + place_text(place_of(run, last_)) + " has " + threads +
                  " threads, whose order with each other no order of processes sets";
    }
    if (!misfit_) {
        if (const auto shared = shared_memory_of(last_)) {
            misfit_ = "the process at " + place_text(place_of(run, last_)) + " maps " + *shared +
                      " shared, which other processes can write and read with no call the order sees";
        }
    }
}

// A shared mapping of `process`, where it has one that another process may
// write or read with no call at all: "MAP_SHARED memory" for one of no file,
// else the file's path. Shared mappings of the system's own files under /usr,
// such as a locale's cache, are read-only there and left out.
std::optional<std::string> ForcedOrder::shared_memory_of(pid_t process)
{
    std::ifstream maps{"/proc/" + std::to_string(process) + "/maps"};
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields{line};
        std::string range;
        std::string permissions;
        std::string offset;
        std::string device;
        std::string inode;
        std::string path;
        fields >> range >> permissions >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        if (permissions.size() != 4 || permissions[3] != 's' || path.rfind("/usr/", 0) == 0) {
            continue;
        }
        return path.empty() || path.rfind("/dev/zero", 0) == 0 ? std::string{"MAP_SHARED memory"} : path;
    }
    return std::nullopt;
}

pid_t ForcedOrder::pick(const Candidates& candidates, const Run& run)
{
    look_back(run);
    std::vector<pid_t> keys;
    if (candidates.running != -1) {
        keys.push_back(candidates.running);
    }
    for (std::size_t at = 0; at < candidates.held.size(); ++at) {
        keys.push_back(candidates.held.at(at));
    }
    ForcedChoice choice;
    std::transform(keys.begin(), keys.end(), std::back_inserter(choice.could),
                   [&run](pid_t key) { return place_of(run, key); });
    const std::size_t index = choices_.size();
    if (index < prefix_.size() && !divergence_) {
        const auto found = std::find(choice.could.begin(), choice.could.end(), prefix_[index]);
        if (found == choice.could.end()) {
            divergence_ = "at its point " + std::to_string(index + 1) + " the process at " +
                          place_text(prefix_[index]) + ", which the order names, could not go on";
        } else {
            choice.chosen = static_cast<std::size_t>(found - choice.could.begin());
        }
    } else if (guide_) {
        const auto guided = guide_(keys, run);
        choice.chosen = guided && *guided < keys.size() ? *guided : 0;
    }
    last_ = keys[choice.chosen];
    last_counters_ = counters_of(last_).value_or(Counters{});
    choices_.push_back(std::move(choice));
    return last_;
}

} // namespace fanout_trace
