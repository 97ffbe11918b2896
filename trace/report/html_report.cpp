// SPDX-License-Identifier: MIT
// The run as one self-contained web page: its tree, a swimlane per process,
// the output, and a scrubber that replays it event by event.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "describe.hpp"
#include "encodings.hpp"
#include "html_view.hpp"
#include "process_keys.hpp"
#include "report.hpp"
#include "timeline.hpp"

namespace fanout_trace {

namespace {

// What the program wrote and named, made fit to show: well-formed UTF-8 as
// it is, each byte of an ill-formed sequence as U+FFFD, and each control
// character but the line feed and the tab as its picture (U+2400 and on),
// so that none can act on what shows it.
std::string shown(std::string_view bytes)
{
    std::string text;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8_sequence(bytes, at);
        const auto c = static_cast<unsigned char>(bytes[at]);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            const unsigned picture = c == 0x7F ? 0x2421U : 0x2400U + c;
            text += static_cast<char>(0xE0U | (picture >> 12U));
            text += static_cast<char>(0x80U | ((picture >> 6U) & 0x3FU));
            text += static_cast<char>(0x80U | (picture & 0x3FU));
        } else {
            text.append(bytes.substr(at, length));
        }
        at += length;
    }
    return text;
}

// Text for HTML and SVG, where nothing of it may be taken as markup.
std::string xml(std::string_view text)
{
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// A JSON string of text that shown() made, for a data block inside a
// <script> element: '<', '>' and '&' are escaped too, so that no "</script"
// or "<!--" can end or change the block, and U+2028 and U+2029, which older
// JavaScript takes as line ends.
std::string json(std::string_view text)
{
    std::string quoted = "\"";
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (text.substr(at, 3) == "\xE2\x80\xA8" || text.substr(at, 3) == "\xE2\x80\xA9") {
            quoted += text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            at += 2;
        } else if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\t') {
            quoted += "\\t";
        } else if (c == '<') {
            quoted += "\\u003c";
        } else if (c == '>') {
            quoted += "\\u003e";
        } else if (c == '&') {
            quoted += "\\u0026";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// A coordinate: whole or with one decimal, to keep the page small.
std::string num(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string out = text;
    if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) {
        out.resize(out.size() - 2);
    }
    return out == "-0" ? "0" : out;
}

std::string milliseconds(Micros us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(us) / 1000.0);
    return text;
}

// The time between two ticks of the axis: the least of 1, 2 or 5 times a
// power of ten microseconds that the run spans at most five times, so that
// every tick falls on a time a reader counts in.
Micros tick_step(Micros end)
{
    constexpr Micros multiples[] = {1, 2, 5};
    for (Micros power = 1; power <= std::numeric_limits<Micros>::max() / 50; power *= 10) {
        const auto* fits = std::find_if(std::begin(multiples), std::end(multiples),
                                        [end, power](Micros times) { return end <= 5 * times * power; });
        if (fits != std::end(multiples)) {
            return *fits * power;
        }
    }
    return end;
}

// A tick's time in milliseconds, with the decimals that its step needs and
// no more, the same for every tick.
std::string tick_text(Micros at, Micros step)
{
    const int decimals = step >= 1000 ? 0 : step >= 100 ? 1 : step >= 10 ? 2 : 3;
    char text[48];
    std::snprintf(text, sizeof text, "%.*f ms", decimals, static_cast<double>(at) / 1000.0);
    return text;
}

// The tree's geometry: a slot per leaf, each parent over the middle of its
// children, a row per generation; the row above the first holds the
// processes outside the run that the tree names (the tracer, adopters).
// Between two rows, and above the top one, runs a gap that no box enters:
// the dashed edges go along those gaps and down a lane right of every box,
// so that none runs through a process it does not join.
constexpr double slot = 100;
constexpr double row = 84;
constexpr double box_width = 92;
constexpr double box_height = 46;
constexpr double gap = row - box_height;
constexpr double margin = 12;
constexpr double dashed_lane = 8; // between two dashed edges' lanes

// A label's room: the monospace face's advance, a little over 0.6 em of
// 11 px, which the boxes are made to hold with room at each side.
constexpr double char_width = 6.7;
constexpr double label_room = box_width - 10;

// The lanes' geometry: a row per process, time from left to right; in
// each a bar, and under it the words of its end, beside its end mark.
constexpr double lane_left = 86;
constexpr double lane_width = 900;
constexpr double lane_top = 30;
constexpr double lane_height = 28;
constexpr double bar_top = 3; // below the lane's top
constexpr double bar_height = 10;
constexpr double end_words = 24; // their baseline, below the lane's top

double y_of_row(int depth)
{
    return margin + gap / 2 + row * (depth + 1);
}

// The middle of the gap above a row.
double y_of_gap_above(int depth)
{
    return y_of_row(depth) - gap / 2;
}

