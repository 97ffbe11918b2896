// SPDX-License-Identifier: MIT
// The reports of an exploration.
#include "exploration_report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>

#include <sys/stat.h>

#include "describe.hpp"
#include "encodings.hpp"
#include "possible.hpp"
#include "tree_drawing.hpp"

namespace fanout_trace {

namespace {

// Turns raw bytes into a quoted JSON string. A byte for which utf8_sequence gives length 0 becomes
// U+FFFD, so output that is not UTF-8 still makes a readable report: the bytes a, 0xFF, b come out
// as a, U+FFFD, b. Callers add no quotes of their own, and write a bare null themselves where a
// value is missing.
std::string json_text(std::string_view bytes)
{
    std::string text = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8_sequence(bytes, at);
        const char c = bytes[at];
        // Only the one bad byte is skipped, so that a valid sequence starting right after it is
        // still kept whole.
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        // JSON allows neither a bare quote, a bare backslash nor a control character inside a
        // string. Everything else is copied a whole sequence at a time.
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            text += escape;
        } else {
            text.append(bytes.substr(at, length));
        }
        at += length;
    }
    return text + "\"";
}

// Passes the bytes through terminal_safe first and then escapes them for HTML in a single pass, so
// the & of an added entity is not escaped again: a<b&c gives a&lt;b&amp;c. Single quotes are left
// as they are, so an attribute holding this text must stand in double quotes, as the links of
// write_page do.
std::string html_text(std::string_view bytes)
{
    std::string text;
    for (const char c : terminal_safe(bytes)) {
        switch (c) {
        case '&':
            text += "&amp;";
            break;
        case '<':
            text += "&lt;";
            break;
        case '>':
            text += "&gt;";
            break;
        case '"':
            text += "&quot;";
            break;
        default:
            text += c;
        }
    }
    return text;
}

// Two decimals and no unit: 1234 ms gives 1.23. The JSON reports write it without quotes as a
// number, so a unit must be added by the caller.
std::string seconds(std::chrono::steady_clock::duration took)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << std::chrono::duration<double>(took).count();
    return text.str();
}

// The text of one node in the drawn tree. Failed forks are named only where there were some, which
// keeps the usual line short.
std::string process_text(const OutcomeProcess& process)
{
    std::string text = place_text(process.place) + " " + process.end;
    if (process.failed_forks > 0) {
        text += ", " + counted(process.failed_forks, "failed fork", "failed forks");
    }
    return text;
}

// The outcome's tree, a process a line, each below its parent.
std::vector<std::string> tree_lines(const RunOutcome& outcome, bool unicode)
{
    // Node i stands for process i of the outcome, so an index found in one list can be used in the
    // other.
    std::vector<DrawnNode> nodes;
    std::transform(outcome.processes.begin(), outcome.processes.end(), std::back_inserter(nodes),
                   [](const OutcomeProcess& process) {
                       return DrawnNode{process_text(process), {}};
                   });
    // Hangs each process below its parent by comparing places, whatever order the list is in.
    // Children are added by rising index, so siblings are drawn in the order in which the outcome
    // lists them.
    for (std::size_t at = 0; at < outcome.processes.size(); ++at) {
        const Place& place = outcome.processes[at].place;
        if (place.empty()) {
            continue;
        }
        // A parent's place is the child's without its last number: the parent of 0, 2 is 0, and
        // the parent of 0 is the empty place of the first process.
        const Place parent(place.begin(), place.end() - 1);
        for (std::size_t each = 0; each < outcome.processes.size(); ++each) {
            if (outcome.processes[each].place == parent) {
                nodes[each].children.push_back(at);
            }
        }
    }
    std::vector<std::string> lines;
    // Only a process with an empty place starts a drawing; drawn_below supplies the lines of
    // everything under it.
    for (std::size_t at = 0; at < outcome.processes.size(); ++at) {
        if (!outcome.processes[at].place.empty()) {
            continue;
        }
        lines.push_back(nodes[at].text);
        const std::vector<std::string> below = drawn_below(nodes, at, unicode);
        lines.insert(lines.end(), below.begin(), below.end());
    }
    return lines;
}

