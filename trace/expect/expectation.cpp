// SPDX-License-Identifier: MIT
// What a run is expected to have made, as --expect says it, and the verdict
// on a run: each expectation met or not, and why.
#include "expectation.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <numeric>
#include <utility>

#include <sys/wait.h>

#include "choice.hpp"
#include "describe.hpp"
#include "process_keys.hpp"

namespace fanout_trace {

namespace {

// Parses what --expect asks for and judges a run against it. parse_expectation cuts off a place
// after the last '@' and hands the rest to known_in, which reads a shape, a count or a condition.
// judge then passes each expectation to judged for the whole run, or to judged_at, which judges
// the tree below each process made at that place. Trees are lists of node indices in which a
// parent comes before its children, an order that TreeNumbers and sizes_of need. A verdict starts
// as not met, so a judgement that gives up early leaves it so.
constexpr std::string_view forms =
    "give one of binomial:N, chain:N, fan:N, tree:(...) (a pair of parentheses for each process, holding its "
    "children, as tree:((())()) for binomial:2), processes=N, exit=N, no-orphans, reaped, lines=N (on every "
    "descriptor), lines:stdout=N, lines:stderr=N, start-once or true-parents, and after any but start-once "
    "@LINE, @LINE:COLUMN or @FILE:LINE for the processes made by that call alone";

// The largest shapes that may be asked for: binomial:20 is a million
// processes, far beyond what a run can make under the process limit.
constexpr std::size_t most_binomial_passes = 20;
// Two to the power of 20, or 1048576: what binomial:20 makes, and the limit for chain, fan and
// tree as well.
constexpr std::size_t most_shape_processes = std::size_t{1} << most_binomial_passes;

// Takes the text only where the whole of it is digits that fit. from_chars reads no sign or blank
// for an unsigned type and stops at the first other character, so "-1" and "12a" both give none,
// as do an empty text and a number too large.
std::optional<std::size_t> number_in(std::string_view digits)
{
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// Grows the list while walking it. For two passes, the first node gets nodes 1 (pass 0) and 2
// (pass 1), node 1 gets node 3 (pass 1), and the others get none: four nodes, written ((())()).
// Zero passes leave the first process alone.
Shape binomial(std::size_t passes)
{
    // Node 0 is the first process, with no children yet; pass -1 says that no known pass made it,
    // and makes its own loop start at pass 0.
    Shape shape{{{}}, {-1}};
    // A process made in pass k makes one child in each later pass.
    for (std::size_t at = 0; at < shape.children.size(); ++at) {
        for (int pass = shape.pass[at] + 1; pass < static_cast<int>(passes); ++pass) {
            // The size before the new node is added is that node's index, so this comes before
            // emplace_back, which may also move the lists.
            shape.children[at].push_back(shape.children.size());
            shape.children.emplace_back();
            shape.pass.push_back(pass);
        }
    }
    return shape;
}

// Each node is the one child of the node before it, so chain(3) is ((())). The passes stay at -1,
// untold, and match then orders these children by the run's instead of by pass.
Shape chain(std::size_t processes)
{
    Shape shape{{{}}, {-1}};
    for (std::size_t at = 1; at < processes; ++at) {
        shape.children[at - 1].push_back(at);
        shape.children.emplace_back();
        shape.pass.push_back(-1);
    }
    return shape;
}

// Every later node hangs below node 0, made in passes 0, 1 and so on: fan(3) is (()()) with passes
// 0 and 1. The count includes the parent.
Shape fan(std::size_t processes)
{
    Shape shape{{{}}, {-1}};
    for (std::size_t at = 1; at < processes; ++at) {
        shape.children[0].push_back(at);
        shape.children.emplace_back();
        shape.pass.push_back(static_cast<int>(at - 1));
    }
    return shape;
}

// A tree in parentheses, one pair for each process, holding its children.
std::optional<Shape> tree_in(std::string_view text, std::string& why)
{
    Shape shape;
    // The indices of the pairs not closed yet, the innermost last; a new '(' becomes a child of
    // that one. For "(()())" node 0 stays open while nodes 1 and 2 open and close below it.
    std::vector<std::size_t> open;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '(') {
            // No pair is open but a node exists, so the first process was already closed. The
            // zero-based `at` is, counted from one, the place of the ')' just before: in "()()"
            // the second '(' is at 2, and the message names character 2.
            if (open.empty() && !shape.children.empty()) {
                why = "the tree has more than one first process: after the pair that closes at character " +
                      std::to_string(at) + " comes another; put every process inside the first pair";
                return std::nullopt;
            }
            // Checked before the node is added, so a long text is refused without storing more
            // than the limit.
            if (shape.children.size() == most_shape_processes) {
                why = "the tree has more than " + std::to_string(most_shape_processes) + " processes";
                return std::nullopt;
            }
            if (!open.empty()) {
                shape.children[open.back()].push_back(shape.children.size());
            }
            open.push_back(shape.children.size());
            shape.children.emplace_back();
            shape.pass.push_back(-1);
        } else if (c == ')') {
            if (open.empty()) {
                why = "the ')' at character " + std::to_string(at + 1) + " closes no '('";
                return std::nullopt;
            }
            open.pop_back();
        } else {
            why = std::string{"the tree holds '"} + c + "' at character " + std::to_string(at + 1) +
                  "; write it with '(' and ')' alone, no blanks";
            return std::nullopt;
        }
    }
    if (shape.children.empty()) {
        why = "the tree is empty; write one pair of parentheses for each process, as tree:(()) for a parent and "
              "its child";
        return std::nullopt;
    }
    if (!open.empty()) {
        why = std::to_string(open.size()) + (open.size() == 1 ? " '(' is" : " '(' are") +
              " not closed; add the ')' that " + (open.size() == 1 ? "closes it" : "close them");
        return std::nullopt;
    }
    return shape;
}

// `name` has to be one of `shapes`, which known_in checks first: a name that is not tree, binomial
// or chain is built as a fan.
std::optional<Shape> shape_in(std::string_view name, std::string_view value, std::string& why)
{
    if (name == "tree") {
        return tree_in(value, why);
    }
    const auto count = number_in(value);
    // binomial counts passes, and none is a valid run of one process; chain and fan count
    // processes, the first among them, so they start at 1.
    const std::size_t least = name == "binomial" ? 0 : 1;
    const std::size_t most = name == "binomial" ? most_binomial_passes : most_shape_processes;
    if (!count || *count < least || *count > most) {
        why = "'" + std::string{value} + "' is not a number of " +
              (name == "binomial" ? "fork passes" : std::string{"processes"}) + " from " + std::to_string(least) +
              " to " + std::to_string(most);
        return std::nullopt;
    }
    if (name == "binomial") {
        return binomial(*count);
    }
    return name == "chain" ? chain(*count) : fan(*count);
}

struct Named {
    std::string_view name;
    Expectation::Kind kind;
};

// These share one kind because the name matters only while parsing: shape_in turns it into a tree,
// and judging sees the tree alone.
constexpr Named shapes[] = {{"binomial", Expectation::Kind::shape},
                            {"chain", Expectation::Kind::shape},
                            {"fan", Expectation::Kind::shape},
                            {"tree", Expectation::Kind::shape}};
constexpr Named counts[] = {{"processes", Expectation::Kind::processes},
                            {"exit", Expectation::Kind::exit},
                            {"lines", Expectation::Kind::lines}};
constexpr Named conditions[] = {{"no-orphans", Expectation::Kind::no_orphans},
                                {"reaped", Expectation::Kind::reaped},
                                {"start-once", Expectation::Kind::start_once},
                                {"true-parents", Expectation::Kind::true_parents}};

// The streams whose lines may be counted alone, as lines:NAME=N, and their
// descriptors.
constexpr Choice<int> lone_streams[] = {{"stdout", 1, ""}, {"stderr", 2, ""}};

// Looks a name up in one of the tables, whole and by exact case; null where the table has no such
// entry.
template <std::size_t N>
const Named* named(const Named (&table)[N], std::string_view name)
{
    const auto* found =
        std::find_if(std::begin(table), std::end(table), [name](const Named& entry) { return entry.name == name; });
    return found == std::end(table) ? nullptr : found;
}

// cppcheck-suppress constParameter ; `why` is written where the count is refused
std::optional<Expectation> count_in(const Named& count, std::string_view value, std::string& why)
{
    const auto number = number_in(value);
    const bool exit_code = count.kind == Expectation::Kind::exit;
    // A run has at least its first process, so processes=0 could not be met and is refused; exit=0
    // and lines=0 are ordinary requests.
    const std::size_t least = count.kind == Expectation::Kind::processes ? 1 : 0;
    // WEXITSTATUS yields eight bits, so an exit status above 255 could match no process.
    if (!number || *number < least || (exit_code && *number > 255)) {
        const char* wanted = exit_code                                    ? "an exit status from 0 to 255"
                             : count.kind == Expectation::Kind::processes ? "a number of processes of 1 or more"
                                                                          : "a number of lines";
        why.assign("'" + std::string{value} + "' is not " + wanted);
        return std::nullopt;
    }
    Expectation expectation;
    expectation.kind = count.kind;
    expectation.number = *number;
    return expectation;
}

// lines:STREAM=N, the lines of one stream.
std::optional<Expectation> stream_lines_in(std::string_view stream, std::string_view value, std::string& why)
{
    const auto fd = chosen(lone_streams, stream);
    if (!fd) {
        why = "'" + std::string{stream} + "' is not a stream whose lines are counted alone: give stdout or stderr";
        return std::nullopt;
    }
    // The number follows the same rules as in a plain lines=N. The lookup cannot give null, since
    // "lines" is in `counts`.
    auto expectation = count_in(*named(counts, "lines"), value, why);
    if (expectation) {
        expectation->stream = *fd;
    }
    return expectation;
}

// How the expectation is written wrongly, where it names a known one.
std::optional<Expectation> known_in(std::string_view text, std::string& why)
{
    const auto colon = text.find(':');
    const auto equals = text.find('=');
    // Whichever of ':' and '=' comes first ends the name. In "lines:stdout=3" the colon is at 5
    // and the equals sign at 12, so the stream is the six characters between them and the number
    // is what follows.
    if (colon != std::string_view::npos && (equals == std::string_view::npos || colon < equals)) {
        const std::string_view name = text.substr(0, colon);
        if (name == "lines" && equals != std::string_view::npos) {
            return stream_lines_in(text.substr(colon + 1, equals - colon - 1), text.substr(equals + 1), why);
        }
        if (named(shapes, name) != nullptr) {
            auto shape = shape_in(name, text.substr(colon + 1), why);
            if (!shape) {
                return std::nullopt;
            }
            // The kind is not set here: that this is judged as a shape rests on shape being the
            // default kind of an Expectation.
            Expectation expectation;
            expectation.shape = std::move(*shape);
            return expectation;
        }
        // A known name with the wrong sign gets its own text back corrected: "exit:3" is answered
        // with "exit=3", and below "chain=3" with "chain:3".
        if (named(counts, name) != nullptr) {
            why = std::string{name} + " takes its number after '=', as " + std::string{name} + "=" +
                  std::string{text.substr(colon + 1)};
            return std::nullopt;
        }
    }
    if (equals != std::string_view::npos) {
        const std::string_view name = text.substr(0, equals);
        if (const Named* count = named(counts, name)) {
            return count_in(*count, text.substr(equals + 1), why);
        }
        if (named(shapes, name) != nullptr) {
            why = std::string{name} + " takes its size after ':', as " + std::string{name} + ":" +
                  std::string{text.substr(equals + 1)};
            return std::nullopt;
        }
        if (named(conditions, name) != nullptr) {
            why = std::string{name} + " takes no value";
            return std::nullopt;
        }
    }
    // Conditions stand alone, so the whole text must be the name; "reaped " with a blank after it
    // is none of them.
    if (const Named* condition = named(conditions, text)) {
        Expectation expectation;
        expectation.kind = condition->kind;
        return expectation;
    }
    if (named(shapes, text) != nullptr || named(counts, text) != nullptr) {
        why = std::string{text} + " needs its " + (named(shapes, text) != nullptr ? "size" : "number");
        return std::nullopt;
    }
    why = "it is none of the expectations";
    return std::nullopt;
}

// A process of the run, as a sentence names it: with the call that made
// it, where the run found that call's place.
std::string name_of(const Run& run, pid_t key)
{
    const Process& process = run.processes.at(key);
    // The comma at the end closes the phrase, as the callers go on with " has 2 children" or a
    // colon. A first process that a fork pass made, as in a part of a run, takes the longer
    // wording below.
    if (key == run.first && process.pass < 0) {
        return "the first process, " + std::to_string(process.pid) + ",";
    }
    std::string text = "process " + std::to_string(process.pid) + " (made in pass " + std::to_string(process.pass) +
                       " by " + std::to_string(pid_of(run, process.parent));
    // place_text may be empty although a call site is recorded; the sentence then leaves the call
    // out.
    if (process.made_at && !place_text(*process.made_at).empty()) {
        text += " with " + call_site_text(*process.made_at);
    }
    return text + ")";
}

// A process's pid for a list in a sentence, with the place of the call
// that made it where the run found one: "1235 (made at chain.c:9:13)".
std::string pid_and_place(const Process& process)
{
    const std::string place = process.made_at ? place_text(*process.made_at) : "";
    return std::to_string(process.pid) + (place.empty() ? "" : " (made at " + place + ")");
}

// The place after '@': LINE, LINE:COLUMN, FILE:LINE or FILE:LINE:COLUMN.
std::optional<CallPlace> place_in(std::string_view text, std::string& why)
{
    // The text cut at every ':', which gives at least one part even for an empty text, so front()
    // below has something to read.
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    CallPlace place;
    // A file's name first, where the first part is not a number.
    if (parts.size() >= 2 && !number_in(parts.front())) {
        // In "andor.c:5" the first part is no number and becomes the file, leaving "5" as the
        // line; in "12:9" it is a number, so no file is named. A lone "andor.c" stays where it is
        // and is refused as a line.
        place.file = std::string{parts.front()};
        parts.erase(parts.begin());
    }
    const auto line = number_in(parts.front());
    // A column left out becomes 0, which made_at_place takes as any column. That is why a 0 that
    // was written out is refused below.
    const auto column = parts.size() == 2 ? number_in(parts.back()) : std::optional<std::size_t>{0};
    // Keeps both numbers within what a 32-bit int holds, so the casts below lose nothing.
    constexpr std::size_t most = 10'000'000;
    if (parts.size() > 2 || !line || *line == 0 || *line > most || !column || *column > most ||
        (parts.size() == 2 && *column == 0)) {
        why = "after '@' comes the place of a call in the program's source: a line (@12), a line and a column "
              "(@12:9), or either after the file's name (@andor.c:5)";
        return std::nullopt;
    }
    place.line = static_cast<int>(*line);
    place.column = static_cast<int>(*column);
    return place;
}

// The run's tree of processes as a shape, its nodes' keys beside it: each
// process's children in the order the tree report draws them.
struct RunShape {
    // Node i of the shape is the process keys[i]; the two lists must grow together, or a
    // difference would be told of the wrong process.
    Shape shape;
    std::vector<pid_t> keys;
};

RunShape shape_of(const Run& run)
{
    RunShape made;
    // No first process gives a shape without a node, which match could not start from; judge lets
    // no such run come here.
    if (!run.processes.contains(run.first)) {
        return made;
    }
    made.shape = Shape{{{}}, {-1}};
    made.keys = {run.first};
    // `keys` is also the queue: it grows while the loop walks it, so parents come before their
    // children, level by level, without recursion.
    for (std::size_t at = 0; at < made.keys.size(); ++at) {
        for (const Branch& branch : branches(run, run.processes.at(made.keys[at]))) {
            // A branch without a child is a fork that failed. It made no process and has no node,
            // so it cannot make a shape differ.
            if (branch.child != nullptr) {
                made.shape.children[at].push_back(made.keys.size());
                made.shape.children.emplace_back();
                made.shape.pass.push_back(branch.child->pass);
                made.keys.push_back(branch.key);
            }
        }
    }
    return made;
}

// Gives each node of both trees a number that two nodes share exactly when
// the trees below them are the same, children in any order: bottom up, a
// node's number is that of its children's numbers, sorted.
class TreeNumbers {
public:
    // Both trees must be numbered by the same object, or equal numbers would mean nothing. A leaf
    // has the empty list, and gets 0 where it is the first seen; a node with one leaf has [0] and
    // gets 1; a node with one of each has [0, 1] and gets 2, in whichever order its children
    // stand.
    std::vector<std::size_t> of(const Shape& shape)
    {
        std::vector<std::size_t> numbers(shape.children.size());
        // A node's children come after it, so from the last node back each
        // one's children are numbered before it.
        for (std::size_t at = shape.children.size(); at-- > 0;) {
            std::vector<std::size_t> below;
            below.reserve(shape.children[at].size());
            std::transform(shape.children[at].begin(), shape.children[at].end(), std::back_inserter(below),
                           [&numbers](std::size_t child) { return numbers[child]; });
            // Sorting is what makes the order of the children not count.
            std::sort(below.begin(), below.end());
            // The new number is the count of lists known before the insertion, so it is unused
            // until now. Where the list is already known, try_emplace changes nothing and returns
            // the entry that holds its number.
            numbers[at] = known_.try_emplace(std::move(below), known_.size()).first->second;
        }
        return numbers;
    }

private:
    // The sorted numbers of a node's children, to the number of that tree; kept from one call of
    // `of` to the next.
    std::map<std::vector<std::size_t>, std::size_t> known_;
};

std::vector<std::size_t> sizes_of(const Shape& shape)
{
    // Each node counts itself, then adds its children from the last node back, when their sums are
    // complete: a chain of three gives 3, 2, 1.
    std::vector<std::size_t> sizes(shape.children.size(), 1);
    for (std::size_t at = shape.children.size(); at-- > 0;) {
        for (const std::size_t child : shape.children[at]) {
            sizes[at] += sizes[child];
        }
    }
    return sizes;
}

// The two trees matched node by node from the top: below a pair, each of
// the run's children goes with an expected one whose tree is the same where
// there is one, and the rest with the rest, largest with largest. Where a
// pair first differs in its number of children, depth first in the order
// the run's children are drawn, is the first difference.
struct Matching {
    std::vector<std::vector<std::size_t>> expected_order;                // each expected node's children, as drawn
    std::optional<std::pair<std::size_t, std::size_t>> first_difference; // expected node, run's node
};

// What the matching knows of each node of both trees: the number of the
// tree below it, and its size.
struct Known {
    std::vector<std::size_t> expected_numbers;
    std::vector<std::size_t> actual_numbers;
    std::vector<std::size_t> expected_sizes;
    std::vector<std::size_t> actual_sizes;
};

// For each of the run's children `made`, the index in `wanted` of the
// expected child it stands for, where there is one left.
std::vector<std::optional<std::size_t>> partners(const std::vector<std::size_t>& wanted,
                                                 const std::vector<std::size_t>& made, const Known& known)
{
    std::vector<bool> taken(wanted.size(), false);
    std::vector<std::optional<std::size_t>> partner(made.size());
    // Equal trees are paired first, each with the first free one of its number. Which of several
    // equal ones is taken makes no difference to the result, as the trees below them have the same
    // form.
    for (std::size_t i = 0; i < made.size(); ++i) {
        for (std::size_t j = 0; j < wanted.size() && !partner[i]; ++j) {
            if (!taken[j] && known.expected_numbers[wanted[j]] == known.actual_numbers[made[i]]) {
                taken[j] = true;
                partner[i] = j;
            }
        }
    }
    std::vector<std::size_t> left_wanted;
    std::vector<std::size_t> left_made;
    for (std::size_t j = 0; j < wanted.size(); ++j) {
        if (!taken[j]) {
            left_wanted.push_back(j);
        }
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
        if (!partner[i]) {
            left_made.push_back(i);
        }
    }
    // What is left differs somewhere. Pairing by size, largest first, keeps the comparison close:
    // expected trees of 4 and 2 processes against one of 3 pair the 3 with the 4. The sort is
    // stable, so equal sizes keep their order.
    std::stable_sort(left_wanted.begin(), left_wanted.end(), [&](std::size_t x, std::size_t y) {
        return known.expected_sizes[wanted[x]] > known.expected_sizes[wanted[y]];
    });
    std::stable_sort(left_made.begin(), left_made.end(), [&](std::size_t x, std::size_t y) {
        return known.actual_sizes[made[x]] > known.actual_sizes[made[y]];
    });
    // Runs to the end of the shorter list: a surplus child of the run keeps no partner, and a
    // surplus expected child is named by none.
    for (std::size_t k = 0; k < std::min(left_wanted.size(), left_made.size()); ++k) {
        partner[left_made[k]] = left_wanted[k];
    }
    return partner;
}

// The expected children in the order of the run's that they stand for,
// those that stand for none last.
std::vector<std::size_t> matched_order(const std::vector<std::size_t>& wanted,
                                       const std::vector<std::optional<std::size_t>>& partner)
{
    std::vector<bool> placed(wanted.size(), false);
    std::vector<std::size_t> order;
    for (const auto& j : partner) {
        if (j) {
            order.push_back(wanted[*j]);
            placed[*j] = true;
        }
    }
    // An expected child that the run did not make still has to be drawn, so it goes at the end.
    for (std::size_t j = 0; j < wanted.size(); ++j) {
        if (!placed[j]) {
            order.push_back(wanted[j]);
        }
    }
    return order;
}

// Walks both trees together from their first nodes, so each must have one. Where every pair
// visited has as many children on both sides, each child has a partner down to the leaves and the
// trees are the same; so no first difference means that the expectation is met.
Matching match(const Shape& expected, const Shape& actual)
{
    TreeNumbers numbering;
    Known known;
    known.expected_numbers = numbering.of(expected);
    known.actual_numbers = numbering.of(actual);
    known.expected_sizes = sizes_of(expected);
    known.actual_sizes = sizes_of(actual);
    // The order starts as the expected tree's own, which is what nodes below an unmatched child
    // keep, since the walk does not reach them.
    Matching matching{expected.children, std::nullopt};
    std::vector<std::pair<std::size_t, std::size_t>> to_visit{{0, 0}};
    while (!to_visit.empty()) {
        const auto [e, a] = to_visit.back();
        to_visit.pop_back();
        const auto& wanted = expected.children[e];
        const auto& made = actual.children[a];
        // Kept once and not replaced. The walk goes on after it, because the order of the children
        // further down is still wanted for the drawing.
        if (!matching.first_difference && wanted.size() != made.size()) {
            matching.first_difference = std::pair{e, a};
        }
        const auto partner = partners(wanted, made, known);
        // Children whose passes the shape tells are drawn in pass order, as
        // the run's are; the others as the run's children they stand for.
        const bool passes_told = std::all_of(wanted.begin(), wanted.end(),
                                             [&expected](std::size_t child) { return expected.pass[child] >= 0; });
        // binomial and fan tell the passes, chain and tree do not. A node without children passes
        // this test too, and its empty list is simply copied.
        if (passes_told) {
            auto& in_pass_order = matching.expected_order[e] = wanted;
            std::stable_sort(in_pass_order.begin(), in_pass_order.end(),
                             [&expected](std::size_t x, std::size_t y) { return expected.pass[x] < expected.pass[y]; });
        } else {
            matching.expected_order[e] = matched_order(wanted, partner);
        }
        // Backwards onto the stack, so that the first child is visited first.
        for (std::size_t i = made.size(); i-- > 0;) {
            // A child without a partner arises only where the run made more children than
            // expected, which was noted above as a difference, so there is nothing to compare it
            // with.
            if (partner[i]) {
                to_visit.emplace_back(wanted[*partner[i]], made[i]);
            }
        }
    }
    return matching;
}

// A tree in parentheses, each node's children in the order given.
std::string parenthesized(const std::vector<std::vector<std::size_t>>& children)
{
    if (children.empty()) {
        return "";
    }
    std::string text;
    // A node to open, or (as its bitwise complement) one to close.
    std::vector<std::size_t> to_visit{0};
    while (!to_visit.empty()) {
        const std::size_t next = to_visit.back();
        to_visit.pop_back();
        // The complement of an index is a huge number, as ~0 is the largest std::size_t, so it
        // lies beyond the list and cannot be taken for a node.
        if (next >= children.size()) {
            text += ')';
            continue;
        }
        text += '(';
        // Pushed before the children, so it comes off after them and closes the pair around them.
        // For a parent and its child: '(' for 0, '(' for 1, then ')' for each, giving "(())". Deep
        // chains need no recursion this way.
        to_visit.push_back(~next);
        const auto& below = children[next];
        for (std::size_t k = below.size(); k-- > 0;) {
            to_visit.push_back(below[k]);
        }
    }
    return text;
}

std::string children_text(std::size_t count)
{
    return counted(count, "child", "children");
}

// Both trees drawn, the first difference marked in each.
ShapeDifference drawn_difference(const Run& run, const Shape& expected, const Matching& matching,
                                 const RunShape& actual)
{
    ShapeDifference drawn;
    drawn.expected.resize(expected.children.size());
    for (std::size_t at = 0; at < expected.children.size(); ++at) {
        // The drawn nodes keep the indices of the shape, so that the pair in first_difference can
        // mark them directly. A node whose pass the shape does not tell is called a child.
        drawn.expected[at].text = at == 0                  ? "first"
                                  : expected.pass[at] >= 0 ? "pass " + std::to_string(expected.pass[at])
                                                           : "child";
        drawn.expected[at].children = matching.expected_order[at];
    }
    drawn.actual.resize(actual.shape.children.size());
    for (std::size_t at = 0; at < actual.shape.children.size(); ++at) {
        const Process& process = run.processes.at(actual.keys[at]);
        // A process that no pass made is named by its program, the others by their pass.
        drawn.actual[at].text =
            std::to_string(process.pid) +
            (process.pass < 0 ? " " + c_escaped(base_name(process.program)) : " pass " + std::to_string(process.pass));
        drawn.actual[at].children = actual.shape.children[at];
    }
    if (matching.first_difference) {
        // One node in each tree gets its mark, and the two stand for each other. Only the number
        // of children is compared there, so the marks give those counts.
        const auto [e, a] = *matching.first_difference;
        drawn.expected[e].text += " <- " + children_text(expected.children[e].size());
        drawn.actual[a].text += " <- " + children_text(actual.shape.children[a].size()) + ", " +
                                std::to_string(expected.children[e].size()) + " expected";
    }
    return drawn;
}

void judge_shape(Verdict& verdict, const Shape& expected, const Run& run)
{
    const RunShape actual = shape_of(run);
    const Matching matching = match(expected, actual.shape);
    // Both trees are written out whether or not the expectation is met; the drawing is added below
    // only where it is not.
    verdict.expected_tree = parenthesized(matching.expected_order);
    verdict.actual_tree = parenthesized(actual.shape.children);
    verdict.met = !matching.first_difference;
    const std::size_t made = actual.shape.children.size();
    const std::size_t wanted = expected.children.size();
    if (verdict.met) {
        verdict.detail = "the run made this tree, " + counted(made, "process", "processes");
        return;
    }
    verdict.detail = "the run made another tree: " + counted(made, "process", "processes");
    // The totals can agree while the trees differ. For chain:3 against a parent with two children
    // both have three processes, and the first difference tells it: the first process has 2
    // children, 1 expected.
    if (made != wanted) {
        verdict.detail += ", " + std::to_string(wanted) + " expected";
    }
    const auto [e, a] = *matching.first_difference;
    verdict.detail += "; the first difference: " + name_of(run, actual.keys[a]) + " has " +
                      children_text(actual.shape.children[a].size()) + ", " +
                      std::to_string(expected.children[e].size()) + " expected";
    verdict.difference = drawn_difference(run, expected, matching, actual);
}

// A list of processes' pids for a sentence, the first few of them.
std::string some_of(const std::vector<std::string>& items)
{
    // Seven items give the first five, then " and 2 more"; five or fewer are all listed.
    constexpr std::size_t shown = 5;
    std::string text;
    for (std::size_t at = 0; at < std::min(items.size(), shown); ++at) {
        text += (at == 0 ? "" : ", ") + items[at];
    }
    if (items.size() > shown) {
        text += " and " + std::to_string(items.size() - shown) + " more";
    }
    return text;
}

void judge_exit(Verdict& verdict, std::size_t code, const Run& run)
{
    std::vector<std::string> others;
    for (const Keyed& keyed : in_order_made(run)) {
        const Process& process = *keyed.process;
        // WEXITSTATUS has a meaning only after WIFEXITED, so the order of these tests matters. A
        // process that a signal ended, or that has not ended, matches no status and is listed
        // among the others.
        if (!process.ended || !WIFEXITED(process.status) ||
            static_cast<std::size_t>(WEXITSTATUS(process.status)) != code) {
            others.push_back(pid_and_place(process) + " " + end_text(process));
        }
    }
    verdict.met = others.empty();
    verdict.detail =
        verdict.met ? (run.processes.size() == 1 ? "the one process"
                                                 : "all " + std::to_string(run.processes.size()) + " processes") +
                          std::string{" exited with status "} + std::to_string(code)
                    : std::to_string(others.size()) + " of " + counted(run.processes.size(), "process", "processes") +
                          " did not exit with status " + std::to_string(code) + ": " + some_of(others);
}

void judge_orphans(Verdict& verdict, const Run& run)
{
    std::vector<std::string> orphans;
    for (const Keyed& keyed : in_order_made(run)) {
        const Process& process = *keyed.process;
        // The first process is left out, as its parent is not one of the processes judged; in a
        // part of a run that keeps the adoption of the part's own root from counting.
        if (keyed.key != run.first && process.adopted_by) {
            // The tree marks an adoption only where it changed the printed
            // parent: say so where the orphan had printed its parent first.
            const pid_t parent = pid_of(run, process.parent);
            // An optional pid, so a process that printed no parent compares unequal and the remark
            // is left out.
            const auto printed = printed_parent_pid(process);
            orphans.push_back(pid_and_place(process) + " (adopted by " + std::to_string(*process.adopted_by) +
                              " when " + std::to_string(parent) + " ended" +
                              (printed == parent ? ", after it had printed " + std::to_string(parent) + " as its parent"
                                                 : std::string{}) +
                              ")");
        }
    }
    verdict.met = orphans.empty();
    verdict.detail = verdict.met ? "no process outlived its parent"
                                 : counted(orphans.size(), "process", "processes") + " outlived " +
                                       (orphans.size() == 1 ? "its parent: " : "their parents: ") + some_of(orphans);
}

void judge_reaped(Verdict& verdict, const Run& run)
{
    std::vector<std::string> not_by_parent;
    std::size_t below_first = 0;
    // The tree below a process that a call made is judged as a run of its own.
    const bool whole_run = run.processes.at(run.first).pass < 0;
    const std::string below = whole_run ? " below the first" : " below it";
    for (const Keyed& keyed : in_order_made(run)) {
        if (keyed.key == run.first) {
            continue; // its parent is the tracer
        }
        ++below_first;
        const Process& process = *keyed.process;
        const std::string pid = pid_and_place(process);
        if (!process.reaped) {
            not_by_parent.push_back(pid + " never reaped");
        } else if (process.reaped->by != process.parent) {
            not_by_parent.push_back(pid + " reaped by " +
                                    (process.reaped->by < 0 ? std::string{"its adopter"}
                                                            : std::to_string(pid_of(run, process.reaped->by))) +
                                    ", not its parent " + std::to_string(pid_of(run, process.parent)));
        }
    }
    verdict.met = not_by_parent.empty();
    // With no process below the first there is nothing to reap, and the expectation is met with a
    // sentence of its own.
    verdict.detail =
        verdict.met ? (below_first == 0
                           ? (whole_run ? std::string{"the first process made none to reap"} : "it made none to reap")
                           : (below_first == 1 ? "the one process" + below
                                               : "each of the " + std::to_string(below_first) + " processes" + below) +
                                 " was reaped by its own parent")
                    : counted(not_by_parent.size(), "process", "processes") + " of " + std::to_string(below_first) +
                          below + (not_by_parent.size() == 1 ? " was not reaped by its" : " were not reaped by their") +
                          " own parent: " + some_of(not_by_parent);
}

// The lines written on one descriptor, or on all of them; and the bytes
// written there that could not be read, whose lines are not counted.
Totals lines_on(const Run& run, std::optional<int> stream)
{
    // Without a stream, the sums are those of the whole run on all descriptors; for one stream
    // they are added up here from each write's own counts.
    if (!stream) {
        return totals(run);
    }
    Totals sum;
    for (const auto& [key, process] : run.processes) {
        for (const Write& write : process.writes) {
            if (write.fd == *stream) {
                sum.lines += write.lines;
                sum.unread_bytes += write.unread;
            }
        }
    }
    return sum;
}

void judge_lines(Verdict& verdict, const Expectation& expectation, const Run& run)
{
    const Totals sum = lines_on(run, expectation.stream);
    // Lines in bytes that could not be read are missing from the sum, so even a sum that agrees
    // proves nothing. The verdict stays not met, with the reason.
    if (sum.unread_bytes > 0) {
        verdict.detail =
            "the lines cannot be counted: " + counted(sum.unread_bytes, "byte", "bytes") + " written could not be read";
        return;
    }
    const std::size_t wanted = expectation.number;
    verdict.met = sum.lines == wanted;
    // A stream is 1 or 2 where there is one, as lone_streams offers no other, so the last wording
    // can stand for 2.
    const char* where = !expectation.stream        ? " written, on standard output, standard error and any other "
                                                     "descriptor together"
                        : *expectation.stream == 1 ? " written on standard output"
                                                   : " written on standard error";
    verdict.detail =
        counted(sum.lines, "line", "lines") + where + (verdict.met ? "" : ", " + std::to_string(wanted) + " expected");
}

// Each process that printed a parent named its true parent, or the adopter
// that its parent's end gave it; none printed an id that was neither, and
// none printed none.
void judge_true_parents(Verdict& verdict, const Run& run)
{
    std::vector<std::string> untrue;
    std::size_t printed = 0;
    for (const Keyed& keyed : in_order_made(run)) {
        const Process& process = *keyed.process;
        const auto printed_pid = printed_parent_pid(process);
        const pid_t parent = pid_of(run, process.parent);
        const std::string pid = std::to_string(process.pid);
        // A missing parent counts against the run and not as a process to skip, and it stays out
        // of `printed`.
        if (!printed_pid) {
            untrue.push_back(pid + " printed no parent_pid");
            continue;
        }
        ++printed;
        // The adopter may be unset, and then compares unequal to a printed pid. A process with
        // parent 100 that 1 adopted may have printed either 100 or 1; 57 would be listed with
        // both.
        if (*printed_pid != parent && printed_pid != process.adopted_by) {
            untrue.push_back(pid + " printed " + std::to_string(*printed_pid) + ", its parent was " +
                             std::to_string(parent) +
                             (process.adopted_by ? " and then " + std::to_string(*process.adopted_by) : std::string{}));
        }
    }
    verdict.met = untrue.empty();
    verdict.detail = verdict.met ? (printed == 1 ? std::string{"the one process printed its true parent"}
                                                 : "each of the " + std::to_string(printed) +
                                                       " processes printed its true parent, or the adopter it had then")
                                 : counted(untrue.size(), "process", "processes") + " of " +
                                       std::to_string(run.processes.size()) + " did not print a parent that " +
                                       (untrue.size() == 1 ? "it" : "they") + " had: " + some_of(untrue);
}

// The whole lines in bytes, and what is left after the last line feed.
std::vector<std::string> whole_lines(const std::string& bytes)
{
    // What follows the last line feed is dropped: "a\nb" gives "a" alone. An empty line is kept as
    // an empty string.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t feed = bytes.find('\n'); feed != std::string::npos; feed = bytes.find('\n', start)) {
        lines.push_back(bytes.substr(start, feed - start));
        start = feed + 1;
    }
    return lines;
}