// Characters, not bytes: shown() makes the text well-formed UTF-8.
std::size_t chars_in(std::string_view text)
{
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

double width_of(std::string_view text)
{
    return char_width * static_cast<double>(chars_in(text));
}

// The text cut to `room`, its last character an ellipsis where it was cut.
std::string fitted(std::string_view text, double room)
{
    const auto most = static_cast<std::size_t>(room / char_width);
    if (chars_in(text) <= most || most == 0) {
        return std::string{text};
    }
    std::string cut;
    std::size_t kept = 0;
    for (const char c : text) {
        const bool starts = (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
        if (starts && ++kept == most) {
            break;
        }
        cut += c;
    }
    return cut + "\xE2\x80\xA6";
}

double y_of_lane(std::size_t i)
{
    return lane_top + lane_height * static_cast<double>(i);
}

struct Leaf {
    std::size_t owner = 0;
    const FailedFork* fork = nullptr;
    double x = 0;
    int depth = 0;
    std::size_t shown_at = 0;
};

struct Outside {
    pid_t pid = -1;
    bool adopter = false;
    double x = 0;
    std::size_t shown_at = 0;
};

// Everything the page draws. Processes are numbered in the order they were
// made; a moment is the number of events that have happened, 0 before the
// first.
struct Layout {
    const Run& run;
    std::vector<Event> events{};
    std::vector<Keyed> order{};
    std::map<pid_t, std::size_t> index{};               // by key
    std::map<pid_t, std::vector<std::size_t>> by_pid{}; // a pid may come back
    std::map<const Process*, std::size_t> by_process{};
    std::vector<double> x{};
    std::vector<int> depth{};
    std::vector<bool> placed{};
    std::vector<Leaf> leaves{};
    std::vector<Outside> outside{};
    std::vector<std::size_t> made_at{};
    std::vector<std::size_t> ended_at{};
    std::vector<std::size_t> printed_at{};
    // The bytes of each write that the page shows (page_bytes_of).
    std::map<const Write*, std::size_t> page_bytes{};
    double tree_width = 0;
    double boxes_right = 0; // the right side of the rightmost box
    std::size_t dashed = 0; // the edges to a parent that a line named instead
    int max_depth = 0;
    Micros end_of_time = 1;
};

// The process that had `pid` at `at_us`: the last one made by then.
std::size_t process_at(const Layout& layout, pid_t pid, Micros at_us)
{
    const auto found = layout.by_pid.find(pid);
    if (found == layout.by_pid.end()) {
        return layout.order.size();
    }
    // The pid's holders in the order they were made: the last one started
    // by then, or else the first.
    const auto& holders = found->second;
    const auto later = std::find_if(holders.rbegin(), holders.rend(), [&layout, at_us](std::size_t i) {
        return layout.order[i].process->started_us <= at_us;
    });
    return later != holders.rend() ? *later : holders.front();
}

// Places the tree under `root` at the depth it has: its leaves in slots from
// left to right, in the order of the forks, each parent over the middle of
// its children. A loop, not a recursion: a chain of processes may be
// thousands deep.
void place(Layout& layout, std::size_t root, double& next_slot)
{
    struct Frame {
        std::size_t i;
        std::vector<Branch> branches;
        std::size_t next = 0;
        std::vector<double> xs{};
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{root, branches(layout.run, *layout.order[root].process)});
    while (!stack.empty()) {
        Frame& top = stack.back();
        const int below = layout.depth[top.i] + 1;
        if (top.next < top.branches.size()) {
            const Branch& branch = top.branches[top.next++];
            const auto child = layout.index.find(branch.key);
            if (branch.child != nullptr && child != layout.index.end() && !layout.placed[child->second]) {
                layout.placed[child->second] = true;
                layout.depth[child->second] = below;
                layout.max_depth = std::max(layout.max_depth, below);
                stack.push_back(Frame{child->second, branches(layout.run, *layout.order[child->second].process)});
            } else if (branch.failed_fork != nullptr) {
                layout.leaves.push_back(Leaf{top.i, branch.failed_fork, next_slot, below, 0});
                layout.max_depth = std::max(layout.max_depth, below);
                top.xs.push_back(next_slot);
                next_slot += slot;
            }
            continue;
        }
        if (top.xs.empty()) {
            layout.x[top.i] = next_slot;
            next_slot += slot;
        } else {
            layout.x[top.i] = (top.xs.front() + top.xs.back()) / 2;
        }
        const double x = layout.x[top.i];
        stack.pop_back();
        if (!stack.empty()) {
            stack.back().xs.push_back(x);
        }
    }
}

// The process that a finish line named instead of the true parent, if
// any: the adopter, where one took it.
std::optional<pid_t> named_parent(const Layout& layout, const Process& process)
{
    const auto printed = printed_parent_pid(process);
    if (!printed || *printed == process.born_child_of.value_or(pid_of(layout.run, process.parent))) {
        return std::nullopt;
    }
    return process.adopted_by.value_or(*printed);
}

// After which event each thing appears: a process at the fork that made
// it, its end at its exit, a dashed edge at the adoption (or, without
// one, at the end of the process that printed it), a failed fork's leaf
// at its call.
void find_moments(Layout& layout)
{
    std::map<std::size_t, std::size_t> failed_seen;
    for (std::size_t e = 0; e < layout.events.size(); ++e) {
        const Event& event = layout.events[e];
        const std::size_t moment = e + 1;
        switch (event.kind) {
        case Event::Kind::fork: {
            const std::size_t child = process_at(layout, event.other, event.at_us);
            if (child < layout.order.size()) {
                layout.made_at[child] = moment;
            }
            break;
        }
        case Event::Kind::failed_fork: {
            const std::size_t whom = process_at(layout, event.pid, event.at_us);
            if (whom >= layout.order.size()) {
                break;
            }
            // A process's failed forks come in the timeline in the order of
            // its calls, which is the order it keeps them in.
            const std::size_t nth = failed_seen[whom]++;
            const auto& failed = layout.order[whom].process->failed_forks;
            for (Leaf& leaf : layout.leaves) {
                if (nth < failed.size() && leaf.fork == &failed[nth]) {
                    leaf.shown_at = moment;
                }
            }
            break;
        }
        case Event::Kind::exec:
        case Event::Kind::write:
            break;
        case Event::Kind::exit: {
            const std::size_t whom = layout.by_process.at(event.process);
            layout.ended_at[whom] = moment;
            if (layout.printed_at[whom] == 0) {
                layout.printed_at[whom] = moment;
            }
            break;
        }
        case Event::Kind::adoption: {
            const std::size_t whom = process_at(layout, event.pid, event.at_us);
            if (whom < layout.order.size()) {
                layout.printed_at[whom] = moment;
            }
            break;
        }
        case Event::Kind::reap:
            // The zombie band is drawn in time, so the scrubber's moment
            // already shows how much of it has passed.
            break;
        }
    }
}

void find_outside(Layout& layout)
{
    layout.outside.push_back(
        Outside{layout.run.tracer, false, layout.order.empty() ? margin + box_width / 2 : layout.x[0], 0});
    double next_x = layout.outside.back().x;
    for (std::size_t i = 0; i < layout.order.size(); ++i) {
        const auto named = named_parent(layout, *layout.order[i].process);
        if (!named || layout.by_pid.contains(*named)) {
            continue;
        }
        auto known = std::find_if(layout.outside.begin(), layout.outside.end(),
                                  [&named](const Outside& other) { return other.pid == *named; });
        if (known == layout.outside.end()) {
            next_x += slot;
            layout.outside.push_back(Outside{*named, false, next_x, layout.printed_at[i]});
            known = layout.outside.end() - 1;
        }
        known->shown_at = std::min(known->shown_at, layout.printed_at[i]);
        known->adopter = known->adopter || layout.order[i].process->adopted_by == named;
    }
}

// What a viewer can use of a run's output: the start of each write, up to
// a bound, and of all of them together up to another, in the order they
// were written; each byte left out is counted where the write is shown.
// A run that writes megabytes would otherwise make a page of three times
// as much (each write is in its mark's text, the output pane and the
// script's data), which a browser takes seconds to open.
constexpr std::size_t page_bytes_per_write = 4096;
constexpr std::size_t page_bytes_in_all = std::size_t{1} << 20;

void choose_page_bytes(Layout& layout)
{
    std::size_t left = page_bytes_in_all;
    for (const Event& event : layout.events) {
        if (event.kind != Event::Kind::write) {
            continue;
        }
        const std::string& bytes = event.write->bytes;
        std::size_t keep = std::min({bytes.size(), page_bytes_per_write, left});
        // Cut between two UTF-8 sequences, not inside one.
        while (keep > 0 && keep < bytes.size() && (static_cast<unsigned char>(bytes[keep]) & 0xC0U) == 0x80U) {
            --keep;
        }
        layout.page_bytes[event.write] = keep;
        left -= keep;
    }
}

// The bytes of a write that the page shows, and how many of those it
// wrote the page leaves out (not kept by the run, or beyond the bounds).
std::string_view page_part(const Layout& layout, const Write& write)
{
    const auto found = layout.page_bytes.find(&write);
    const std::size_t keep = found == layout.page_bytes.end() ? write.bytes.size() : found->second;
    return std::string_view{write.bytes}.substr(0, keep);
}

std::size_t left_out(const Layout& layout, const Write& write)
{
    return write.result > 0 ? static_cast<std::size_t>(write.result) - page_part(layout, write).size() : 0;
}

Layout lay_out(const Run& of)
{
    Layout layout{of, timeline(of)};
    choose_page_bytes(layout);
    for (const Keyed& keyed : in_order_made(layout.run)) {
        layout.index[keyed.key] = layout.order.size();
        layout.by_pid[keyed.process->pid].push_back(layout.order.size());
        layout.by_process[keyed.process] = layout.order.size();
        layout.order.push_back(keyed);
    }
    const std::size_t n = layout.order.size();
    layout.x.assign(n, 0);
    layout.depth.assign(n, 0);
    layout.placed.assign(n, false);
    layout.made_at.assign(n, 0);
    layout.ended_at.assign(n, 0);
    layout.printed_at.assign(n, 0);
    double next_slot = margin + box_width / 2;
    // The first process roots the tree; a process that no fork of the
    // run made roots one of its own beside it.
    for (std::size_t i = 0; i < n; ++i) {
        if (!layout.placed[i]) {
            layout.placed[i] = true;
            place(layout, i, next_slot);
        }
    }
    find_moments(layout);
    find_outside(layout);
    layout.boxes_right = std::max(next_slot - slot, layout.outside.back().x) + box_width / 2;
    for (const Keyed& keyed : layout.order) {
        layout.dashed += named_parent(layout, *keyed.process) ? 1 : 0;
    }
    layout.tree_width = layout.boxes_right + dashed_lane * static_cast<double>(layout.dashed + 1) + margin;
    for (const Keyed& keyed : layout.order) {
        const Process& process = *keyed.process;
        layout.end_of_time = std::max({layout.end_of_time, process.started_us, process.ended ? process.ended_us : 0,
                                       process.adopted_at_us, process.reaped ? process.reaped->at_us : 0});
    }
    for (const Event& event : layout.events) {
        layout.end_of_time = std::max(layout.end_of_time, event.at_us);
    }
    return layout;
}

// Where the node of `pid` at `at_us` is drawn: its centre's x and its
// row, if the tree has it.
std::optional<std::pair<double, int>> node_of(const Layout& layout, pid_t pid, Micros at_us)
{
    const std::size_t i = process_at(layout, pid, at_us);
    if (i < layout.order.size()) {
        return std::pair{layout.x[i], layout.depth[i]};
    }
    const auto other = std::find_if(layout.outside.begin(), layout.outside.end(),
                                    [pid](const Outside& outside) { return outside.pid == pid; });
    if (other != layout.outside.end()) {
        return std::pair{other->x, -1};
    }
    return std::nullopt;
}

double x_of(const Layout& layout, Micros at_us)
{
    return lane_left + lane_width * static_cast<double>(at_us) / static_cast<double>(layout.end_of_time);
}

using Reveals = std::vector<std::pair<std::size_t, std::string>>;

// After which event each drawn thing appears, by its id: a process's
// node, its edge and its lane at the fork that made it, its end at its
// exit, its dashed edge at its adoption (or, without one, at its end), a
// failed fork's leaf at its call, an outside process with the first edge to
// it. Things not listed, and ids the page does not have, show from the
// start; the page as written shows the run as it ended, so this is only
// data for the script.
Reveals reveals_of(const Layout& layout)
{
    Reveals reveals;
    const auto add = [&reveals](std::size_t moment, char kind, std::size_t n) {
        if (moment > 0) {
            std::string id{kind};
            id += std::to_string(n);
            reveals.emplace_back(moment, std::move(id));
        }
    };
    for (std::size_t i = 0; i < layout.order.size(); ++i) {
        add(layout.made_at[i], 'n', i);
        add(layout.made_at[i], 'e', i);
        add(layout.made_at[i], 'l', i);
        add(layout.ended_at[i], 't', i);
        if (named_parent(layout, *layout.order[i].process)) {
            add(layout.printed_at[i], 'd', i);
        }
    }
    for (std::size_t j = 0; j < layout.leaves.size(); ++j) {
        add(layout.leaves[j].shown_at, 'f', j);
    }
    for (std::size_t k = 0; k < layout.outside.size(); ++k) {
        add(layout.outside[k].shown_at, 'o', k);
    }
    std::stable_sort(reveals.begin(), reveals.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return reveals;
}

void write_box(std::ostream& out, double centre, int depth, std::string_view extra = "")
{
    out << "<rect x=\"" << num(centre - box_width / 2) << "\" y=\"" << num(y_of_row(depth)) << "\" width=\""
        << num(box_width) << "\" height=\"" << num(box_height) << R"(" rx="4")" << extra << "/>";
}

void write_label(std::ostream& out, double centre, int depth, int line, std::string_view text,
                 std::string_view extra = "")
{
    // Cut to its box where it is longer, whole in its title.
    const std::string label = fitted(text, label_room);
    out << "<text x=\"" << num(centre) << "\" y=\"" << num(y_of_row(depth) + 14 + 13 * line) << "\"" << extra << ">";
    if (label.size() != text.size()) {
        out << "<title>" << xml(text) << "</title>";
    }
    out << xml(label) << "</text>";
}

// Solid edges from each true parent, drawn first, under the nodes.
void write_true_edges(std::ostream& out, const Layout& layout)
{
    const Run& run = layout.run;
    for (std::size_t i = 0; i < layout.order.size(); ++i) {
        const Process& process = *layout.order[i].process;
        const pid_t parent_pid = pid_of(run, process.parent);
        const auto from = node_of(layout, parent_pid, process.started_us);
        if (!from) {
            continue;
        }
        out << R"(<line class="edge" id="e)" << i << "\" data-from=\"" << parent_pid << "\" data-to=\"" << process.pid
            << "\" x1=\"" << num(from->first) << "\" y1=\"" << num(y_of_row(from->second) + box_height) << "\" x2=\""
            << num(layout.x[i]) << "\" y2=\"" << num(y_of_row(layout.depth[i])) << "\"/>\n";
    }
}

// Dashed edges to the process that a finish line named instead.
void write_printed_edges(std::ostream& out, const Layout& layout)
{
    const Run& run = layout.run;
    std::size_t nth = 0;
    for (std::size_t i = 0; i < layout.order.size(); ++i) {
        const Process& process = *layout.order[i].process;
        const auto named = named_parent(layout, process);
        if (!named) {
            continue;
        }
        const Micros at = process.ended ? process.ended_us : layout.end_of_time;
        const auto to = node_of(layout, *named, at);
        if (!to) {
            continue;
        }
        // Up from the top of its box into the gap above its row, right
        // along the gap to a lane of its own beyond every box, up that lane
        // to the gap above the named one's row, and down onto its top: the
        // gaps and the lanes hold no box. Both ends sit right of the
        // middle, where no solid edge meets a box.
        const double x1 = layout.x[i] + box_width / 4;
        const double y1 = y_of_row(layout.depth[i]);
        const double x2 = to->first + box_width / 4;
        const double y2 = y_of_row(to->second);
        const double lane = layout.boxes_right + dashed_lane * static_cast<double>(nth + 1);
        // Apart a little in the gaps too, where several run side by side.
        const double apart = 5 * (static_cast<double>(nth % 3) - 1);
        ++nth;
        const bool adopted = process.adopted_by == named;
        out << R"(<path class="printed" id="d)" << i << "\" data-from=\"" << process.pid << "\" data-to=\"" << *named
            << "\" stroke-dasharray=\"6 4\" marker-end=\"url(#to-named)\" d=\"M" << num(x1) << "," << num(y1) << " V"
            << num(y_of_gap_above(layout.depth[i]) + apart) << " H" << num(lane) << " V"
            << num(y_of_gap_above(to->second) + apart) << " H" << num(x2) << " V" << num(y2) << "\"><title>"
            << process.pid << " printed parent_pid " << printed_parent_pid(process).value_or(-1)
            << (adopted ? ": adopted by " + std::to_string(*named) : std::string{}) << ", not its true parent "
            << pid_of(run, process.parent) << "</title></path>\n";
    }
}

