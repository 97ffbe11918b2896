// SPDX-License-Identifier: MIT
// fanout-trace: runs a program that forks under ptrace and reports the
// tree of processes it really made. This file only reads the command line;
// the library does the work.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <getopt.h>

#include "command.hpp"
#include "duration.hpp"
#include "encodings.hpp"
#include "observe.hpp"

namespace {

using fanout_trace::Choice;
using fanout_trace::Format;
using fanout_trace::Hold;

// Every bad option, and every set of options that do not go together, ends with this status, the
// one that --help gives as 125. It must stay apart from PROGRAM's own status and from the 1 of an
// expectation that was not met, so a script can tell a wrong command line from a bad run.
constexpr int usage_error = fanout_trace::exit_status::own_failure;

// Each row is a name, its value and its help text. help() lists the same table that take_option()
// looks the value up in, so a new row reaches both at once. The rules in check_together() and
// check_explore() test for dot and html by value, so a new format has to be weighed there as well.
constexpr Choice<Format> formats[] = {
    {"tree", Format::tree, ""},
    {"dot", Format::dot, "a Graphviz graph"},
    {"json", Format::json, ""},
    {"html", Format::html, "one web page that replays the run"},
};

// Each a line of its own in --help, so each says all it does.
constexpr Choice<Hold> holds[] = {
    {"parents", Hold::parents,
     "hold each process at its exit until its children have ended, so that no child is orphaned"},
};

// What --pause holds, and what ps then shows; --pause alone is the first.
constexpr Choice<Hold> pauses[] = {
    {"alive", Hold::all, "every process at its exit, alive, under its true parent"},
    {"zombies", Hold::zombies,
     "each process that has children at its exit, so that those which end stay zombies (ps: Z) under a live "
     "parent"},
};

// Any row may be chosen with --order, but check_together() lets --seed go with random alone, since
// the other two draw nothing.
constexpr Choice<fanout_trace::Order> orders[] = {
    {"parent-first", fanout_trace::Order::parent_first,
     "after a fork the parent goes on, the child once it blocks or ends"},
    {"child-first", fanout_trace::Order::child_first, "after a fork the child goes on until it blocks or ends"},
    {"random", fanout_trace::Order::random, "a choice drawn from --seed at each point"},
};

// main() puts "always" in place of the value where --lines stands alone, so that name must stay a
// row here. The default shown in --help is not set in this table: it comes from a freshly made
// Command.
constexpr Choice<fanout_trace::LinesWhen> lines_choices[] = {
    {"auto", fanout_trace::LinesWhen::with_debug_info, "where the program has debugging information, from -g"},
    {"always", fanout_trace::LinesWhen::always,
     "also without it: the function and offset, or the address in a stripped program"},
    {"never", fanout_trace::LinesWhen::never, ""},
};

// This prints and returns; it does not end the program. Each caller has to return usage_error
// itself, or the run would start in spite of the fault. The message goes in as an argument of %s
// and not as the format, so a percent sign in a quoted value is printed as it stands.
void usage_fault(const std::string& message)
{
    // The message may quote what was given, which may hold any byte.
    std::fprintf(stderr, "fanout-trace: %s\nTry 'fanout-trace --help' for more information.\n",
                 fanout_trace::terminal_safe(message).c_str());
}

// One option of --help: its name at the left, what it does wrapped in a
// column of its own.
std::string help_line(const std::string& name, std::string_view text)
{
    // Both numbers count from the start of the line: the text begins after 27 characters and a
    // line ends by 77, which leaves 50 for the text. They count bytes, so the help text has to
    // stay plain ASCII for the columns to line up.
    constexpr std::size_t column = 27;
    constexpr std::size_t width = 77;
    std::string out = "  " + name;
    std::size_t line_start = 0;
    // At least two blanks must part the name from its text; a longer name gets a line to itself. "
    // --max-write-bytes=N" has 23 characters, which makes 25 with the indent, and 25 + 2 = 27
    // still fits. "    --expect=EXPECTATION" has 24, so 28 > 27 and its text starts on the next
    // line.
    if (out.size() + 2 > column) {
        out += "\n";
        line_start = out.size();
    }
    // Pads with blanks up to the text column. The test above has made sure that the current line
    // is shorter than that, so resize() can only lengthen the string here and cuts nothing off.
    out.resize(line_start + column, ' ');
    bool first = true;
    while (!text.empty()) {
        const auto blank = text.find(' ');
        const std::string_view word = text.substr(0, blank);
        // The 1 is the blank that would go before the word. The first word of a line is exempt:
        // one longer than 50 characters would not fit on a new line either, and breaking before it
        // would only leave a line of blanks. Such a word runs past the width instead.
        if (!first && out.size() - line_start + 1 + word.size() > width) {
            out += "\n";
            line_start = out.size();
            out.resize(line_start + column, ' ');
            first = true;
        }
        if (!first) {
            out += ' ';
        }
        out += word;
        first = false;
        // The last word has no blank after it, and npos + 1 wraps round to 0: without this case
        // nothing would be removed and the loop would not end.
        text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
    }
    return out + "\n";
}

void help()
{
    // Made only to be read: the defaults that --help names come from the same initial values that
    // main() starts with, so the text follows when one of them is changed.
    const fanout_trace::Command defaults;
    std::string options =
        help_line("-o, --output=FILE", "write the report to FILE") +
        help_line("    --format=FORMAT", fanout_trace::listed(formats, true, defaults.format)) +
        help_line("    --timeline", "add every event in time order (tree and json)") +
        help_line("    --lines[=WHEN]", "name the line and column of the program's source where each fork and write "
                                        "was called, by unwinding the caller's stack: " +
                                            fanout_trace::listed(lines_choices, true, defaults.lines) +
                                            "; --lines alone is always" +
                                            (fanout_trace::CallSites::built_in()
                                                 ? ""
                                                 : " (this fanout-trace was built without libdw, and names none)"));
    for (const auto& hold : holds) {
        options += help_line("    --hold=" + std::string{hold.name}, hold.help);
    }
    options +=
        help_line("    --pause[=WHAT]", "hold processes at their exit until all are there, then wait for Enter "
                                        "on the terminal, so that ps and pstree can see the tree: " +
                                            fanout_trace::listed(pauses, true, Hold::all)) +
        help_line("    --step", "hold the whole run after each event (a fork, a write, an end, an adoption) and "
                                "show it with the tree so far at the terminal; Enter goes on to the next event, c "
                                "runs the rest, q ends the run") +
        help_line("    --order=POLICY", "run one process at a time, and choose which goes on at each fork, write, "
                                        "getppid, wait, exec and exit: " +
                                            fanout_trace::listed(orders, true)) +
        help_line("    --seed=N", "the seed of --order=random, to run the same order again (the report names the "
                                  "seed it chose where none is given)") +
        help_line("    --replay=FILE", "run in the order of a run recorded with --format=json --timeline in FILE, "
                                       "each process matched by its place in the tree; where the run leaves the "
                                       "record, the report says where") +
        help_line("    --observe",
                  std::string{"watch the run from the kernel through eBPF instead of ptrace: no process "
                              "stops, so the run goes as it would untraced; needs root, or CAP_BPF and "
                              "CAP_PERFMON, and changes nothing, so it goes with none of --fail, --order, "
                              "--step, --pause, --hold and --replay; it names no line"} +
                      (fanout_trace::observe_built() ? "" : " (this fanout-trace was built without it)")) +
        help_line("    --explore[=BUDGET]",
                  "run the program again and again, one process at a time, in every order that can change what "
                  "it prints, and report each distinct outcome once with a replay file; BUDGET is a number of "
                  "runs, a time, or both, as 500,30s (default " +
                      std::to_string(fanout_trace::default_runs) + "," +
                      std::to_string(fanout_trace::default_time.count()) +
                      "s); with --expect, each expectation is judged in every run") +
        help_line("    --possible=FILE", "could the program print the lines of FILE? search its orders (as "
                                         "--explore, within its budget) for a run that prints exactly them, pids "
                                         "matched up to a renaming: exit 0 yes, 1 no, 3 not found") +
        help_line("    --replays-in=DIR", "the folder for --explore's replay files (default PROGRAM-outcomes)") +
        help_line("    --fail=WHICH", "make fork calls fail: all, first (the first process's own), or "
                                      "pass=N[,N]... (passes 0 to " +
                                          std::to_string(fanout_trace::highest_pass) + ")") +
        help_line("    --errno=NAME",
                  "the error of a failed fork: " +
                      fanout_trace::listed(fanout_trace::fork_errors(), true, std::optional{defaults.fail_errno})) +
        help_line("    --max-processes=N",
                  "end a run that would have more than N processes at once, forks under way counted (default " +
                      std::to_string(defaults.max_processes) + ")") +
        help_line("    --max-write-bytes=N", "keep only the first N bytes of each write in the report (json, "
                                             "--timeline); the rest are counted, not kept") +
        help_line("    --time-limit=DURATION", "end the run once it has lasted DURATION: seconds, or a number with "
                                               "a unit, as 2.5s, 1m, 1h or 1d; 0 for no limit (the default)") +
        help_line("    --expect=EXPECTATION",
                  "check the run against what it should make, and exit 0 where it did, 1 where it did not; give "
                  "it once for each of: binomial:N, chain:N, fan:N, tree:(...) (a pair of parentheses for each "
                  "process, holding its children, as tree:((())()), in any order), processes=N, exit=N (every "
                  "process's status), no-orphans, reaped (each by its parent), lines=N (line feeds written on every "
                  "descriptor, standard output and error together), lines:stdout=N and lines:stderr=N (on that "
                  "stream alone), start-once (each line the first process wrote before forking was written once), "
                  "true-parents (each process printed its parent_pid, and it was its true parent or its adopter)") +
        help_line("-h, --help", "show this help and exit") + help_line("-V, --version", "show the version and exit");
    // The options are passed as an argument of %s, so a percent sign in a help text needs no
    // doubling. In the literal text of this call it would, as that is the format itself.
    std::printf("Usage: fanout-trace [OPTION]... [--] [PROGRAM [ARGUMENT]...]\n"
                "Run PROGRAM under ptrace and report the tree of processes it really made:\n"
                "who forked whom, in which pass, what each one printed as its parent, who\n"
                "adopted it, and how it ended. PROGRAM is by default the fanout that lies\n"
                "beside fanout-trace. Its standard input, output and error are fanout-trace's\n"
                "own; the report goes to standard error.\n"
                "\n"
                "%s"
                "\n"
                "Exit status: that of PROGRAM's first process, or 128 plus the number of the\n"
                "signal that ended it; 125 if fanout-trace itself fails (a bad option, no\n"
                "terminal for --pause or --step, too many processes, a report it cannot\n"
                "write); 126 if PROGRAM cannot be run, and 127 if it is not found; 124 if\n"
                "--time-limit ended the run. With --expect, 0 where the run met every\n"
                "expectation and 1 where it did not, in place of PROGRAM's status; 124 to 127\n"
                "stay fanout-trace's own.\n"
                "\n"
                "Examples:\n"
                "  fanout-trace                     the true tree of a fanout run\n"
                "  fanout-trace --hold=parents      no orphans: every printed parent is true\n"
                "  fanout-trace --fail=pass=2       what a run leaves when pass 2 fails\n"
                "  fanout-trace --format=dot -o tree.dot && dot -Tsvg tree.dot > tree.svg\n"
                "\n"
                "See fanout-trace(1) for the report's fields.\n",
                options.c_str());
}

// Accepts decimal digits and nothing else: from_chars skips no blanks and takes no sign for an
// unsigned type, "12x" fails because the end is not reached, and a number too large for size_t
// comes back as an error. Zero passes, so a caller that needs 1 or more must test for it. After
// "12x" the 12 is already in value, so a caller must not go on with it after false.
bool parse_count(const std::string& text, std::size_t& value)
{
    const std::string_view digits{text};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return !digits.empty() && error == std::errc{} && end == digits.data() + digits.size();
}

// Takes --time-limit's value, where it is a span of time; 0 is no limit.
bool take_time_limit(const std::string& value, fanout_trace::Command& command)
{
    const auto limit = fanout_trace::parse_duration(value);
    if (!limit) {
        usage_fault("--time-limit: '" + value +
                    "' is not a span of time; give seconds as 10 or 2.5, or a number with a unit, as 2.5s, 1m, 1h "
                    "or 1d (0 for no limit)");
        return false;
    }
    // No limit is kept as an empty optional and not as a span of zero, which would read as a run
    // that is over at once. A later 0 also lifts an earlier limit: after --time-limit=10s
    // --time-limit=0 there is none.
    command.time_limit = *limit == std::chrono::steady_clock::duration::zero() ? std::nullopt : limit;
    return true;
}

// Takes --pause's choice, where it is one; else the usage error.
std::optional<int> take_pause(const std::string& value, fanout_trace::Command& command)
{
    const auto pause = fanout_trace::chosen(pauses, value);
    if (!pause) {
        usage_fault(fanout_trace::refusal("--pause", "a choice", pauses, value));
        return usage_error;
    }
    command.pause = *pause;
    // Empty means that main() goes on to the next option; a number ends the command with that exit
    // status. The other functions that return optional<int> here, checks included, follow the same
    // convention, while take_time_limit() answers with a plain bool.
    return std::nullopt;
}

// The values start at 256, above every character, because getopt_long returns them through the
// same int as 'o', 'h', 'V', ':' and '?', and take_option() switches on them all together. A new
// option needs an entry here, a row in long_options and a case in take_option(). Two names differ
// from what the user types: error_name is --errno and outcomes is --replays-in.
enum Long : int {
    format = 256,
    timeline,
    hold,
    pause,
    step,
    fail,
    error_name,
    max_processes,
    time_limit,
    max_write_bytes,
    expect,
    order,
    seed,
    replay,
    lines,
    observe,
    explore,
    outcomes,
    possible,
};

// With a null flag, getopt_long returns the last field of the row. An optional_argument is taken
// only when joined by '=': in "--pause zombies" the second word is PROGRAM, not the choice. The
// row of nulls at the end stops both getopt_long and the loop in options_named(), so new rows go
// before it.
const option long_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"format", required_argument, nullptr, Long::format},
    {"timeline", no_argument, nullptr, Long::timeline},
    {"hold", required_argument, nullptr, Long::hold},
    {"pause", optional_argument, nullptr, Long::pause},
    {"step", no_argument, nullptr, Long::step},
    {"fail", required_argument, nullptr, Long::fail},
    {"errno", required_argument, nullptr, Long::error_name},
    {"max-processes", required_argument, nullptr, Long::max_processes},
    {"time-limit", required_argument, nullptr, Long::time_limit},
    {"max-write-bytes", required_argument, nullptr, Long::max_write_bytes},
    {"expect", required_argument, nullptr, Long::expect},
    {"order", required_argument, nullptr, Long::order},
    {"seed", required_argument, nullptr, Long::seed},
    {"replay", required_argument, nullptr, Long::replay},
    {"lines", optional_argument, nullptr, Long::lines},
    {"observe", no_argument, nullptr, Long::observe},
    {"explore", optional_argument, nullptr, Long::explore},
    {"replays-in", required_argument, nullptr, Long::outcomes},
    {"possible", required_argument, nullptr, Long::possible},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Takes --order's policy or --seed's number; a usage error where it is