// What each process wrote on each file descriptor, joined, so that a line
// written in pieces counts as one.
std::map<std::pair<pid_t, int>, std::string> streams_of(const Run& run)
{
    // By process key and descriptor, so that pieces written by two processes, or on two
    // descriptors, are not joined into one line. The map keeps no order of time between streams,
    // which counting does not need.
    std::map<std::pair<pid_t, int>, std::string> streams;
    for (const auto& [key, process] : run.processes) {
        for (const Write& write : process.writes) {
            streams[{key, write.fd}] += write.bytes;
        }
    }
    return streams;
}

// When the first process first called fork, made or not; none if it never did.
std::optional<Micros> first_fork_of(const Run& run, const Process& first)
{
    std::optional<Micros> at;
    for (const pid_t child : first.children) {
        // A child's start stands for the moment of the fork that made it. The child must still be
        // in the run, as at() throws for a missing key.
        const Micros started = run.processes.at(child).started_us;
        at = at ? std::min(*at, started) : started;
    }
    // A fork that failed counts as well, so the earliest call is found even where it made nothing.
    for (const FailedFork& failed : first.failed_forks) {
        at = at ? std::min(*at, failed.at_us) : failed.at_us;
    }
    return at;
}

void judge_start_once(Verdict& verdict, const Run& run)
{
    for (const auto& [key, process] : run.processes) {
        const auto& writes = process.writes;
        // A single dropped byte anywhere could hide a second copy of a line, so the whole
        // comparison is given up and the verdict stays not met.
        if (std::any_of(writes.begin(), writes.end(), [](const Write& write) { return bytes_dropped(write) > 0; })) {
            verdict.detail = "what was written cannot be compared: " + std::to_string(process.pid) +
                             " wrote bytes that were not kept or could not be read";
            return;
        }
    }
    const Process& first = run.processes.at(run.first);
    const auto first_fork = first_fork_of(run, first);
    std::map<int, std::string> before_fork;
    for (const Write& write : first.writes) {
        // A write at the very microsecond of the fork counts as before it. Where the first process
        // never called fork, all that it wrote does.
        if (!first_fork || write.at_us <= *first_fork) {
            before_fork[write.fd] += write.bytes;
        }
    }
    std::vector<std::string> early;
    for (const auto& [fd, bytes] : before_fork) {
        const auto lines = whole_lines(bytes);
        // Taken per descriptor, as a line is whole only within its own stream.
        early.insert(early.end(), lines.begin(), lines.end());
    }
    // Nothing to count does not mean met: a line still in the buffer at the fork is what this
    // expectation is there to show, so the reason tells how that comes about.
    if (early.empty()) {
        verdict.detail = "the first process wrote no whole line before its first fork: a line printed but left in "
                         "its buffer then is copied into every child (flush standard output before forking)";
        return;
    }
    // How often each early line appears over all processes and descriptors, the first process's
    // own writing included. An uncopied line therefore has 1, and one that a child wrote again has
    // 2.
    std::map<std::string, std::size_t> times;
    for (const auto& [stream, bytes] : streams_of(run)) {
        for (const std::string& line : whole_lines(bytes)) {
            if (std::find(early.begin(), early.end(), line) != early.end()) {
                ++times[line];
            }
        }
    }
    // The first early line that was not written exactly once. A line that the first process itself
    // wrote twice before forking fails too, as the count does not ask who wrote it.
    const auto again =
        std::find_if(early.begin(), early.end(), [&times](const std::string& line) { return times[line] != 1; });
    if (again != early.end()) {
        verdict.detail = "\"" + c_escaped(*again) + "\", which the first process wrote before its first fork, " +
                         "was written " + std::to_string(times[*again]) + " times";
        return;
    }
    verdict.met = true;
    verdict.detail = early.size() == 1 ? "\"" + c_escaped(early.front()) +
                                             "\", which the first process wrote before its first fork, was written once"
                                       : "each of the " + std::to_string(early.size()) +
                                             " lines that the first process wrote before its first fork was "
                                             "written once";
}