// A leaf for each fork that made no process.
void write_not_made(std::ostream& out, const Layout& layout)
{

    for (std::size_t j = 0; j < layout.leaves.size(); ++j) {
        const Leaf& leaf = layout.leaves[j];
        const std::size_t owner = leaf.owner;
        const pid_t owner_pid = layout.order[owner].process->pid;
        out << R"(<g class="notmade" id="f)" << j << "\" data-pid=\"" << owner_pid << "\" data-pass=\""
            << leaf.fork->pass << "\"><title>" << owner_pid << "'s fork in pass " << leaf.fork->pass << " failed with "
            << errno_name(leaf.fork->error) << ": no process was made</title><line x1=\"" << num(layout.x[owner])
            << "\" y1=\"" << num(y_of_row(layout.depth[owner]) + box_height) << "\" x2=\"" << num(leaf.x) << "\" y2=\""
            << num(y_of_row(leaf.depth)) << R"(" stroke-dasharray="3 3"/>)";
        write_box(out, leaf.x, leaf.depth, " stroke-dasharray=\"3 3\"");
        write_label(out, leaf.x, leaf.depth, 0, "not made");
        write_label(out, leaf.x, leaf.depth, 1, std::string{"pass "} + std::to_string(leaf.fork->pass));
        write_label(out, leaf.x, leaf.depth, 2, errno_name(leaf.fork->error));
        out << "</g>\n";
    }
}