// not one.
std::optional<int> take_order(int c, const std::string& value, fanout_trace::Command& command)
{
    // Two options share this function: what is not --order is taken as --seed, so a third one sent
    // here would be read as a seed.
    if (c == Long::order) {
        command.order = fanout_trace::chosen(orders, value);
        if (!command.order) {
            usage_fault(fanout_trace::refusal("--order", "an order", orders, value));
            return usage_error;
        }
        return std::nullopt;
    }
    std::uint64_t seed = 0;
    const std::string_view digits{value};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seed);
    // The whole text must be one number that fits 64 bits. 18446744073709551615 is the largest
    // taken; one more makes from_chars report a range error, and "7 " or "-7" fails as well.
    // Cutting the number down silently would run another order than the one asked for.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
        usage_fault("--seed: '" + value + "' is not a whole number from 0 to 18446744073709551615");
        return usage_error;
    }
    command.seed = seed;
    return std::nullopt;
}

// The long options whose names start with `name`: the one of that name
// where there is one, else all that it abbreviates.
std::vector<const option*> options_named(std::string_view name)
{
    // The pointers lead into the static table, so they stay valid after the return. An empty name
    // starts every option and so finds all of them.
    std::vector<const option*> found;
    for (const option* known = long_options; known->name != nullptr; ++known) {
        // A full name wins over the longer ones that it starts: "replay" gives --replay alone
        // although "replays-in" starts with it too, while "repl" gives both. getopt_long decides
        // in the same way, so the message agrees with what it did.
        if (name == known->name) {
            return {known};
        }
        if (std::string_view{known->name}.starts_with(name)) {
            found.push_back(known);
        }
    }
    return found;
}

