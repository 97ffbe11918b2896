// SPDX-License-Identifier: MIT
// fanout-trace: runs a program that forks under ptrace and reports the
// tree of processes it really made. This file only reads the command line;
// the library does the work.
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <getopt.h>

#include "command.hpp"

namespace {

// Turns the command line into a Command and hands it to run_command, whose result becomes the exit
// status. For each option that getopt_long yields, main calls take_option, which either fills in
// the Command or gives back an exit status that ends the program at once. Rules between two
// options are checked only after the loop, since options may come in either order. What follows
// the options is taken as the program and its arguments.
constexpr int usage_error = 2;

// With opterr set to 0 in main, getopt_long prints nothing itself, so a bad option is reported
// through here alone.
void usage_fault(const std::string& message)
{
    std::fprintf(stderr, "fanout-trace: %s\nTry 'fanout-trace --help' for more information.\n", message.c_str());
}

// The text goes to standard output because it was asked for, while faults go to standard error.
// The choices and defaults in it are written out by hand: a new or changed option has to be kept
// in step here, in long_options and in take_option.
void help()
{
    std::fputs("Usage: fanout-trace [OPTION]... [--] [PROGRAM [ARGUMENT]...]\n"
               "Run PROGRAM under ptrace and report the tree of processes it really made:\n"
               "who forked whom, in which pass, what each one printed as its parent, who\n"
               "adopted it, and how it ended. PROGRAM is by default the fanout that lies\n"
               "beside fanout-trace. Its standard input, output and error are fanout-trace's\n"
               "own; the report goes to standard error.\n"
               "\n"
               "  -o, --output=FILE        write the report to FILE\n"
               "      --format=FORMAT      tree (the default), dot (a Graphviz graph) or json\n"
               "      --timeline           add every event in time order (tree and json)\n"
               "      --hold=parents       hold each process at its exit until its children\n"
               "                           have ended, so that no child is orphaned\n"
               "      --pause              hold every process at its exit until all are\n"
               "                           there, then wait for Enter on the terminal, so\n"
               "                           that ps and pstree can see the whole tree alive\n"
               "      --fail=WHICH         make fork calls fail: all, first (the first\n"
               "                           process's own), or pass=N[,N]... (passes 0 to 7)\n"
               "      --errno=NAME         the error of a failed fork: EAGAIN (the default),\n"
               "                           ENOMEM or ENOSYS\n"
               "      --max-processes=N    end a run that would have more than N processes\n"
               "                           at once (default 1024)\n"
               "  -h, --help               show this help and exit\n"
               "  -V, --version            show the version and exit\n"
               "\n"
               "Exit status: that of PROGRAM's first process, or 128 plus the number of the\n"
               "signal that ended it; 1 if PROGRAM cannot be traced, made too many processes\n"
               "or the report cannot be written; 2 for a bad option.\n"
               "\n"
               "Examples:\n"
               "  fanout-trace                     the true tree of a fanout run\n"
               "  fanout-trace --hold=parents      no orphans: every printed parent is true\n"
               "  fanout-trace --fail=pass=2       what a run leaves when pass 2 fails\n"
               "  fanout-trace --format=dot -o tree.dot && dot -Tsvg tree.dot > tree.svg\n"
               "\n"
               "See fanout-trace(1) for the report's fields.\n",
               stdout);
}

// The whole text must be digits. For "12x", from_chars stops at the x, so end falls short of the
// text's end and the result is false, though value already holds 12. A sign or a leading space is
// refused, and a number too large for size_t gives an error and leaves value as it was.
bool parse_count(const std::string& text, std::size_t& value)
{
    const std::string_view digits{text};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return !digits.empty() && error == std::errc{} && end == digits.data() + digits.size();
}

// Numbering starts at 256, above the code of any short option's letter, so one switch can tell
// both sorts apart: 'o' is 111, while timeline is 257.
enum Long : int { format = 256, timeline, hold, pause, fail, error_name, max_processes };

// The entry of nulls at the end is required: getopt_long and the loop in unknown_option both stop
// at it.
const option long_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"format", required_argument, nullptr, Long::format},
    {"timeline", no_argument, nullptr, Long::timeline},
    {"hold", required_argument, nullptr, Long::hold},
    {"pause", no_argument, nullptr, Long::pause},
    {"fail", required_argument, nullptr, Long::fail},
    {"errno", required_argument, nullptr, Long::error_name},
    {"max-processes", required_argument, nullptr, Long::max_processes},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// What is wrong with an option that getopt_long did not take: a long one
// given a value that it does not take, or one that does not exist. A short
// option is named by itself, also inside a cluster of them.
std::string unknown_option(const std::string& word)
{
    if (word.starts_with("--")) {
        // For "--pause=x" the '=' is at 7, so 5 characters are taken from position 2, giving
        // "pause". Without an '=', find gives npos, and npos - 2 is still so large that substr
        // takes the rest of the word.
        const std::string name = word.substr(2, word.find('=') - 2);
        for (const option* known = long_options; known->name != nullptr; ++known) {
            if (name == known->name && word.find('=') != std::string::npos) {
                return "option '--" + name + "' takes no value";
            }
        }
        return "unknown option '" + word + "'";
    }
    return std::string{"unknown option '-"} + static_cast<char>(::optopt) + "'";
}