// The processes outside the run that the tree names.
void write_outside(std::ostream& out, const Layout& layout)
{

    for (std::size_t k = 0; k < layout.outside.size(); ++k) {
        const Outside& other = layout.outside[k];
        const bool tracer = k == 0;
        out << R"(<g class="outside" id="o)" << k << "\" data-pid=\"" << other.pid << "\"><title>" << other.pid
            << (tracer          ? ": fanout-trace, which started the program"
                : other.adopter ? ": an adopter outside the run"
                                : ": outside the run")
            << "</title>";
        write_box(out, other.x, -1, " rx=\"16\"");
        write_label(out, other.x, -1, 0, std::to_string(other.pid), " class=\"pid\"");
        write_label(out, other.x, -1, 1, tracer ? "fanout-trace" : other.adopter ? "adopter" : "outside");
        out << "</g>\n";
    }
}

// A node for each process of the run, labelled with its pid and pass.
void write_nodes(std::ostream& out, const Layout& layout)
{
    const Run& run = layout.run;
    for (std::size_t i = 0; i < layout.order.size(); ++i) {
        const Process& process = *layout.order[i].process;
        const bool first = i == 0 || !run.processes.contains(process.parent);
        const std::string second =
            first || process.ran_exec ? shown(base_name(process.program)) : "pass " + std::to_string(process.pass);
        // A process whose call's place is known takes the keyboard's focus,
        // so that its title, which names the place, is shown on focus too.
        out << R"(<g class="node" id="n)" << i << "\" data-pid=\"" << process.pid << "\" data-pass=\"" << process.pass
            << "\"" << (process.made_at ? R"( tabindex="0")" : "") << "><title>" << process.pid
            << (first ? " the first process" : "")
            << (process.pass >= 0 ? ", made in pass " + std::to_string(process.pass) : std::string{})
            << (process.made_at ? xml(" by " + shown(call_site_text(*process.made_at))) : std::string{}) << ", ran "
            << xml(shown(process.program)) << ", " << end_text(process) << "</title>";
        write_box(out, layout.x[i], layout.depth[i]);
        write_label(out, layout.x[i], layout.depth[i], 0, std::to_string(process.pid), " class=\"pid\"");
        write_label(out, layout.x[i], layout.depth[i], 1, second);
        write_label(out, layout.x[i], layout.depth[i], 2, end_text(process),
                    R"( class="end" id="t)" + std::to_string(i) + "\"");
        out << "</g>\n";
    }
}

