// SPDX-License-Identifier: MIT
// What the terminal shows when --pause=zombies has held a run.
#include "zombie_prompt.hpp"

#include <algorithm>

#include "describe.hpp"

namespace fanout_trace {

// Sorts a paused run's processes into held, waiting and zombies, and words the prompt from those
// lists. The caller says which are waiting; another live process counts as held, and one that has
// ended and been reaped is left out. The sizes of the lists choose between singular and plural,
// and their pids fill the ps commands.
std::string zombie_prompt(const Run& run, const std::vector<pid_t>& waiting)
{
    std::vector<pid_t> held;
    std::vector<pid_t> zombies;
    for (const auto& [key, process] : run.processes) {
        if (!process.ended) {
            if (std::find(waiting.begin(), waiting.end(), process.pid) == waiting.end()) {
                held.push_back(process.pid);
            }
        } else if (!process.reaped) {
            // Ended, and its live parent has not waited for it.
            zombies.push_back(process.pid);
        }
    }
    std::vector<pid_t> all = held;
    all.insert(all.end(), waiting.begin(), waiting.end());
    all.insert(all.end(), zombies.begin(), zombies.end());
    std::sort(all.begin(), all.end());
    // The pids for --ppid are the live ones alone: the children of a process that has ended pass
    // to another parent, so a zombie's pid would find none.
    std::vector<pid_t> parents = all;
    parents.erase(std::remove_if(parents.begin(), parents.end(),
                                 [&zombies](pid_t pid) {
                                     return std::find(zombies.begin(), zombies.end(), pid) != zombies.end();
                                 }),
                  parents.end());

    // Each word agrees with the number it goes with: one parent is "it",
    // one zombie "a child".
    const auto its = [](std::size_t count) { return std::string{count == 1 ? "its" : "their"}; };
    const std::string asleep = " asleep in a wait for " + its(waiting.size()) + " children";
    std::string text = "\nfanout-trace: ";
    // With nobody held, the sentence starts from the sleepers, or it would open with 0 parents.
    // With two held and one waiting it reads "2 parents held at their exit, alive, 1 asleep in a
    // wait for its children".
    if (held.empty() && !waiting.empty()) {
        text += counted(waiting.size(), "parent", "parents") + asleep;
    } else {
        text += counted(held.size(), "parent", "parents") + " held at " + its(held.size()) + " exit, alive";
        if (!waiting.empty()) {
            text += ", " + std::to_string(waiting.size()) + asleep;
        }
    }
    // Held and waiting parents count together here, so one of each already gives "them".
    const std::string under = held.size() + waiting.size() == 1 ? " under it" : " under them";
    if (zombies.empty()) {
        text += ", and no zombie" + under + ":\n";
    } else {
        text += ", with " + counted(zombies.size(), "zombie", "zombies") + under + "\n(" +
                (zombies.size() == 1 ? "a child that has ended, and that no wait has reaped yet"
                                     : "children that have ended, and that no wait has reaped yet") +
                "):\n";
    }
    text += "  held: " + (held.empty() ? std::string{"none"} : pid_list(held)) + "\n";
    if (!waiting.empty()) {
        text += "  waiting: " + pid_list(waiting) + "\n";
    }
    text += "  zombies: " +
            (zombies.empty() ? std::string{"none (each parent reaped its children with wait)"} : pid_list(zombies)) +
            "\n";
    // Zombies count here as well, unlike in `under`: one held parent with one zombie is "under it"
    // but "Look at them".
    const std::string them = all.size() == 1 ? "it" : "them";
    text += "Look at " + them +
            " from another terminal, for instance with\n"
            "  ps -o pid,ppid,stat,cmd -p " +
            pid_list(all) + "\n  ps -o pid,ppid,stat,cmd --ppid " + pid_list(parents) +
            "\nwhere STAT is Z for a zombie and t for a process held at its exit;\n"
            "then press Enter here to let " +
            them + " go.\n";
    return text;
}

} // namespace fanout_trace