Verdict judged(const Expectation& expectation, const Run& run)
{
    Verdict verdict{expectation.asked, false, "", "", "", std::nullopt};
    // Each judgement fills in `met` and `detail`; only a shape also sets the trees and, where it
    // differs, the drawn difference.
    switch (expectation.kind) {
    case Expectation::Kind::shape:
        judge_shape(verdict, expectation.shape, run);
        break;
    case Expectation::Kind::processes:
        verdict.met = run.processes.size() == expectation.number;
        verdict.detail = counted(run.processes.size(), "process", "processes") +
                         (verdict.met ? "" : ", " + std::to_string(expectation.number) + " expected");
        break;
    case Expectation::Kind::exit:
        judge_exit(verdict, expectation.number, run);
        break;
    case Expectation::Kind::no_orphans:
        judge_orphans(verdict, run);
        break;
    case Expectation::Kind::reaped:
        judge_reaped(verdict, run);
        break;
    case Expectation::Kind::lines:
        judge_lines(verdict, expectation, run);
        break;
    case Expectation::Kind::true_parents:
        judge_true_parents(verdict, run);
        break;
    case Expectation::Kind::start_once:
        judge_start_once(verdict, run);
        break;
    }
    return verdict;
}

// Whether a call made at `site` stands at `place`.
bool made_at_place(const std::optional<CallSite>& site, const CallPlace& place)
{
    // A place that the run is unsure of matches nothing, so no process is judged on a guess. The
    // file is compared without its directories, so a call in src/andor.c stands at @andor.c:5, and
    // without a file the line may be in any source.
    return site && site->unsure.empty() && !site->file.empty() && site->line == place.line &&
           (place.column == 0 || site->column == place.column) &&
           (place.file.empty() || base_name(site->file) == place.file);
}