void write_tree_svg(std::ostream& out, const Layout& layout)
{
    const double height = y_of_row(layout.max_depth) + box_height + margin;
    out << R"(<svg id="tree" xmlns="http://www.w3.org/2000/svg" width=")" << num(layout.tree_width) << "\" height=\""
        << num(height) << "\" viewBox=\"0 0 " << num(layout.tree_width) << " " << num(height)
        << "\" role=\"img\" aria-labelledby=\"tree-h\">\n"
        << "<defs><marker id=\"to-named\" viewBox=\"0 0 8 8\" refX=\"7\" refY=\"4\" markerWidth=\"7\" "
           "markerHeight=\"7\" orient=\"auto\"><path d=\"M0,0 L8,4 L0,8 z\"/></marker></defs>\n";
    write_true_edges(out, layout);
    write_printed_edges(out, layout);
    write_not_made(out, layout);
    write_outside(out, layout);
    write_nodes(out, layout);
    out << "</svg>\n";
}

// A mark on a lane, with what it means as its title: shown on hover, and on
// keyboard focus where it can take focus.
void open_mark(std::ostream& out, std::string_view kind, bool focusable, const std::string& title)
{
    out << "<g class=\"mark " << kind << "\"" << (focusable ? " tabindex=\"0\"" : "") << "><title>" << xml(title)
        << "</title>";
}

// Where a lane's end status is written: just right of its end mark, the
// time it tells of, under the bar, so that a zombie band after the mark
// runs clear of its letters.
double end_label_x(const Layout& layout, const Process& process)
{
    return x_of(layout, process.ended_us) + 3;
}

// A lane's mark of each exec call: a square, open where the call failed
// and the process went on with what it ran.
void write_exec_marks(std::ostream& out, const Process& process, const Layout& layout, double middle)
{
    for (const Exec& exec : process.execs) {
        const double at = x_of(layout, exec.at_us);
        open_mark(
            out, exec.error == 0 ? "exec" : "exec bad", true,
            exec.error == 0
                ? std::to_string(process.pid) + " ran " + shown(exec.path) + " (exec) at " + milliseconds(exec.at_us)
                : std::to_string(process.pid) + "'s exec of " + shown(exec.path) + " failed with " +
                      errno_name(exec.error) + " at " + milliseconds(exec.at_us) + ": it went on running what it ran");
        out << "<rect x=\"" << num(at - 4) << "\" y=\"" << num(middle - 4) << R"(" width="8" height="8"/></g>)";
    }
}

// A write's title on its lane: when, where in the program, and what it
// wrote, with the bytes the fork copied from the parent's buffer.
std::string write_title(const Layout& layout, const Process& process, const Write& write)
{
    std::string title = std::to_string(process.pid) + " wrote on fd " + std::to_string(write.fd) + " at " +
                        milliseconds(write.at_us) +
                        (write.written_at ? ", by " + shown(call_site_text(*write.written_at)) : std::string{});
    if (write.result < 0) {
        title += ", and the write failed with " + errno_name(static_cast<int>(-write.result));
    } else {
        title += ":\n" + shown(page_part(layout, write));
        if (const std::size_t more = left_out(layout, write); more > 0) {
            title += "\n(and " + counted(more, "byte", "bytes") + " more, not on this page)";
        }
        if (write.copied > 0) {
            title += "\n(" +
                     (write.copied == static_cast<std::size_t>(write.result)
                          ? std::string{"all of it"}
                          : "the first " + counted(write.copied, "byte", "bytes")) +
                     " copied from " + copied_from(layout.run, process) + ")";
        }
    }
    return title;
}