// What is wrong with an option that getopt_long did not take: a long one
// given a value that it does not take, one that abbreviates more than one,
// or one that does not exist. A short option is named by itself, also
// inside a cluster of them.
std::string unknown_option(const std::string& word)
{
    // getopt_long gives a bad short option in optopt, and a bad long one as
    // 0 or its own value. Inside a cluster ("-xV"), `word` is not the
    // cluster yet, so the option must be told by optopt alone.
    const bool long_one = ::optopt == 0 || std::any_of(std::begin(long_options), std::end(long_options),
                                                       [](const option& known) { return known.val == ::optopt; });
    // For "-x", optopt is 'x', which is the value of no row, so the letter is named by itself. For
    // "--help=now" it is 'h', which is in the table, so that goes on to the long options below.
    if (!long_one) {
        return std::string{"unknown option '-"} + static_cast<char>(::optopt) + "'";
    }
    // The cut below drops two characters as the leading dashes, so a word without them is quoted
    // whole here.
    if (!word.starts_with("--")) {
        return "unknown option '" + word + "'";
    }
    // For "--timeline=x" the '=' is at 10, and 10 - 2 = 8 characters from position 2 give
    // "timeline". Without an '=' the rest of the word is the name; npos has to be passed on as it
    // is, not reduced by 2.
    const auto equals = word.find('=');
    const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const auto known = options_named(name);
    // The abbreviation is resolved for the message: "--st=x" is told that '--step' takes no value.
    // An option that does take one is not reported here, even with '=' in the word.
    if (known.size() == 1 && equals != std::string::npos && known.front()->has_arg == no_argument) {
        return "option '--" + std::string{known.front()->name} + "' takes no value";
    }
    if (known.size() > 1) {
        std::string which;
        // Joins the names in the order of the table, with commas and a last "or": "--o" gives
        // "--output, --order or --observe", and two names give "--replay or --replays-in".
        for (std::size_t at = 0; at < known.size(); ++at) {
            which += (at == 0 ? "" : at + 1 == known.size() ? " or " : ", ") + std::string{"--"} + known[at]->name;
        }
        return "option '--" + name + "' is ambiguous: it could mean " + which + "; write more of its name";
    }
    return "unknown option '" + word + "'";
}

