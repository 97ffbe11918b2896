// SPDX-License-Identifier: MIT
// fanout-grade: grades a class's fork programs in one command, each
// submission built, run under fanout-trace and judged against the
// assignment's expectations. This file only parses the options.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <getopt.h>
#include <sched.h>
#include <unistd.h>

#include "assignment.hpp"
#include "choice.hpp"
#include "confined_child.hpp"
#include "grader.hpp"
#include "submission_build.hpp"

namespace {

// Turns the command line into settings, an assignment and a list of submissions, and hands them to
// grade_class, whose result becomes the exit status. The options are first gathered into a Parsed,
// which keeps the tracer and the user as plain text until all options are read. The order after
// that matters: the assignment is read before the identity is settled, because it may name the
// user. A step that fails says why on standard error and ends the command with 125, before a
// submission is built.
constexpr int usage_error = 125;

using fanout_grade::Page;
using fanout_trace::Choice;

// The one table that take looks a value up in and formats_help prints, so a new row is both
// accepted and shown.
constexpr Choice<Page> formats[] = {
    {"csv", Page::none, "the gradebook and each student's feedback (the default)"},
    {"html", Page::html, "the same, and class.html: each expectation's pass rate, the trees made"},
};

// The choices of --format, one a paragraph, wrapped in the column of the
// options' help.
std::string formats_help()
{
    // The column where print_help's descriptions start; the two must change together.
    constexpr std::size_t column = 26;
    constexpr std::size_t width = 79;
    std::string text;
    for (const auto& choice : formats) {
        std::string line = std::string(column, ' ') + std::string{choice.name} + ":";
        std::istringstream words{std::string{choice.help}};
        for (std::string word; words >> word;) {
            // The 1 is the space before the word: a line of 70 characters takes a word of 8, which
            // makes 79, but one of 9 goes to the next line. A word is never cut, even where it is
            // wider than the room left on a fresh line.
            if (line.size() + 1 + word.size() > width) {
                text += line + "\n";
                line = std::string(column + 2, ' ') + word;
            } else {
                line += " " + word;
            }
        }
        text += line + "\n";
    }
    return text;
}

// Only prints; the caller must still return the status or false that ends the command.
void usage_fault(const std::string& message)
{
    std::fprintf(stderr, "fanout-grade: %s\nTry 'fanout-grade --help' for more information.\n", message.c_str());
}

void print_help()
{
    // The text is a printf format, so a percent sign added to it must be doubled. No line end
    // follows the %s because formats_help ends each of its lines itself.
    std::printf("Usage: fanout-grade [OPTION]... ASSIGNMENT SUBMISSION...\n"
                "Grade fork programs: build each SUBMISSION (a student's source file, or a\n"
                "folder of them) as ASSIGNMENT (a TOML file) says, run it under fanout-trace\n"
                "with its limits, judge the run against its expectations, and write the\n"
                "gradebook, each student's feedback and the results for Gradescope.\n"
                "\n"
                "  -o, --output=FOLDER     write into FOLDER (default grades): grades.csv, and\n"
                "                          feedback/STUDENT/ for each; with one submission,\n"
                "                          also results.json and summary.md\n"
                "  -j, --jobs=N            grade N submissions at once (default: one for each\n"
                "                          CPU it may run on)\n"
                "      --format=FORMAT     what to write:\n"
                "%s"
                "      --tracer=PROGRAM    the fanout-trace to run (default: the one beside\n"
                "                          fanout-grade, or $FANOUT_TRACE)\n"
                "      --user=NAME         run the submissions as NAME where the grader is root\n"
                "                          (in place of the assignment's user)\n"
                "  -h, --help              show this help and exit\n"
                "  -V, --version           show the version and exit\n"
                "\n"
                "Exit status: 0 where every submission got full marks, 1 where one did not,\n"
                "125 where fanout-grade failed, or fanout-trace failed on a submission (which\n"
                "is then not judged, never given zero), or an option or the assignment is\n"
                "wrong.\n"
                "\n"
                "See fanout-grade(1) for the assignment file and what is written.\n",
                formats_help().c_str());
}

// The whole text must be the number: 4x stops at the x and is refused, as are a sign and a value
// too big for unsigned. Zero is refused because Workers would then start nothing and its loop
// would never end. A refused text may still have changed jobs, so the caller must not go on with
// it.
bool parse_jobs(const std::string& text, unsigned& jobs)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), jobs);
    return !text.empty() && error == std::errc{} && end == text.data() + text.size() && jobs > 0;
}

// The fanout-trace beside this program: the installed one, or the build
// tree's.
std::filesystem::path tracer_beside()
{
    std::error_code error;
    // The kernel's link to the running executable holds even where the shell found the command
    // through PATH and argv[0] is a bare name.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return self.parent_path() / "fanout-trace";
}

// The CPUs that this process may run on: those of its affinity, as taskset
// or a container sets it, else all the machine's.
unsigned cpus_to_run_on()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails where the kernel's CPU mask is larger than cpu_set_t, hence the fallback.
    // That one may answer 0 for unknown, and the maximum with 1 keeps the job count usable.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

// Starts above any character's value, so that a long option without a letter cannot be taken for a
// short one such as 'o', which is 111.
enum Long : int { format = 256, tracer, user };