// Each run follows one order, so the count of runs is also worded as a count of orders.
std::string orders(std::size_t count)
{
    return counted(count, "order", "orders");
}

// One sentence on an expectation over all the runs, shared by the text report and the page; each
// escapes it for its own output. With 2 of 6 runs broken it says "not met in 2 of 6 orders" and
// gives the reason of the first. The tally and the expectation must come from the same index of
// their lists.
std::string expectation_text(const ExpectationInEveryRun& tally, const Expectation& expectation, std::size_t runs)
{
    if (tally.broken == 0) {
        return "--expect=" + expectation.asked + ": met in all " + orders(runs);
    }
    return "--expect=" + expectation.asked + ": not met in " + std::to_string(tally.broken) + " of " + orders(runs) +
           "; the first that breaks it: " + tally.why + (tally.replay.empty() ? "" : " (replay: " + tally.replay + ")");
}

// The report for a terminal: the outcomes, then the misfits, the expectations and the summary.
// Sections with nothing to say are left out with their headings.
void write_text(std::ostream& out, const Exploration& exploration, const std::vector<Expectation>& expectations,
                bool unicode)
{
    out << "explored " << terminal_safe(exploration.first.program) << " one process at a time, "
        << counted(exploration.runs, "run", "runs") << " in " << seconds(exploration.took) << " s\n";
    std::size_t number = 0;
    for (const auto& found : exploration.outcomes) {
        // Counted from 1, in the same order as in write_replays, so outcome 2 here is the one kept
        // in outcome-2.json.
        ++number;
        out << "\noutcome " << number << " of " << exploration.outcomes.size() << ": "
            << counted(found.count, "run", "runs") << " (the first: run " << found.first << ")";
        // The path is empty until write_replays has set it, so that must run before the report if
        // the report is to name the files.
        if (!found.replay.empty()) {
            out << "; replay: " << terminal_safe(found.replay);
        }
        out << "\n";
        for (const auto& line : found.outcome.lines) {
            out << "  | " << terminal_safe(line) << "\n";
        }
        for (const auto& line : tree_lines(found.outcome, unicode)) {
            out << "  " << line << "\n";
        }
    }
    if (!exploration.misfits.empty()) {
        out << "\nwhere the program does not fit an exploration:\n";
        for (const auto& misfit : exploration.misfits) {
            out << "  " << terminal_safe(misfit) << "\n";
        }
    }
    if (!expectations.empty()) {
        out << "\n";
        // The tallies and the expectations are paired by index; the loop stops at the shorter
        // list.
        for (std::size_t at = 0; at < expectations.size() && at < exploration.expectations.size(); ++at) {
            out << terminal_safe(expectation_text(exploration.expectations[at], expectations[at], exploration.runs))
                << "\n";
        }
    }
    // The summary refers to the misfits as "above", so it has to come after their list.
    out << "\n" << exploration_summary(exploration) << "\n";
}

// One element of the outcomes array, without a comma or line break after it: write_json_of puts
// the separators between elements.
void write_json_outcome(std::ostream& out, const ExploredOutcome& found)
{
    out << "    {\"count\": " << found.count << ", \"first_run\": " << found.first
        << ", \"replay\": " << (found.replay.empty() ? "null" : json_text(found.replay)) << ",\n     \"output\": [";
    // The separator goes before every element but the first, since JSON allows no comma after the
    // last. An empty list becomes [].
    for (std::size_t line = 0; line < found.outcome.lines.size(); ++line) {
        out << (line == 0 ? "" : ", ") << json_text(found.outcome.lines[line]);
    }
    out << "],\n     \"processes\": [";
    for (std::size_t each = 0; each < found.outcome.processes.size(); ++each) {
        const auto& process = found.outcome.processes[each];
        // The place is written without quotes, so what place_text returns must be valid JSON by
        // itself.
        out << (each == 0 ? "" : ", ") << "{\"place\": " << place_text(process.place)
            << ", \"end\": " << json_text(process.end) << ", \"failed_forks\": " << process.failed_forks << "}";
    }
    out << "]}";
}