// The option as the command line gave it ("--output", "--out", "-o"), for
// a message about its value.
std::string option_as_given(int c, const std::string& word)
{
    // Keeps what was typed, abbreviation included: "--out=" is reported as "--out". The other
    // branch turns c into a character, which holds for short options only, as the values of Long
    // do not fit into a char.
    if (word.starts_with("--")) {
        return word.substr(0, word.find('='));
    }
    return std::string{"-"} + static_cast<char>(c);
}

// Takes --replay's file; the usage error where there is none.
std::optional<int> take_replay(const std::string& value, fanout_trace::Command& command)
{
    // An empty replay in the command stands for no --replay at all, and the checks test it that
    // way. Stored as given, "--replay=" would be silently ignored and the program would run in an
    // order of its own.
    if (value.empty()) {
        usage_fault("--replay: give the JSON report of a run that fanout-trace wrote with --format=json --timeline");
        return usage_error;
    }
    command.replay = value;
    return std::nullopt;
}

// Takes --explore's budget, or the default where none is given; else the
// usage error.
std::optional<int> take_explore(const std::string& value, bool given, fanout_trace::Command& command)
{
    // The value is an empty string both for "--explore" and for "--explore=", so it cannot tell
    // them apart. The first means the default budget; the second is a value like any other and
    // goes to parse_budget().
    if (!given) {
        command.explore = fanout_trace::Budget{fanout_trace::default_runs, fanout_trace::default_time};
        return std::nullopt;
    }
    command.explore = fanout_trace::parse_budget(value);
    if (!command.explore) {
        usage_fault("--explore: '" + value +
                    "' is no budget; give a number of runs (500), a time (30s, 2m) or both (500,30s)");
        return usage_error;
    }
    return std::nullopt;
}