std::string place_name(const CallPlace& place)
{
    return (place.file.empty() ? "line " : place.file + ":") + std::to_string(place.line) +
           (place.column > 0 ? ":" + std::to_string(place.column) : "");
}

// The part of the run below the process `root`, that one as its first.
Run subtree_of(const Run& run, pid_t root)
{
    // Builds a run that the judgements can take like a whole one: `root` becomes its first
    // process, while the outcome, program and tracer are those of the full run. The processes are
    // copied, and the parent of `root` is not among them.
    Run part;
    part.program = run.program;
    part.tracer = run.tracer;
    part.first = root;
    part.outcome = run.outcome;
    std::vector<pid_t> to_visit{root};
    while (!to_visit.empty()) {
        const pid_t key = to_visit.back();
        to_visit.pop_back();
        // A child's key without an entry is passed over, so the part may hold fewer processes than
        // the lists of children name.
        const auto found = run.processes.find(key);
        if (found == run.processes.end()) {
            continue;
        }
        part.processes.emplace(key, found->second);
        to_visit.insert(to_visit.end(), found->second.children.begin(), found->second.children.end());
    }
    // Filtered from the full run's list, so that the processes of the part stay in the order in
    // which they ended.
    for (const pid_t key : run.end_order) {
        if (part.processes.contains(key)) {
            part.end_order.push_back(key);
        }
    }
    return part;
}