// One element of the expectations array. The reason is null where no run broke the expectation,
// whatever the tally holds in its place; the replay is null where no file was named.
void write_json_expectation(std::ostream& out, const ExpectationInEveryRun& tally, const Expectation& expectation,
                            std::size_t runs)
{
    out << "    {\"asked\": " << json_text(expectation.asked) << ", \"runs\": " << runs
        << ", \"not_met\": " << tally.broken << ", \"met_in_every_run\": " << (tally.broken == 0 ? "true" : "false")
        << ", \"why\": " << (tally.broken == 0 ? "null" : json_text(tally.why))
        << ", \"replay\": " << (tally.replay.empty() ? "null" : json_text(tally.replay)) << "}";
}

// The whole exploration as one JSON object. An empty reason for stopping is written as null, so a
// reader can tell it from a text.
void write_json_of(std::ostream& out, const Exploration& exploration, const std::vector<Expectation>& expectations)
{
    out << "{\n  \"program\": " << json_text(exploration.first.program)
        << ",\n  \"complete\": " << (exploration.complete ? "true" : "false") << ",\n  \"runs\": " << exploration.runs
        << ",\n  \"seconds\": " << seconds(exploration.took)
        << ",\n  \"stopped\": " << (exploration.stopped.empty() ? "null" : json_text(exploration.stopped))
        << ",\n  \"misfits\": [";
    for (std::size_t at = 0; at < exploration.misfits.size(); ++at) {
        out << (at == 0 ? "" : ", ") << json_text(exploration.misfits[at]);
    }
    out << "],\n  \"outcomes\": [";
    for (std::size_t at = 0; at < exploration.outcomes.size(); ++at) {
        out << (at == 0 ? "\n" : ",\n");
        write_json_outcome(out, exploration.outcomes[at]);
    }
    // The line break before the closing bracket is only for a list that has elements; an empty one
    // stays [] on one line.
    out << (exploration.outcomes.empty() ? "" : "\n  ") << "],\n  \"expectations\": [";
    for (std::size_t at = 0; at < expectations.size() && at < exploration.expectations.size(); ++at) {
        out << (at == 0 ? "\n" : ",\n");
        write_json_expectation(out, exploration.expectations[at], expectations[at], exploration.runs);
    }
    out << (expectations.empty() ? "" : "\n  ") << "]\n}\n";
}