// Takes the folder of --replays-in or the file of --possible; the usage
// error where none is given.
std::optional<int> take_path(int c, const std::string& value, fanout_trace::Command& command)
{
    // The checks read an empty outcomes or possible as an option that was not given, so an empty
    // path has to be refused here and not stored.
    if (value.empty()) {
        usage_fault(c == Long::outcomes ? "--replays-in: give the folder to write each outcome's replay file into"
                                        : "--possible: give the file of the lines to look for");
        return usage_error;
    }
    (c == Long::outcomes ? command.outcomes : command.possible) = value;
    return std::nullopt;
}

// Takes --lines's choice, where it is one; else the usage error.
std::optional<int> take_lines(const std::string& value, fanout_trace::Command& command)
{
    // Only what follows "--lines=" can fail here, since main() passes a valid name for --lines
    // alone.
    const auto when = fanout_trace::chosen(lines_choices, value);
    if (!when) {
        usage_fault(fanout_trace::refusal("--lines", "a choice", lines_choices, value));
        return usage_error;
    }
    command.lines = *when;
    return std::nullopt;
}

// Takes one option of the command line into `command`; `word` is the
// argument that held it. Returns the exit status where the command ends
// here: help, version, or a usage error.
std::optional<int> take_option(int c, const std::string& value, const std::string& word, fanout_trace::Command& command)
{
    // Options are taken one at a time, without regard to the others; whether they fit together is
    // judged later in main(). Given more than once, an option replaces its earlier value, with two
    // exceptions: --fail is refused the second time and --expect adds to a list.
    switch (c) {
    case 'o':
        if (value.empty()) {
            usage_fault(option_as_given(c, word) + ": the report needs the name of a file");
            return usage_error;
        }
        command.output = value;
        break;
    case Long::format:
        if (const auto format = fanout_trace::chosen(formats, value)) {
            command.format = *format;
        } else {
            usage_fault(fanout_trace::refusal("--format", "a format", formats, value));
            return usage_error;
        }
        break;
    case Long::timeline:
        command.timeline = true;
        break;
    case Long::hold:
        // Looks in holds alone. The names of --pause stand for values of the same type Hold, but
        // they are rows of another table, so --hold=zombies is refused.
        if (const auto hold = fanout_trace::chosen(holds, value)) {
            command.hold = *hold;
        } else {
            usage_fault(fanout_trace::refusal("--hold", "a choice", holds, value));
            return usage_error;
        }
        break;
    case Long::pause:
        return take_pause(value, command);
    case Long::step:
        command.step = true;
        break;
    case Long::fail: {
        // Replacing the first choice would drop its passes without a word: --fail=pass=1
        // --fail=pass=2 would fail only pass 2. The user is sent to the form with a list instead.
        if (command.fail) {
            usage_fault("--fail is given twice; give it once, with every pass to fail in it, for instance "
                        "--fail=pass=1,2");
            return usage_error;
        }
        std::string why;
        command.fail = fanout_trace::parse_fail_choice(value, why);
        if (!command.fail) {
            usage_fault("--fail: " + why);
            return usage_error;
        }
        break;
    }
    case Long::error_name: {
        const auto error = fanout_trace::chosen(fanout_trace::fork_errors(), value);
        if (!error) {
            usage_fault(
                fanout_trace::refusal("--errno", "an error that fork returns", fanout_trace::fork_errors(), value));
            return usage_error;
        }
        command.fail_errno = *error;
        break;
    }
    case Long::max_processes:
        // The number is parsed straight into the command, so the default is gone even when the
        // test fails. That does no harm because the error ends the program. Zero is refused since
        // a run has at least its first process.
        if (!parse_count(value, command.max_processes) || command.max_processes == 0) {
            usage_fault("--max-processes: '" + value + "' is not a number of processes of 1 or more");
            return usage_error;
        }
        break;
    case Long::time_limit:
        if (!take_time_limit(value, command)) {
            return usage_error;
        }
        break;
    case Long::max_write_bytes:
        if (!parse_count(value, command.max_write_bytes) || command.max_write_bytes == 0) {
            usage_fault("--max-write-bytes: '" + value + "' is not a number of bytes of 1 or more");
            return usage_error;
        }
        break;
    case Long::expect: {
        std::string why;
        auto expectation = fanout_trace::parse_expectation(value, why);
        if (!expectation) {
            usage_fault("--expect: " + why);
            return usage_error;
        }
        // Collected and not replaced, so that one run can be checked against several expectations,
        // each from an --expect of its own.
        command.expectations.push_back(std::move(*expectation));
        break;
    }
    case Long::order:
    case Long::seed:
        return take_order(c, value, command);
    case Long::replay:
        return take_replay(value, command);
    case Long::lines:
        return take_lines(value, command);
    case Long::observe:
        command.observe = true;
        break;
    case Long::explore:
        // optarg still belongs to the option being taken, as getopt_long has not been called
        // again. It is null where --explore has no '=', which the value, by now an empty string,
        // no longer shows.
        return take_explore(value, ::optarg != nullptr, command);
    case Long::outcomes:
    case Long::possible:
        return take_path(c, value, command);
    // Ends at once, so later options are not read and the combinations are not checked: "--help
    // --nonsense" shows the help, while "--nonsense --help" is a usage error.
    case 'h':
        help();
        return 0;
    case 'V':
        std::printf("fanout-trace (fanout) %s\n", FANOUT_VERSION);
        return 0;
    // Reached only when the option is the last word of the command line. Otherwise getopt_long
    // takes the next word as the value, whatever it looks like: "--output --step" names a file
    // "--step".
    case ':':
        usage_fault("option '" + word + "' needs a value");
        return usage_error;
    default:
        usage_fault(unknown_option(word));
        return usage_error;
    }
    return std::nullopt;
}

