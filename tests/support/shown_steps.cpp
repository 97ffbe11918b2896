// SPDX-License-Identifier: MIT
#include "shown_steps.hpp"

#include <fstream>
#include <sstream>

namespace fanout_test {

namespace {

// Splits at the commas: "12,15" gives 12 and 15, and an empty list gives none. An item without a
// number makes std::stol throw.
std::vector<pid_t> numbers_in(const std::string& list)
{
    std::vector<pid_t> pids;
    std::istringstream in{list};
    for (std::string number; std::getline(in, number, ',');) {
        pids.push_back(static_cast<pid_t>(std::stol(number)));
    }
    return pids;
}

// The pid a tree line names: the first digits after its drawing.
pid_t pid_of_line(const std::string& line)
{
    const auto start = line.find_first_of("0123456789");
    // std::stol stops at the first character that is not a digit, so the rest of the line does no
    // harm.
    return start == std::string::npos ? -1 : static_cast<pid_t>(std::stol(line.substr(start)));
}

} // namespace

// Walks the lines with a little state: `step` is the step being filled, `in_tree` says whether
// plain lines still belong to its tree, and `last_whole` whether its question has come.
std::vector<ShownStep> parse_steps(const std::string& shown)
{
    const std::string heading = "fanout-trace: step ";
    std::vector<ShownStep> steps;
    std::istringstream in{shown};
    ShownStep* step = nullptr;
    bool in_tree = false;
    bool last_whole = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back(); // the terminal's CR LF
        }
        if (line.starts_with(heading)) {
            steps.emplace_back();
            // Taken anew after each emplace_back, which may move the steps and leave an older
            // pointer dangling.
            step = &steps.back();
            const auto colon = line.find(": ", heading.size());
            // "fanout-trace: step 12: x" gives the number 12 and the event "x"; the search starts
            // after the heading, which has a colon of its own.
            step->number = std::stoul(line.substr(heading.size(), colon - heading.size()));
            step->event = line.substr(colon + 2);
            in_tree = true;
            last_whole = false;
            continue;
        }
        if (step == nullptr) {
            continue;
        }
        if (line.ends_with(step_question)) {
            last_whole = true;
        } else if (line.starts_with("Every process of the run is held") || line.starts_with("No process of the run")) {
            // This sentence closes the tree. Only after it are the pstree and ps commands looked
            // for, since until then a line goes into the tree as it stands.
            in_tree = false;
        } else if (in_tree) {
            step->tree.push_back(line);
            if (line.ends_with("   <-")) {
                step->marked = pid_of_line(line);
            }
        } else if (line.starts_with("  pstree -p ")) {
            // 12 is the length of the prefix just matched, as 29 is for the ps command below;
            // change them together.
            step->tops.push_back(static_cast<pid_t>(std::stol(line.substr(12))));
        } else if (line.starts_with("  ps -o pid,ppid,stat,cmd -p ")) {
            step->alive = numbers_in(line.substr(29));
        }
    }
    // A step is whole once its question is there.
    if (!steps.empty() && !last_whole) {
        steps.pop_back();
    }
    return steps;
}

char state_of(pid_t pid)
{
    std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
    std::string text;
    std::getline(stat, text);
    // The state follows the command's name, which is in parentheses and
    // may hold anything.
    const auto close = text.rfind(") ");
    // In "7 (a) b) S 1" the last ") " is the one before S, so a parenthesis in the name does not
    // mislead. A file that cannot be read leaves the text empty and gives '?'.
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

} // namespace fanout_test