// A page that stands alone, with its style inline. Text that comes from the program, the command
// line or a path goes through html_text before it is written.
void write_page(std::ostream& out, const Exploration& exploration, const std::vector<Expectation>& expectations)
{
    // The policy lets the page load nothing and use only inline styles. A script, image or
    // separate style sheet added here would be blocked unless the policy is changed too.
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
           "<title>Every order of "
        << html_text(base_name(exploration.first.program))
        << "</title>\n<style>body{font-family:sans-serif;margin:2em}pre{background:#f4f4f4;padding:.5em}</style>\n"
           "</head>\n<body>\n<h1>Every order of "
        << html_text(base_name(exploration.first.program)) << "</h1>\n<p id=\"summary\">"
        << html_text(exploration_summary(exploration)) << "</p>\n";
    std::size_t number = 0;
    for (const auto& found : exploration.outcomes) {
        ++number;
        out << R"(<section class="outcome">)"
            << "\n<h2>Outcome " << number << " of " << exploration.outcomes.size() << ": "
            << html_text(counted(found.count, "run", "runs")) << "</h2>\n";
        if (!found.replay.empty()) {
            // The first link leads to a page that write_replays makes only when called with pages
            // set; page_of gives both sides the same name.
            out << R"(<p><a class="run" href=")" << html_text(page_of(found.replay)) << R"(">open this run</a> · )"
                << R"(<a class="replay" href=")" << html_text(found.replay) << R"(">its replay file</a></p>)"
                << "\n";
        }
        // Two blocks, the printed lines and then the tree. Both are preformatted, because the
        // drawing depends on its spaces and line breaks.
        out << "<pre>";
        for (const auto& line : found.outcome.lines) {
            out << html_text(line) << "\n";
        }
        out << "</pre>\n<pre>";
        for (const auto& line : tree_lines(found.outcome, true)) {
            out << html_text(line) << "\n";
        }
        out << "</pre>\n</section>\n";
    }
    if (!exploration.misfits.empty()) {
        out << "<h2>Where the program does not fit an exploration</h2>\n<ul>\n";
        for (const auto& misfit : exploration.misfits) {
            out << "<li>" << html_text(misfit) << "</li>\n";
        }
        out << "</ul>\n";
    }
    if (!expectations.empty()) {
        out << "<h2>Expectations</h2>\n<ul>\n";
        for (std::size_t at = 0; at < expectations.size() && at < exploration.expectations.size(); ++at) {
            out << "<li>"
                << html_text(expectation_text(exploration.expectations[at], expectations[at], exploration.runs))
                << "</li>\n";
        }
        out << "</ul>\n";
    }
    out << "</body>\n</html>\n";
}

// Replaces what the file held. A failed open needs no check of its own: the stream stays in its
// failed state through the writes and is caught at the end.
bool write_file(const std::string& path, const std::string& text, std::string& why)
{
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file << text;
    // Closing writes out what is still buffered, so a full disk may show only here; the stream
    // must be tested after it.
    file.close();
    if (!file) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Writes the replay file and, where `page` is set, the web page beside it. The page is tried only
// once the replay file is written, and `why` is filled by whichever write failed.
bool write_run(const Run& run, const std::string& path, bool page, std::string& why)
{
    std::ostringstream json;
    write_json(json, run, true);
    if (!write_file(path, json.str(), why)) {
        return false;
    }
    if (!page) {
        return true;
    }
    std::ostringstream html;
    write_html(html, run);
    return write_file(page_of(path), html.str(), why);
}

} // namespace

// Swaps the last ".json" and whatever follows it for ".html": out/outcome-1.json gives
// out/outcome-1.html. A name without ".json" just gets ".html" added.
std::string page_of(const std::string& replay)
{
    const auto dot = replay.rfind(".json");
    return (dot == std::string::npos ? replay : replay.substr(0, dot)) + ".html";
}

// Also records each path in the exploration, which is how the reports learn of the files. It stops
// at the first failure, leaving the files already written in place.
bool write_replays(Exploration& exploration, const std::string& folder, bool pages, std::string& why)
{
    // A folder that is already there is fine, and files of the same names in it are replaced. Only
    // the last part of the path is made; its parents must exist.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        why = "cannot make the folder " + folder + " for the replay files: " + std::strerror(errno) +
              "; name another with --replays-in";
        return false;
    }
    std::size_t number = 0;
    for (auto& found : exploration.outcomes) {
        found.replay = folder + "/outcome-" + std::to_string(++number) + ".json";
        if (!write_run(found.run, found.replay, pages, why)) {
            return false;
        }
    }
    // Counts every expectation, broken or not, so the number is its position on the command line's
    // list: if only the third is broken, its file is not-met-3.json.
    number = 0;
    for (auto& tally : exploration.expectations) {
        ++number;
        if (tally.first_broken) {
            tally.replay = folder + "/not-met-" + std::to_string(number) + ".json";
            if (!write_run(*tally.first_broken, tally.replay, pages, why)) {
                return false;
            }
        }
    }
    return true;
}