// What the options that change a run do, for the refusal of each with
// --observe, which changes nothing: the first one given that it meets.
struct ChangeOfTheRun {
    bool given;
    const char* option;
    const char* does; // what it does to the run, for its refusal
};

std::optional<int> check_observe(const fanout_trace::Command& command)
{
    // The order of the rows decides which option is named when several are given: with --step and
    // --fail=all it is --fail. A new option that changes the run needs a row here, or --observe
    // would accept it.
    const ChangeOfTheRun changes[] = {
        {command.fail.has_value(), "--fail", "make a fork fail"},
        {command.order.has_value(), "--order", "choose which process goes on"},
        {!command.replay.empty(), "--replay", "make a run follow a recorded order"},
        {command.step, "--step", "hold the run after each event"},
        {command.pause.has_value(), "--pause", "hold processes at their exit"},
        {command.hold != Hold::nothing, "--hold", "hold processes at their exit"},
    };
    const ChangeOfTheRun* const change =
        std::find_if(std::begin(changes), std::end(changes), [](const ChangeOfTheRun& each) { return each.given; });
    if (!command.observe) {
        return std::nullopt;
    }
    // Asked only when no row above applies, so --observe --step --lines=always is told about
    // --step first. --lines=auto passes, because it does not insist on a line. Where both
    // --lines=always and an expectation at a call are given, the message names --lines=always.
    if (change == std::end(changes) &&
        (command.lines == fanout_trace::LinesWhen::always || fanout_trace::names_calls(command.expectations))) {
        usage_fault(std::string{command.lines == fanout_trace::LinesWhen::always ? "--lines=always"
                                                                                 : "an expectation at a call"} +
                    " cannot go with --observe: the line of each call is read from the stack of a process stopped "
                    "at it, and --observe stops none (a watched run names no line); leave out --observe to have "
                    "the lines, or leave out " +
                    (command.lines == fanout_trace::LinesWhen::always ? "--lines=always" : "the expectation"));
        return usage_error;
    }
    if (change == std::end(changes)) {
        return std::nullopt;
    }
    // The phrase in does is used twice, after "cannot" and after "to", so each row must hold a
    // bare verb phrase such as "hold the run after each event".
    usage_fault(std::string{change->option} +
                " cannot go with --observe, which watches the run from the kernel and changes nothing in it, so it "
                "cannot " +
                change->does + "; leave out --observe to " + change->does + " under ptrace, or leave out " +
                change->option);
    return usage_error;
}