// The marks on a process's lane: each fork, with an arrow to the child's
// lane, each failed fork, each exec, each write, its adoption and its end.
void write_marks(std::ostream& out, const Layout& layout, const Process& process, double y)
{
    const double middle = y + bar_top + bar_height / 2;
    for (const pid_t child_key : process.children) {
        const auto child = layout.index.find(child_key);
        if (child == layout.index.end()) {
            continue;
        }
        const Process& made = *layout.order[child->second].process;
        const double at = x_of(layout, made.started_us);
        const double to = y_of_lane(child->second) + bar_top;
        open_mark(out, "fork", made.made_at.has_value(),
                  std::to_string(process.pid) + " forked " + std::to_string(made.pid) + " in pass " +
                      std::to_string(made.pass) + " at " + milliseconds(made.started_us) +
                      (made.made_at ? ", by " + shown(call_site_text(*made.made_at)) : std::string{}));
        out << "<line x1=\"" << num(at) << "\" y1=\"" << num(middle) << "\" x2=\"" << num(at) << "\" y2=\"" << num(to)
            << "\" marker-end=\"url(#arrow)\"/></g>";
    }
    for (const FailedFork& failed : process.failed_forks) {
        const double at = x_of(layout, failed.at_us);
        open_mark(out, "failed", failed.made_at.has_value(),
                  std::to_string(process.pid) + "'s fork in pass " + std::to_string(failed.pass) + " failed with " +
                      errno_name(failed.error) + " at " + milliseconds(failed.at_us) +
                      (failed.made_at ? ", by " + shown(call_site_text(*failed.made_at)) : std::string{}));
        out << "<path d=\"M" << num(at - 4) << "," << num(middle - 4) << " l8,8 m0,-8 l-8,8\"/></g>";
    }
    write_exec_marks(out, process, layout, middle);
    for (const Write& write : process.writes) {
        const std::string title = write_title(layout, process, write);
        open_mark(out, write.result < 0 ? "write bad" : "write", true, title);
        out << "<circle cx=\"" << num(x_of(layout, write.at_us)) << "\" cy=\"" << num(middle) << R"(" r="4"/></g>)";
    }
    if (process.adopted_by) {
        const double at = x_of(layout, process.adopted_at_us);
        open_mark(out, "adoption", false,
                  std::to_string(*process.adopted_by) + " adopted " + std::to_string(process.pid) + " at " +
                      milliseconds(process.adopted_at_us));
        out << "<path d=\"M" << num(at) << "," << num(middle - 6) << " l5,6 l-5,6 l-5,-6 z\"/></g>";
    }
    if (process.ended) {
        const double at = x_of(layout, process.ended_us);
        const double label = end_label_x(layout, process);
        open_mark(out, "end", false,
                  std::to_string(process.pid) + " ended at " + milliseconds(process.ended_us) + ": " +
                      end_text(process));
        out << "<line x1=\"" << num(at) << "\" y1=\"" << num(y + 1) << "\" x2=\"" << num(at) << "\" y2=\""
            << num(y + lane_height - 2) << "\"/><text x=\"" << num(label) << "\" y=\"" << num(y + end_words) << "\">"
            << xml(end_text(process)) << "</text></g>";
    }
}

// A process's lane: running from its start to its end, then a zombie until
// it was reaped, where the run says who reaped it.
void write_lane(std::ostream& out, const Layout& layout, std::size_t i)
{
    const Process& process = *layout.order[i].process;
    const double y = y_of_lane(i);
    const double middle = y + bar_top + bar_height / 2;
    const Micros end = process.ended ? process.ended_us : layout.end_of_time;
    out << R"(<g class="lane" id="l)" << i << "\" data-pid=\"" << process.pid << R"("><text class="pid" x="4" y=")"
        << num(middle + 4) << "\">" << process.pid << "</text><g clip-path=\"url(#upto)\">";
    out << "<rect class=\"alive" << (process.ended ? "" : " open") << "\" x=\"" << num(x_of(layout, process.started_us))
        << "\" y=\"" << num(y + bar_top) << "\" width=\""
        << num(std::max(1.0, x_of(layout, end) - x_of(layout, process.started_us))) << "\" height=\"" << num(bar_height)
        << "\"><title>" << process.pid << " ran from " << milliseconds(process.started_us) << " to "
        << (process.ended ? milliseconds(process.ended_us) : std::string{"the end of the run, not ended"})
        << "</title></rect>";
    if (process.ended && process.reaped) {
        const Reap& reap = *process.reaped;
        out << "<rect class=\"zombie\" fill=\"url(#hatch)\" x=\"" << num(x_of(layout, process.ended_us)) << "\" y=\""
            << num(y + bar_top) << "\" width=\""
            << num(std::max(1.0, x_of(layout, reap.at_us) - x_of(layout, process.ended_us))) << "\" height=\""
            << num(bar_height) << "\"><title>" << process.pid << " was a zombie from " << milliseconds(process.ended_us)
            << " until " << (reap.by >= 0 ? std::to_string(pid_of(layout.run, reap.by)) : std::string{"its adopter"})
            << " reaped it at " << milliseconds(reap.at_us) << "</title></rect>";
    }
    write_marks(out, layout, process, y);
    out << "</g></g>\n";
}