// An expectation judged on the tree below each process that the call at
// its place made: met where it is met for each of them, and there is one.
Verdict judged_at(const Expectation& expectation, const Run& run)
{
    // Dereferenced unchecked: judge calls this only where the expectation has a place.
    const CallPlace& place = *expectation.at;
    std::vector<pid_t> roots;
    bool any_line = false;
    for (const Keyed& keyed : in_order_made(run)) {
        const auto& site = keyed.process->made_at;
        // Tells two failures apart: a run with no source line at all, where the advice about
        // building helps, and one whose lines are known but do not include this place.
        any_line = any_line || (site && !site->file.empty());
        if (made_at_place(site, place)) {
            roots.push_back(keyed.key);
        }
    }
    Verdict verdict{expectation.asked, false, "", "", "", std::nullopt};
    if (roots.empty()) {
        verdict.detail = "no process was made by a call at " + place_name(place) +
                         (any_line ? std::string{}
                                   : ": the run found no line of the program's source (build it with -g, and see "
                                     "that fanout-trace was built with libdw)");
        return verdict;
    }
    std::size_t failed = 0;
    std::optional<Verdict> shown;
    pid_t shown_root = -1;
    for (const pid_t root : roots) {
        Verdict part = judged(expectation, subtree_of(run, root));
        if (!part.met) {
            ++failed;
        }
        // Starts with the first process's verdict and gives way once, to the first that is not
        // met. With three processes of which the second and third fail, the second is shown and
        // `failed` is 2.
        if (!shown || (!part.met && shown->met)) {
            shown = std::move(part);
            shown_root = root;
        }
    }
    verdict.met = failed == 0;
    const std::string made = counted(roots.size(), "process", "processes") + " made at " + place_name(place);
    verdict.detail = verdict.met
                         ? made + (roots.size() == 1 ? "; for it: " : "; for each: ") + shown->detail
                         : made +
                               (roots.size() == 1 ? std::string{", not as expected"}
                                                  : ", " + std::to_string(failed) + " of them not as expected") +
                               "; for " + name_of(run, shown_root) + ": " + shown->detail;
    // The trees and the drawing belong to the one process that the sentence names, not to all
    // those made there.
    verdict.expected_tree = shown->expected_tree;
    verdict.actual_tree = shown->actual_tree;
    verdict.difference = std::move(shown->difference);
    return verdict;
}

} // namespace