// Completeness is tested first, then misfits, then the reason for stopping. Where there are
// misfits and a reason as well, both are told.
std::string exploration_summary(const Exploration& exploration)
{
    std::string text = counted(exploration.runs, "run", "runs") + ", " +
                       counted(exploration.outcomes.size(), "distinct outcome", "distinct outcomes") + ": ";
    if (exploration.complete) {
        return text + "complete, every order that can change what is seen was run";
    }
    if (!exploration.misfits.empty()) {
        return text + "not complete, the program does what no order explains (above)" +
               (exploration.stopped.empty() ? "" : ", and " + exploration.stopped);
    }
    return text + "not complete, " + exploration.stopped + "; other outcomes may exist";
}

void write_possible(std::ostream& out, const Exploration& exploration, const std::vector<std::string>& wanted,
                    const std::string& source, Format format)
{
    std::string answer;
    std::string why;
    std::string replay;
    // 0 stands for no line and is written as null; only the call of why_not_possible below can
    // change it.
    std::size_t line = 0;
    // A run that printed the lines settles the question even if the search was cut short, so this
    // comes before the test for completeness. `printed` is the index of that run's outcome.
    if (exploration.printed) {
        answer = "yes";
        const auto& found = exploration.outcomes[*exploration.printed];
        replay = found.replay;
        why = "run " + std::to_string(found.first) + " printed exactly the " + counted(wanted.size(), "line", "lines") +
              " of " + source + (replay.empty() ? "" : "; fanout-trace --replay=" + replay + " prints them again");
    } else if (exploration.complete) {
        // Only a complete search can support a "no"; without one, the answer below stays "not
        // found".
        answer = "no";
        std::vector<RunOutcome> outcomes;
        std::transform(exploration.outcomes.begin(), exploration.outcomes.end(), std::back_inserter(outcomes),
                       [](const ExploredOutcome& found) { return found.outcome; });
        why = why_not_possible(outcomes, wanted, line) + "; every order that can change what is printed was run";
    } else {
        answer = "not found";
        why = "no run printed the lines of " + source + ", but the search was not complete (" +
              (exploration.misfits.empty() ? exploration.stopped
                                           : std::string{"the program does what no order explains"}) +
              "): they may still be possible; give --explore a larger budget";
    }
    // Only JSON has a form of its own here; every other format gets the plain text below.
    if (format == Format::json) {
        out << "{\n  \"possible\": " << json_text(answer) << ",\n  \"runs\": " << exploration.runs
            << ",\n  \"complete\": " << (exploration.complete ? "true" : "false")
            << ",\n  \"seconds\": " << seconds(exploration.took)
            << ",\n  \"replay\": " << (replay.empty() ? "null" : json_text(replay))
            << ",\n  \"line\": " << (line == 0 ? "null" : std::to_string(line)) << ",\n  \"why\": " << json_text(why)
            << "\n}\n";
        return;
    }
    out << "possible: " << answer << ": " << terminal_safe(why) << "\n";
    for (const auto& misfit : exploration.misfits) {
        out << "  " << terminal_safe(misfit) << "\n";
    }
    out << exploration_summary(exploration) << " (in " << seconds(exploration.took) << " s)\n";
}

// `unicode` matters to the text report alone: the page always draws its trees with it, and the
// JSON lists places instead of a drawing.
void write_exploration(std::ostream& out, const Exploration& exploration, const std::vector<Expectation>& expectations,
                       Format format, bool unicode)
{
    switch (format) {
    case Format::json:
        write_json_of(out, exploration, expectations);
        return;
    case Format::html:
        write_page(out, exploration, expectations);
        return;
    // An exploration has no dot drawing, so dot gets the same text as tree.
    case Format::tree:
    case Format::dot:
        write_text(out, exploration, expectations, unicode);
        return;
    }
}

} // namespace fanout_trace