// What --explore, --possible and --replays-in ask for with the rest; a
// usage error where they do not fit.
std::optional<int> check_explore(const fanout_trace::Command& command)
{
    if (!command.possible.empty() && !command.expectations.empty()) {
        usage_fault("--possible looks for one output, and --expect judges every run; give one of them");
        return usage_error;
    }
    // Exploring picks the order of each run itself and needs runs that end without anyone at the
    // terminal. main() has by now given --possible a budget too, so this rule and the next hold
    // for it as well.
    if (command.explore &&
        (command.order || !command.replay.empty() || command.pause || command.hold != Hold::nothing || command.step)) {
        usage_fault("--explore runs the program in every order by itself; leave out --order, --replay, --hold, "
                    "--pause and --step");
        return usage_error;
    }
    if (command.explore && (command.format == Format::dot || command.timeline)) {
        usage_fault("--explore reports its outcomes as text, json or html, each with a replay file that holds its "
                    "run; leave out --format=dot and --timeline");
        return usage_error;
    }
    // --possible with --replays-in passes, since main() has filled in explore for it.
    if (!command.outcomes.empty() && !command.explore) {
        usage_fault("--replays-in is the folder of --explore's replay files; add --explore, or leave out --replays-in");
        return usage_error;
    }
    return std::nullopt;
}