void write_lanes_svg(std::ostream& out, const Layout& layout)
{
    const double height = y_of_lane(layout.order.size()) + margin;
    // Room for the axis's last time and each end status beyond the lanes.
    double width = lane_left + lane_width + 90;
    for (const Keyed& keyed : layout.order) {
        if (keyed.process->ended) {
            width = std::max(width, end_label_x(layout, *keyed.process) + width_of(end_text(*keyed.process)) + margin);
        }
    }
    out << R"(<svg id="lanes" xmlns="http://www.w3.org/2000/svg" width=")" << num(width) << "\" height=\""
        << num(height) << "\" viewBox=\"0 0 " << num(width) << " " << num(height)
        << "\" role=\"img\" aria-labelledby=\"lanes-h\">\n"
        << "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
           "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#fff\"/><line x1=\"0\" y1=\"0\" "
           "x2=\"0\" y2=\"6\" stroke=\"#555\" stroke-width=\"3\"/></pattern>"
           "<marker id=\"arrow\" viewBox=\"0 0 8 8\" refX=\"7\" refY=\"4\" markerWidth=\"7\" markerHeight=\"7\" "
           "orient=\"auto\"><path d=\"M0,0 L8,4 L0,8 z\"/></marker>"
           "<clipPath id=\"upto\"><rect id=\"upto-rect\" x=\"0\" y=\"0\" width=\""
        << num(width) << "\" height=\"" << num(height) << "\"/></clipPath></defs>\n";
    // The axis: time from the program's exec, at round times.
    out << "<g class=\"axis\">";
    const Micros step = tick_step(layout.end_of_time);
    for (Micros at = 0; at <= layout.end_of_time; at += step) {
        out << "<line x1=\"" << num(x_of(layout, at)) << "\" y1=\"" << num(lane_top - 8) << "\" x2=\""
            << num(x_of(layout, at)) << "\" y2=\"" << num(height - margin) << "\"/><text x=\"" << num(x_of(layout, at))
            << "\" y=\"" << num(lane_top - 12) << "\">" << tick_text(at, step) << "</text>";
    }
    out << "</g>\n";
    for (std::size_t i = 0; i < layout.order.size(); ++i) {
        write_lane(out, layout, i);
    }
    out << R"(<line id="now-line" class="now later" x1="0" y1=")" << num(lane_top - 8) << R"(" x2="0" y2=")"
        << num(height - margin) << "\"/>\n</svg>\n";
}

// The writes that wrote something, in the order they happened, and for each
// event that is one of them, its place among them.
std::vector<const Write*> output_writes(const Layout& layout, std::vector<long>& of_event)
{
    std::vector<const Write*> writes;
    for (const Event& event : layout.events) {
        if (event.kind == Event::Kind::write && !event.write->bytes.empty()) {
            of_event.push_back(static_cast<long>(writes.size()));
            writes.push_back(event.write);
        } else {
            of_event.push_back(-1);
        }
    }
    return writes;
}

void write_output(std::ostream& out, const Layout& layout, const std::vector<const Write*>& writes)
{
    out << R"(<pre id="out" tabindex="0" aria-labelledby="out-h">)";
    for (const Write* write : writes) {
        out << "<span";
        if (write->fd != 1) {
            out << R"( class="fd" data-fd=")" << write->fd << "\"";
        }
        out << ">" << xml(shown(page_part(layout, *write)));
        if (const std::size_t more = left_out(layout, *write); more > 0) {
            out << R"(<span class="more" data-more=")" << more << "\"></span>";
        }
        out << "</span>";
    }
    out << "</pre>\n";
}

// What an event is, in words, for the step that shows it.
std::string event_words(const Layout& layout, const Event& event)
{
    std::string pid = std::to_string(event.pid);
    switch (event.kind) {
    case Event::Kind::fork: {
        std::string what = pid + " forked " + std::to_string(event.other) + " in pass " + std::to_string(event.pass) +
                           (event.site != nullptr ? ", by " + shown(call_site_text(*event.site)) : std::string{});
        if (const auto& buffered = event.process->buffered_at_fork; buffered && !buffered->empty()) {
            what += ", which got a copy of the " + counted(buffered->size(), "byte", "bytes") + " unwritten in " + pid +
                    "'s stdout buffer";
        }
        return what;
    }
    case Event::Kind::exec:
        return event.exec->error == 0 ? pid + " ran " + shown(event.exec->path) + " (exec)"
                                      : pid + "'s exec of " + shown(event.exec->path) + " failed with " +
                                            errno_name(event.exec->error) + ": not run";
    case Event::Kind::failed_fork:
        return pid + "'s fork in pass " + std::to_string(event.pass) + " failed with " + errno_name(event.error) +
               ": not made";
    case Event::Kind::write: {
        const Write& write = *event.write;
        std::string what =
            pid + " wrote " + counted(write.lines, "line", "lines") + " on fd " + std::to_string(write.fd);
        if (write.copied > 0) {
            what += ", " +
                    (write.copied_lines > 0 ? counted(write.copied_lines, "line", "lines")
                                            : counted(write.copied, "byte", "bytes")) +
                    " of them copied from " + copied_from(layout.run, *event.process);
        }
        if (write.result < 0) {
            what += ", and the write failed with " + errno_name(static_cast<int>(-write.result));
        }
        return what;
    }
    case Event::Kind::exit:
        return pid + " ended: " + end_text(*event.process);
    case Event::Kind::adoption:
        return std::to_string(event.other) + " adopted " + pid;
    case Event::Kind::reap:
        return pid + " was reaped by " + (event.other < 0 ? std::string{"its adopter"} : std::to_string(event.other));
    }
    return pid;
}

// The events, the texts and the moments at which each drawn thing
// appears, for the script. Every string in it is text for textContent.
void write_data(std::ostream& out, const Layout& layout, const std::vector<const Write*>& writes,
                const std::vector<long>& of_event)
{
    out << R"(<script type="application/json" id="run-data">{"x0":)" << num(lane_left)
        << ",\"width\":" << num(lane_width) << ",\"end\":" << layout.end_of_time << ",\n\"out\":[";
    const char* between = "";
    for (const Write* write : writes) {
        out << between << "[" << write->fd << "," << json(shown(page_part(layout, *write)));
        if (const std::size_t more = left_out(layout, *write); more > 0) {
            out << "," << more;
        }
        out << "]";
        between = ",";
    }
    out << "],\n\"events\":[";
    between = "";
    for (std::size_t e = 0; e < layout.events.size(); ++e) {
        const Event& event = layout.events[e];
        const std::string what = event_words(layout, event);
        out << between << "[" << event.at_us << "," << json(kind_name(event.kind)) << "," << of_event[e] << ","
            << json(what) << "]";
        between = ",\n";
    }
    out << "],\n\"later\":[";
    between = "";
    for (const auto& [moment, id] : reveals_of(layout)) {
        out << between << "[" << moment << "," << json(id) << "]";
        between = ",";
    }
    out << "]}</script>\n";
}