std::optional<Expectation> parse_expectation(std::string_view text, std::string& why)
{
    std::string cause;
    // The last '@' is the one that counts. Without one, `at` is npos, and the substr further down
    // then takes the whole text.
    const auto at = text.rfind('@');
    std::optional<CallPlace> place;
    if (at != std::string_view::npos) {
        place = place_in(text.substr(at + 1), cause);
        if (!place) {
            // The list of forms is left out here, since the cause from place_in already says how a
            // place is written. `why` is written only on failure.
            why = "'" + c_escaped(text) + "': " + cause;
            return std::nullopt;
        }
    }
    auto expectation = known_in(text.substr(0, at), cause);
    if (!expectation) {
        // The cause may quote a part of the text.
        why = "'" + c_escaped(text) + "': " + c_escaped(cause) + "; " + std::string{forms};
        return std::nullopt;
    }
    // Refused only after both halves have parsed, so a misspelled name or place is told first.
    if (place && expectation->kind == Expectation::Kind::start_once) {
        why = "'" + c_escaped(text) +
              "': start-once is about the first process's lines before it forks, and names no call; leave out the "
              "'@' and what follows it";
        return std::nullopt;
    }
    // The text as given, with its '@' and place, so that a verdict can quote what was asked.
    expectation->asked = std::string{text};
    expectation->at = place;
    return expectation;
}

