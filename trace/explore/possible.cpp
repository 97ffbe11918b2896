// SPDX-License-Identifier: MIT
// Whether a given output is one a program can print.
#include "possible.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace fanout_trace {

namespace {

bool digit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool outside(const std::string& name)
{
    return name == "1" || name == "tracer" || name == "subreaper";
}

// The renaming so far: each number of the expected lines to the name it
// stands for, and each process's place to its number.
struct Renaming {
    std::map<std::string, std::string> name_of;
    std::map<std::string, std::string> number_of;
};

// Whether the number, in an expected line, may stand where the outcome
// names `name`, under the renaming, which it may extend.
bool number_fits(const std::string& number, const std::string& name, Renaming& renaming)
{
    // 1 is init, the adopter of the orphans of a run, never one of its
    // processes: read as one, a line that names init would match lines
    // that name a parent that still runs.
    if (number == "1" && !outside(name)) {
        return false;
    }
    const auto named = renaming.name_of.find(number);
    if (named != renaming.name_of.end()) {
        return named->second == name || (outside(named->second) && outside(name));
    }
    if (!outside(name)) {
        if (renaming.number_of.contains(name)) {
            return false;
        }
        renaming.number_of[name] = number;
    }
    renaming.name_of[number] = name;
    return true;
}

// Whether the name is written out at `in` of the expected line, as the
// outcome writes it, and not as the start of a longer number.
bool written_out(const std::string& expected, std::size_t in, const std::string& name)
{
    return expected.compare(in, name.size(), name) == 0 &&
           (name.empty() || !digit(name.back()) || in + name.size() == expected.size() ||
            !digit(expected[in + name.size()]));
}

// Whether the expected line is the marked one, under the renaming, which
// it may extend.
bool line_matches(const std::string& marked, const std::string& expected, Renaming& renaming)
{
    Renaming trial = renaming;
    std::size_t at = 0;
    std::size_t in = 0;
    while (at < marked.size()) {
        if (marked[at] != name_start) {
            if (in >= expected.size() || expected[in] != marked[at]) {
                return false;
            }
            ++at;
            ++in;
            continue;
        }
        const auto end = marked.find(name_end, at);
        const std::string name = marked.substr(at + 1, end - at - 1);
        at = end + 1;
        if (written_out(expected, in, name)) {
            in += name.size();
            continue;
        }
        std::size_t stop = in;
        while (stop < expected.size() && digit(expected[stop])) {
            ++stop;
        }
        if (stop == in || !number_fits(expected.substr(in, stop - in), name, trial)) {
            return false;
        }
        in = stop;
    }
    if (in != expected.size()) {
        return false;
    }
    renaming = std::move(trial);
    return true;
}

// The line with each number written as #, to tell lines of one kind.
std::string shape_of(const std::string& line)
{
    std::string shape;
    for (std::size_t at = 0; at < line.size();) {
        if (line[at] == name_start) {
            at = line.find(name_end, at) + 1;
            shape += '#';
        } else if (digit(line[at])) {
            while (at < line.size() && digit(line[at])) {
                ++at;
            }
            shape += '#';
        } else if (line[at] == '[') {
            // A place written out, as "[0, 2]".
            const auto end = line.find(']', at);
            const bool place =
                end != std::string::npos && std::all_of(line.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                                        line.begin() + static_cast<std::ptrdiff_t>(end),
                                                        [](char c) { return digit(c) || c == ',' || c == ' '; });
            if (place) {
                shape += '#';
                at = end + 1;
            } else {
                shape += line[at++];
            }
        } else {
            shape += line[at++];
        }
    }
    return shape;
}

std::string plain(const std::string& marked)
{
    std::string text;
    for (const char c : marked) {
        if (c != name_start && c != name_end) {
            text += c;
        }
    }
    return text;
}

// The lines that the outcomes which print the first `matched` expected
// lines print next, as " | " between them.
std::string next_lines(const std::vector<RunOutcome>& outcomes, const std::vector<std::string>& expected,
                       std::size_t matched);

} // namespace