std::string summary_of(const Run& run)
{
    if (run.processes.empty()) {
        return "No process was traced: " + shown(run.problem);
    }
    const Totals sum = totals(run);
    std::string text = counted(sum.processes, "process", "processes") + ", " +
                       counted(sum.forks_made, "fork", "forks") + " made, " + std::to_string(sum.forks_failed) +
                       " failed, " + counted(sum.lines, "line", "lines") + " written; " + statuses_text(run);
    if (run.outcome != Outcome::ended) {
        text += "; not complete: " + shown(run.problem);
    }
    return text;
}

// The order the run was made to follow, and what the tracer did that
// changed the run from what was asked, as the other reports say them.
std::string order_and_notes(const Run& run)
{
    std::string text;
    if (run.order) {
        text += "<p id=\"order\">order: " + xml(order_text(*run.order)) + ", one process at a time</p>\n";
    }
    if (!run.notes.empty()) {
        text += "<ul id=\"notes\">";
        for (const std::string& note : run.notes) {
            text += "<li>note: " + xml(shown(note)) + "</li>";
        }
        text += "</ul>\n";
    }
    return text;
}

// The key: each kind of thing, by its shape and its words, not by colour.
constexpr std::string_view key = R"page(<ul class="key">
<li><svg width="34" height="12" aria-hidden="true"><line class="edge" x1="0" y1="6" x2="34" y2="6"/></svg> made by (true parent)</li>
<li><svg width="34" height="12" aria-hidden="true"><line class="printed" x1="0" y1="6" x2="34" y2="6" stroke-dasharray="6 4"/></svg> the parent its finish line printed instead (adopter)</li>
<li><svg width="34" height="14" aria-hidden="true"><rect x="1" y="1" width="32" height="12" fill="#fff" stroke="#555" stroke-dasharray="3 3"/></svg> fork that failed: not made</li>
<li><svg width="34" height="12" aria-hidden="true"><rect class="alive" x="1" y="2" width="32" height="8"/></svg> running</li>
<li><svg width="34" height="12" aria-hidden="true"><rect class="zombie" fill="url(#hatch)" x="1" y="2" width="32" height="8"/></svg> zombie: ended, not yet reaped</li>
<li><svg width="14" height="14" aria-hidden="true"><g class="write"><circle cx="7" cy="7" r="4"/></g></svg> write (its text on hover or focus)</li>
<li><svg width="14" height="14" aria-hidden="true"><g class="fork"><line x1="7" y1="1" x2="7" y2="13"/></g></svg> fork: arrow to the child's lane</li>
<li><svg width="14" height="14" aria-hidden="true"><g class="failed"><path d="M3,3 l8,8 m0,-8 l-8,8"/></g></svg> failed fork</li>
<li><svg width="14" height="14" aria-hidden="true"><g class="exec"><rect x="3" y="3" width="8" height="8"/></g></svg> exec that ran its program, <svg width="14" height="14" aria-hidden="true"><g class="exec bad"><rect x="3" y="3" width="8" height="8"/></g></svg> one that failed</li>
<li><svg width="14" height="14" aria-hidden="true"><g class="adoption"><path d="M7,1 l5,6 l-5,6 l-5,-6 z"/></g></svg> adoption</li>
<li><svg width="14" height="14" aria-hidden="true"><g class="end"><line x1="7" y1="1" x2="7" y2="13"/></g></svg> end, with its status</li>
</ul>
)page";

} // namespace

void write_html(std::ostream& out, const Run& run)
{
    const Layout layout = lay_out(run);
    std::ostringstream tree;
    if (!layout.order.empty()) {
        write_tree_svg(tree, layout);
    }
    std::ostringstream lanes;
    if (!layout.order.empty()) {
        write_lanes_svg(lanes, layout);
    }
    std::vector<long> of_event;
    const auto writes = output_writes(layout, of_event);
    const std::string name = xml(shown(base_name(run.program)));
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        << R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'sha256-)"
        << html_view::script_sha256 << "'; style-src 'sha256-" << html_view::style_sha256
        << "'; base-uri 'none'; form-action 'none'\">\n"
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        << "<title>" << name << ": the traced run</title>\n<style>" << html_view::style << "</style>\n</head>\n<body>\n"
        << "<h1>" << name << ": the traced run</h1>\n<p id=\"summary\">" << xml(summary_of(run)) << "</p>\n"
        << order_and_notes(run)
        << "<div id=\"controls\" hidden role=\"group\" aria-label=\"Replay\">"
           "<button id=\"back\" type=\"button\" aria-keyshortcuts=\"ArrowLeft\">&#9664; Step back</button>"
           // As it opens, on the end of the run: nothing to pause.
           "<button id=\"play\" type=\"button\" aria-pressed=\"false\">&#9654; Play again</button>"
           "<button id=\"pause\" type=\"button\" aria-pressed=\"false\" disabled>&#10074;&#10074; Pause</button>"
           "<button id=\"forward\" type=\"button\" aria-keyshortcuts=\"ArrowRight\">Step forward &#9654;</button>"
           "<input id=\"scrub\" type=\"range\" min=\"0\" max=\""
        << layout.events.size() << "\" value=\"" << layout.events.size()
        << "\" aria-label=\"Moment of the run\"><output id=\"now\" for=\"scrub\" aria-live=\"polite\"></output></div>\n"
        << "<h2 id=\"tree-h\">The tree: who forked whom</h2>\n<div class=\"scroll\">" << tree.str() << "</div>\n"
        << "<h2 id=\"lanes-h\">Each process in time: running, then a zombie until reaped</h2>\n<div class=\"scroll\">"
        << lanes.str() << "</div>\n<h2 id=\"out-h\">What it wrote</h2>\n";
    write_output(out, layout, writes);
    out << "<h2>Key</h2>\n" << key << "<div id=\"tip\" role=\"tooltip\" hidden></div>\n";
    write_data(out, layout, writes, of_event);
    out << "<script>" << html_view::script << "</script>\n</body>\n</html>\n";
}

} // namespace fanout_trace