// Takes one option of the command line into `command`; `word` is the
// argument that held it. Returns the exit status where the command ends
// here: help, version, or a usage error.
std::optional<int> take_option(int c, const std::string& value, const char* word, fanout_trace::Command& command)
{
    // An option given twice is simply taken twice, so the later value wins: --format=dot
    // --format=json leaves json. The flags timeline and pause can only be turned on.
    switch (c) {
    case 'o':
        if (value.empty()) {
            usage_fault("-o: the report needs the name of a file");
            return usage_error;
        }
        command.output = value;
        break;
    case Long::format:
        if (value == "tree") {
            command.format = fanout_trace::Format::tree;
        } else if (value == "dot") {
            command.format = fanout_trace::Format::dot;
        } else if (value == "json") {
            command.format = fanout_trace::Format::json;
        } else {
            usage_fault("--format: '" + value + "' is not a format; choose tree, dot or json");
            return usage_error;
        }
        break;
    case Long::timeline:
        command.timeline = true;
        break;
    case Long::hold:
        if (value != "parents") {
            usage_fault("--hold: '" + value + "' is not a choice; the one choice is --hold=parents");
            return usage_error;
        }
        command.hold = fanout_trace::Hold::parents;
        break;
    case Long::pause:
        command.pause = true;
        break;
    // The braces give the local variable a scope of its own; without them the later case labels
    // would jump past its initialisation, which C++ does not allow.
    case Long::fail: {
        std::string why;
        command.fail = fanout_trace::parse_fail_choice(value, why);
        // An empty result means that the choice was refused, and the reason in why then goes into
        // the message.
        if (!command.fail) {
            usage_fault("--fail: " + why);
            return usage_error;
        }
        break;
    }
    case Long::error_name: {
        const auto error = fanout_trace::fork_error(value);
        if (!error) {
            usage_fault("--errno: '" + value + "' is not an error that fork returns; choose EAGAIN, ENOMEM or ENOSYS");
            return usage_error;
        }
        command.fail_errno = *error;
        break;
    }
    case Long::max_processes:
        // The count is parsed straight into the command, so the test for zero must come second to
        // see the new value. A refused value may stay there, but the error status returned keeps
        // the command from being run.
        if (!parse_count(value, command.max_processes) || command.max_processes == 0) {
            usage_fault("--max-processes: '" + value + "' is not a number of processes of 1 or more");
            return usage_error;
        }
        break;
    // Returning 0, not an empty optional, ends the program here, so options after --help are not
    // looked at, while a fault before it has already ended the run.
    case 'h':
        help();
        return 0;
    case 'V':
        std::printf("fanout-trace (fanout) %s\n", FANOUT_VERSION);
        return 0;
    // getopt_long returns ':' for a missing value only because the option string has a colon right
    // after its '+'. Otherwise it would return '?', which lands in the default case as an unknown
    // option.
    case ':':
        usage_fault(std::string{"option '"} + word + "' needs a value");
        return usage_error;
    default:
        usage_fault(unknown_option(word));
        return usage_error;
    }
    // An empty result tells main to go on to the next option.
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    fanout_trace::Command command;
    // '+': the options end at PROGRAM, whose own options are its own.
    ::opterr = 0;
    for (int c = 0; (c = ::getopt_long(argc, argv, "+:o:hV", long_options, nullptr)) != -1;) {
        // optarg is null for an option without a value, and a std::string must not be built from a
        // null pointer.
        const std::string value = ::optarg != nullptr ? ::optarg : "";
        // optind has moved past an option whose value is missing, so the argument before it is the
        // one to name in the message.
        if (const auto done = take_option(c, value, argv[::optind - 1], command)) {
            return *done;
        }
    }
    // Checked here rather than in take_option, so that --timeline --format=dot and --format=dot
    // --timeline are both caught.
    if (command.timeline && command.format == fanout_trace::Format::dot) {
        usage_fault("--timeline goes with --format=tree or json: a graph has no order in time");
        return usage_error;
    }
    if (command.pause && command.hold != fanout_trace::Hold::nothing) {
        usage_fault("--pause holds every process already; leave out --hold");
        return usage_error;
    }
    // In "fanout-trace -o out.txt ls -l", optind ends at 3: the program is ls and the arguments
    // are just -l, without the program's own name. With nothing left over, the command keeps the
    // program it was made with.
    if (::optind < argc) {
        command.program = argv[::optind];
        command.arguments.assign(argv + ::optind + 1, argv + argc);
    }
    return fanout_trace::run_command(command);
}