namespace {

// How many of the expected lines, from the first, the marked lines are,
// and the renaming that they make.
std::size_t match_lines(const std::vector<std::string>& marked, const std::vector<std::string>& expected,
                        Renaming& renaming)
{
    std::size_t matched = 0;
    while (matched < marked.size() && matched < expected.size() &&
           line_matches(marked[matched], expected[matched], renaming)) {
        ++matched;
    }
    return matched;
}

} // namespace

std::size_t lines_matched(const std::vector<std::string>& marked, const std::vector<std::string>& expected)
{
    Renaming renaming;
    return match_lines(marked, expected, renaming);
}

bool named_later(const std::vector<std::string>& marked, const std::vector<std::string>& expected,
                 const std::string& name)
{
    Renaming renaming;
    const std::size_t matched = match_lines(marked, expected, renaming);
    const auto number = renaming.number_of.find(name);
    const std::string& word = number != renaming.number_of.end() ? number->second : name;
    for (std::size_t at = matched; at < expected.size(); ++at) {
        for (auto in = expected[at].find(word); in != std::string::npos; in = expected[at].find(word, in + 1)) {
            const bool starts = in == 0 || !digit(expected[at][in - 1]);
            if (starts && written_out(expected[at], in, word)) {
                return true;
            }
        }
    }
    return false;
}

bool prints_exactly(const RunOutcome& outcome, const std::vector<std::string>& expected)
{
    return outcome.marked.size() == expected.size() && lines_matched(outcome.marked, expected) == expected.size();
}

namespace {

std::string next_lines(const std::vector<RunOutcome>& outcomes, const std::vector<std::string>& expected,
                       std::size_t matched)
{
    std::set<std::string> next;
    for (const auto& outcome : outcomes) {
        if (outcome.marked.size() > matched && lines_matched(outcome.marked, expected) >= matched) {
            next.insert(plain(outcome.marked[matched]));
        }
    }
    std::string list;
    for (const auto& each : next) {
        list += (list.empty() ? "" : " | ") + each;
    }
    return list;
}

std::size_t most_of_a_kind(const std::vector<RunOutcome>& outcomes, const std::string& shape)
{
    std::size_t most = 0;
    for (const auto& outcome : outcomes) {
        most = std::max(most, static_cast<std::size_t>(
                                  std::count_if(outcome.marked.begin(), outcome.marked.end(),
                                                [&](const std::string& each) { return shape_of(each) == shape; })));
    }
    return most;
}

} // namespace

std::string why_not_possible(const std::vector<RunOutcome>& outcomes, const std::vector<std::string>& expected,
                             std::size_t& line)
{
    std::size_t best = 0;
    for (const auto& outcome : outcomes) {
        best = std::max(best, lines_matched(outcome.marked, expected));
    }
    line = best + 1;
    if (best == expected.size()) {
        // Every line could be printed so, but the orders that print them
        // print more after them.
        return "every order that prints these " + std::to_string(best) +
               " lines prints more after them: the output ends too soon, and line " + std::to_string(line) +
               " would be one of: " + next_lines(outcomes, expected, best);
    }
    const std::string shape = shape_of(expected[best]);
    const std::size_t most = most_of_a_kind(outcomes, shape);
    const auto seen = static_cast<std::size_t>(
        std::count_if(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(best) + 1,
                      [&](const std::string& each) { return shape_of(each) == shape; }));
    const std::string quoted = "line " + std::to_string(line) + ", \"" + expected[best] + "\"";
    if (most == 0) {
        return quoted + ", is printed by no order at all: no process of the program prints a line like it";
    }
    if (seen > most) {
        return quoted + ", would be line number " + std::to_string(seen) +
               " of its kind, and no order prints more than " + std::to_string(most) +
               " of them: each process that prints it prints it once";
    }
    const std::string next = next_lines(outcomes, expected, best);
    return quoted + ", cannot come there: after the lines before it, every order prints next " +
           (next.empty() ? std::string{"nothing more"} : "one of: " + next) +
           " (with each pid as its place in the tree); the process that prints it does not exist yet, has not "
           "got there, or has a parent in another state than the line says";
}

} // namespace fanout_trace