// What the options ask for together; a usage error where they do not fit.
std::optional<int> check_together(const fanout_trace::Command& command, bool errno_given)
{
    // Comes first, so with --observe the user hears about that conflict before any between the
    // other options.
    if (const auto fault = check_observe(command)) {
        return fault;
    }
    if (command.timeline && command.format == Format::dot) {
        usage_fault("--timeline goes with --format=tree or json: a graph has no order in time");
        return usage_error;
    }
    if (command.timeline && command.format == Format::html) {
        usage_fault("--timeline goes with --format=tree or json: the page replays every event already; leave out "
                    "--timeline");
        return usage_error;
    }
    if (command.pause && command.hold != Hold::nothing) {
        usage_fault("--pause holds processes at their exit already; leave out --hold");
        return usage_error;
    }
    if (command.pause && command.step) {
        usage_fault("--pause and --step both hold the run at the terminal, and answer different keys; give one of "
                    "them");
        return usage_error;
    }
    if (command.order && !command.replay.empty()) {
        usage_fault("--replay follows the order of the run that its file records; give --order or --replay, not "
                    "both");
        return usage_error;
    }
    // The checks above have already returned where both --pause and --hold, or both --order and
    // --replay, were given. At most one of each pair is left here, so the message names the right
    // one.
    if ((command.order || !command.replay.empty()) && (command.pause || command.hold != Hold::nothing)) {
        usage_fault(std::string{command.order ? "--order" : "--replay"} + " lets one process go on at a time, and " +
                    (command.pause ? "--pause" : "--hold") +
                    " would keep the one that runs at its exit; give one of them, not both");
        return usage_error;
    }
    // An empty order compares unequal to random, so --seed=5 alone is refused just like --seed=5
    // --order=child-first.
    if (command.seed && command.order != fanout_trace::Order::random) {
        usage_fault("--seed is the seed of --order=random, and no other order draws at random; add --order=random, "
                    "or leave out --seed");
        return usage_error;
    }
    if (command.lines == fanout_trace::LinesWhen::never && fanout_trace::names_calls(command.expectations)) {
        usage_fault("an expectation names a call by its line, and --lines=never looks for no line; leave out "
                    "--lines=never");
        return usage_error;
    }
    // fail_errno has a default and so cannot show whether the user set it; that is why main()
    // records the option in a flag of its own.
    if (errno_given && !command.fail) {
        usage_fault("--errno is the error of the forks that --fail makes fail, and without --fail none fails; add "
                    "--fail=WHICH, or leave out --errno");
        return usage_error;
    }
    return std::nullopt;
}

} // namespace

// Reads all options first and judges them together afterwards, so their order does not matter:
// --seed=5 --order=random is as good as the reverse. Nothing is run before every check has passed.
int main(int argc, char** argv)
{
    // A C++ program starts in the "C" locale; this takes over the one of the environment, before
    // any message is printed.
    std::setlocale(LC_ALL, "");
    fanout_trace::Command command;
    bool errno_given = false;
    // '+': the options end at PROGRAM, whose own options are its own.
    ::opterr = 0;
    // The ':' after the '+' makes getopt_long return ':' for an option without its value, apart
    // from the '?' of an unknown one. With opterr at 0 it prints nothing itself, so the wording is
    // left to usage_fault().
    for (int c = 0; (c = ::getopt_long(argc, argv, "+:o:hV", long_options, nullptr)) != -1;) {
        // --pause alone is --pause=alive; --pause= names no choice.
        const std::string value = ::optarg != nullptr ? ::optarg
                                  : c == Long::pause  ? "alive"
                                  : c == Long::lines  ? "always"
                                                      : "";
        // A value given as an argument of its own follows its option's.
        const bool value_apart = ::optarg != nullptr && ::optarg == argv[::optind - 1] && ::optind >= 2;
        // For "-o f", optind is 3 after the call and optarg is argv[2] itself, so the option is
        // argv[1]. For "--output=f", optarg points into the middle of argv[1], optind is 2, and
        // the option is again argv[1]. Inside an unfinished cluster optind has not moved on, so
        // this is the word before it, and unknown_option() must not rely on it there.
        const std::string word = argv[::optind - (value_apart ? 2 : 1)];
        errno_given = errno_given || c == Long::error_name;
        if (const auto done = take_option(c, value, word, command)) {
            return *done;
        }
    }
    // Has to run before check_explore(), which reads explore to apply its rules. A budget that the
    // user gave is kept: --explore=50 --possible=FILE searches within 50 runs.
    if (!command.possible.empty() && !command.explore) {
        command.explore = fanout_trace::Budget{fanout_trace::default_runs, fanout_trace::default_time};
    }
    if (const auto fault = check_together(command, errno_given)) {
        return *fault;
    }
    if (const auto fault = check_explore(command)) {
        return *fault;
    }
    // optind now stands at the first word that is no option, past a "--" if there is one. For
    // "fanout-trace --step ls -l" it is 2, so the program is "ls" and its arguments are {"-l"}.
    // With no word left, program keeps its initial value.
    if (::optind < argc) {
        command.program = argv[::optind];
        command.arguments.assign(argv + ::optind + 1, argv + argc);
    }
    return fanout_trace::run_command(command);
}