// With a null flag pointer getopt_long returns the last value of the row, which take switches on;
// the row of zeros ends the table.
const option long_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"jobs", required_argument, nullptr, 'j'},
    {"format", required_argument, nullptr, Long::format},
    {"tracer", required_argument, nullptr, Long::tracer},
    {"user", required_argument, nullptr, Long::user},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// An empty user or tracer means that none was named: the assignment's user, or the fanout-trace
// beside this program, then stands in.
struct Parsed {
    fanout_grade::Settings settings;
    std::string user;
    std::string tracer;
};

// Takes one option; a status to exit with where it ends the command.
std::optional<int> take(int c, const std::string& value, Parsed& parsed)
{
    switch (c) {
    case 'o':
        parsed.settings.output = value;
        return std::nullopt;
    case 'j':
        if (!parse_jobs(value, parsed.settings.jobs)) {
            usage_fault("--jobs: '" + value + "' is not a number of submissions of 1 or more");
            return usage_error;
        }
        return std::nullopt;
    case Long::format:
        if (const auto page = fanout_trace::chosen(formats, value)) {
            parsed.settings.page = *page;
            return std::nullopt;
        }
        usage_fault(fanout_trace::refusal("--format", "a format", formats, value));
        return usage_error;
    case Long::tracer:
        parsed.tracer = value;
        return std::nullopt;
    case Long::user:
        parsed.user = value;
        return std::nullopt;
    // Help and version end the command at once, so they work without an assignment, and options
    // after them are not looked at.
    case 'h':
        print_help();
        return 0;
    case 'V':
        std::printf("fanout-grade (fanout) %s\n", FANOUT_VERSION);
        return 0;
    // getopt_long has already printed what is wrong with the option, so only the hint is added.
    default:
        std::fprintf(stderr, "Try 'fanout-grade --help' for more information.\n");
        return usage_error;
    }
}

// As whom the submissions run: the grader, or where that is root, the user
// the command line or the assignment names.
bool take_identity(Parsed& parsed, const fanout_grade::Assignment& assignment)
{
    // Where the grader is not root, settings.as stays empty and a user named by the option or the
    // assignment has no effect.
    if (::geteuid() != 0) {
        return true;
    }
    // The command line wins: --user=ann over an assignment that says nobody gives ann.
    const std::string name = parsed.user.empty() ? assignment.user : parsed.user;
    if (name.empty()) {
        usage_fault("fanout-grade runs as root, and runs no submission as root: name the user to run them as, "
                    "with user = \"nobody\" (say) under [run] in " +
                    assignment.file.string() + ", or with --user=NAME");
        return false;
    }
    std::string why;
    parsed.settings.as = fanout_grade::identity_of(name, why);
    if (!parsed.settings.as) {
        usage_fault("cannot run the submissions as '" + name + "': " + why + "; name another user");
    }
    return parsed.settings.as.has_value();
}

} // namespace

int main(int argc, char* argv[])
{
    Parsed parsed;
    parsed.settings.jobs = cpus_to_run_on();
    // Taken before the options, so that --tracer replaces it; a variable that is set but empty
    // counts as not set.
    if (const char* tracer = std::getenv("FANOUT_TRACE"); tracer != nullptr && *tracer != '\0') {
        parsed.tracer = tracer;
    }
    // The + ends the options at the first operand, so a submission after the assignment may have a
    // name that starts with a dash. optarg is null for an option without a value, and a
    // std::string must not be made from null.
    for (int c; (c = getopt_long(argc, argv, "+o:j:hV", long_options, nullptr)) != -1;) {
        if (const auto status = take(c, optarg != nullptr ? optarg : "", parsed)) {
            return *status;
        }
    }
    // Two operands are the least: with -j 2 hw.toml, argc is 4 and optind 3, so one is left and
    // the second message is given.
    if (argc - optind < 2) {
        usage_fault(argc == optind ? "give an assignment file and one or more submissions"
                                   : "give one or more submissions after the assignment file");
        return usage_error;
    }
    std::string why;
    const auto assignment = fanout_grade::read_assignment(argv[optind], why);
    if (!assignment) {
        std::fprintf(stderr, "fanout-grade: %s\n", why.c_str());
        return usage_error;
    }
    const auto submissions = fanout_grade::submissions_of({argv + optind + 1, argv + argc}, why);
    if (!submissions) {
        usage_fault(why);
        return usage_error;
    }
    const auto tracer =
        parsed.tracer.empty() ? std::optional{tracer_beside()} : fanout_grade::program_in_path(parsed.tracer);
    // Checked once here, so that a tracer that cannot run is reported before the workers start and
    // not once for each submission. Whether the user of the runs can reach it is left to
    // work_folder.
    if (!tracer || ::access(tracer->c_str(), X_OK) != 0) {
        usage_fault("cannot run fanout-trace as " + (tracer ? tracer->string() : parsed.tracer) +
                    "; name it with --tracer=PROGRAM or FANOUT_TRACE");
        return usage_error;
    }
    parsed.settings.tracer = *tracer;
    if (!take_identity(parsed, *assignment)) {
        return usage_error;
    }
    // The progress line redraws itself with a carriage return and an escape sequence, which would
    // only clutter a log file, so it is kept for a terminal.
    parsed.settings.progress = ::isatty(2) == 1;
    return fanout_grade::grade_class(*assignment, *submissions, parsed.settings);
}