// judge_start_once compares the written bytes themselves and gives up where some were dropped, so
// a run judged by it has to keep them; counting lines uses the counts stored with each write.
bool needs_bytes(const std::vector<Expectation>& expectations)
{
    return std::any_of(expectations.begin(), expectations.end(), [](const Expectation& expectation) {
        return expectation.kind == Expectation::Kind::start_once;
    });
}

// Says whether the places of the fork calls matter to the judgement: without them judged_at finds
// no process to judge.
bool names_calls(const std::vector<Expectation>& expectations)
{
    return std::any_of(expectations.begin(), expectations.end(),
                       [](const Expectation& expectation) { return expectation.at.has_value(); });
}

std::vector<Verdict> judge(const std::vector<Expectation>& expectations, const Run& run)
{
    std::vector<Verdict> verdicts;
    for (const Expectation& expectation : expectations) {
        // A run cut short would be judged on half a tree, so nothing is judged then. The test for
        // the first process also protects the judgements, which look it up with at() and start
        // their walks from it.
        if (run.outcome != Outcome::ended || !run.processes.contains(run.first)) {
            verdicts.push_back(Verdict{expectation.asked, false,
                                       "not judged: the run did not end by itself (" + c_escaped(run.problem) + ")", "",
                                       "", std::nullopt});
        } else if (expectation.at) {
            verdicts.push_back(judged_at(expectation, run));
        } else {
            verdicts.push_back(judged(expectation, run));
        }
    }
    return verdicts;
}

// True for an empty list, so a run with nothing expected of it counts as met.
bool all_met(const std::vector<Verdict>& verdicts)
{
    return std::all_of(verdicts.begin(), verdicts.end(), [](const Verdict& verdict) { return verdict.met; });
}

} // namespace fanout_trace
