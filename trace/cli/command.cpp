// SPDX-License-Identifier: MIT
// The run that the command line asks for: the program found and checked,
// the run traced, its report written and its end told in an exit status.
#include "command.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <langinfo.h>
#include <memory>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "describe.hpp"
#include "exploration_report.hpp"
#include "fd.hpp"
#include "observe.hpp"
#include "process_keys.hpp"
#include "replay_order.hpp"
#include "report_file.hpp"
#include "schedule_record.hpp"
#include "signal_inbox.hpp"
#include "step_screen.hpp"
#include "terminal_turns.hpp"
#include "verdict_report.hpp"
#include "zombie_prompt.hpp"

namespace fanout_trace {

namespace {

constexpr std::string_view me = "fanout-trace";

void say(const std::string& message)
{
    std::string line = std::string{me} + ": " + message + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string beside_me(const std::string& name)
{
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    self.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    const auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string{"."} : self.substr(0, slash)) + "/" + name;
}

bool is_executable_file(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class Terminal {
public:
    // The controlling terminal, where `wanted`; none otherwise.
    explicit Terminal(bool wanted) : fd_(wanted ? ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC) : -1) {}
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

void prompt_on(int terminal, const Run& run, const std::vector<pid_t>& waiting)
{
    std::vector<pid_t> alive;
    for (const auto& [key, process] : run.processes) {
        if (!process.ended) {
            alive.push_back(process.pid);
        }
    }
    const std::string pids = pid_list(alive);
    std::ostringstream text;
    text << "\n" << me << ": ";
    const std::size_t held = alive.size() - waiting.size();
    text << (alive.size() == 1 ? "" : "all ") << counted(alive.size(), "process is", "processes are") << " alive";
    if (waiting.empty()) {
        text << (alive.size() == 1 ? ", held at its exit" : ", each held at its exit") << ":\n  " << pids << "\n";
    } else {
        text << ": " << held << (held == 1 ? " held at its exit" : " held at their exit") << ", and " << waiting.size()
             << (waiting.size() == 1 ? " waiting for its children" : " waiting for their children") << ":\n  " << pids
             << "\nwaiting: " << pid_list(waiting) << "\n";
    }
    const char* them = alive.size() == 1 ? "it" : "them";
    text << "Look at " << them << " from another terminal, for instance with\n  pstree -p " << pid_of(run, run.first)
         << "\n  ps -o pid,ppid,stat,args -p " << pids << "\nthen press Enter here to let " << them << " go.\n";
    write_all(terminal, text.str());
}

// The prompt of a pause that holds `pause`'s processes.
std::function<void(const Run&, const std::vector<pid_t>&)> prompt_for(Hold pause, int terminal)
{
    if (pause == Hold::zombies) {
        return [terminal](const Run& run, const std::vector<pid_t>& waiting) {
            write_all(terminal, zombie_prompt(run, waiting));
        };
    }
    return [terminal](const Run& run, const std::vector<pid_t>& waiting) { prompt_on(terminal, run, waiting); };
}

// While the pause has not come: which processes keep it from coming. A
// process that never reaches its exit, for instance one that reads its
// child's output to the end while the child is held, keeps it away.
void progress_on(int terminal, const Run& run, std::size_t held, const std::vector<pid_t>& running)
{
    std::ostringstream text;
    text << me
         << ": waiting for the pause: " << counted(held, "process held at its exit", "processes held at their exit")
         << ", " << running.size() << " still running";
    if (!running.empty()) {
        text << ": " << pid_list(running);
    }
    text << "\n";
    if (!running.empty() && run.first > 0) {
        text << "  (the pause comes once each one ends or waits for a child; Ctrl-C ends the run)\n";
    }
    write_all(terminal, text.str());
}

bool terminal_speaks_utf8()
{
    return std::string_view{::nl_langinfo(CODESET)} == "UTF-8";
}

// The report in the format asked for, the verdicts after it: after the
// tree, as text; in the JSON, its "expectations"; after the graph, as
// comments, which leave the graph as it is.
std::string report_of(const Command& command, const Run& run, const std::vector<Verdict>& verdicts)
{
    std::ostringstream out;
    switch (command.format) {
    case Format::tree:
        write_tree(out, run, terminal_speaks_utf8(), command.timeline);
        if (!verdicts.empty()) {
            out << '\n' << verdict_text(verdicts, terminal_speaks_utf8());
        }
        break;
    case Format::dot:
        write_dot(out, run);
        if (!verdicts.empty()) {
            std::istringstream lines{verdict_text(verdicts, false)};
            for (std::string line; std::getline(lines, line);) {
                out << "// " << line << '\n';
            }
        }
        break;
    case Format::json:
        write_json(out, run, command.timeline, verdicts);
        break;
    case Format::html:
        write_html(out, run);
        break;
    }
    return out.str();
}

int status_of_first(const Run& run)
{
    const auto first = run.processes.find(run.first);
    if (first == run.processes.end() || !first->second.ended) {
        return exit_status::own_failure;
    }
    const int status = first->second.status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The exit status for a run that could be started, once its end is told.
// A run that fanout-trace had to end is its own failure, not the
// program's, whatever the processes' statuses were.
int status_after(const Run& run)
{
    switch (run.outcome) {
    case Outcome::ended:
        return status_of_first(run);
    case Outcome::too_many_processes:
        say(run.problem + ", and was ended; --max-processes=N allows more");
        return exit_status::own_failure;
    case Outcome::bound_ran_out:
        say(run.problem + "; every process still there was killed, and the report shows the run up to there");
        return exit_status::time_limit;
    case Outcome::events_lost:
        say(run.problem + "; the report shows what was recorded");
        return exit_status::own_failure;
    case Outcome::cannot_start:
    case Outcome::cannot_run:
    case Outcome::stopped_by_signal:
    case Outcome::lost:
        say(run.problem + "; the report shows the run up to there");
        return exit_status::own_failure;
    }
    return exit_status::own_failure;
}

// As the shell expects of a command that a signal stopped: dies of it.
void die_of(int signal)
{
    std::signal(signal, SIG_DFL);
    // It alone is let through: the others stay blocked, read or not.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(signal);
}

// A signal that came while the report was written, or while the run was
// torn down, ends fanout-trace too, now that the report is whole; "q" at a
// step ends it as Ctrl-C would, with no signal sent.
void die_if_told(const SignalInbox& signals, const Run& run)
{
    signals.take();
    const int signal = signals.first_stop() != 0                   ? signals.first_stop()
                       : run.outcome == Outcome::stopped_by_signal ? run.stop_signal
                                                                   : 0;
    if (signal != 0) {
        die_of(signal);
    }
}

// Why a program cannot be run, with the status that says so.
struct Refusal {
    int status;
    std::string why;
};

// The interpreter that a script's "#!" line names, or empty.
std::string interpreter_of(const std::string& path)
{
    std::ifstream script{path};
    std::string line;
    if (!std::getline(script, line) || !line.starts_with("#!")) {
        return {};
    }
    const auto start = line.find_first_not_of(" \t", 2);
    return start == std::string::npos ? std::string{} : line.substr(start, line.find_first_of(" \t", start) - start);
}

// What a file holds, as far as running it goes: a program of the machine's
// format (ELF), a script that names its interpreter, something else, or
// nothing that can be read.
enum class Contents { program, script, other, unreadable };

Contents contents_of(const std::string& path)
{
    std::ifstream file{path, std::ios::binary};
    char start[4] = {};
    if (!file.is_open() || file.read(start, sizeof start).bad()) {
        return Contents::unreadable;
    }
    const std::string_view read{start, static_cast<std::size_t>(file.gcount())};
    if (read == std::string_view{"\x7f"
                                 "ELF"}) {
        return Contents::program;
    }
    return read.starts_with("#!") ? Contents::script : Contents::other;
}

// Why `path` cannot be run, where execve refuses it (or would) with
// `error`: said so that the learner knows what to do about it.
Refusal cannot_run(const std::string& path, int error)
{
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    // The path is the user's, and may hold what a terminal would act on.
    const std::string shown = c_escaped(path);
    const std::string start = "cannot run " + shown + ": ";
    if (error == ENOENT && exists) {
        const std::string interpreter = interpreter_of(path);
        return {exit_status::not_found, start + "its #! line names " +
                                            (interpreter.empty() ? std::string{"no interpreter"} : interpreter) +
                                            ", which does not exist; correct that line, or install the interpreter"};
    }
    if (error == ENOENT) {
        return {exit_status::not_found, start + std::strerror(error)};
    }
    if (exists && S_ISDIR(info.st_mode)) {
        return {exit_status::cannot_run, start + "it is a directory; name a program inside it"};
    }
    const bool no_execute_bit =
        error == EACCES && exists && S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0;
    // Without the execute bit the kernel says no more than EACCES: what the
    // file holds says whether the bit is all that it lacks.
    const Contents contents = no_execute_bit ? contents_of(path) : Contents::unreadable;
    if ((no_execute_bit && contents == Contents::other) || error == ENOEXEC) {
        // The execute bit would not make it one.
        std::string why = start + "it is not a program: neither an executable nor a script that starts with #!";
        if (error == ENOEXEC) {
            why += std::string{" ("} + std::strerror(error) + ")";
        }
        return {exit_status::cannot_run, why + "; if it is a shell script, run it with `sh " + shown + "`"};
    }
    if (no_execute_bit) {
        return {exit_status::cannot_run, start + "it is not executable; make it so with `chmod +x " + shown + "`"};
    }
    return {exit_status::cannot_run, start + std::strerror(error)};
}

// Why the program at `path` cannot be run, found before running it: where
// it is not there, is a directory, or lacks the execute bit.
std::optional<Refusal> refused_before_running(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return cannot_run(path, errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return cannot_run(path, EACCES);
    }
    if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
        return cannot_run(path, errno);
    }
    return std::nullopt;
}

// Whether a run that could not start was refused by execve, rather than
// by what fanout-trace needs (a pipe, a fork, ptrace).
bool refused_by_execve(const Run& run)
{
    return run.outcome == Outcome::cannot_run;
}

} // namespace

std::optional<std::string> find_program(const std::string& name)
{
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        const std::string candidate = (dir.empty() ? std::string{"."} : std::string{dir}) + "/" + name;
        if (is_executable_file(candidate)) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        dirs.remove_prefix(colon + 1);
    }
}

namespace {

// A standard stream that is closed stays closed for the program; here its
// number is taken by /dev/null, so that no file this process opens lands on
// it and reaches the program as its stream. Returns whether standard error
// was closed.
bool keep_closed_streams_closed(Options& options)
{
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            ::open("/dev/null", O_RDWR);
            options.streams[fd] = -1;
        }
    }
    return options.streams[STDERR_FILENO] < 0;
}

// Writes the report where it belongs, to `file` or else to standard error;
// false, having said why, when it cannot.
bool write_report(const Command& command, const Run& run, ReportFile* file, const std::vector<Verdict>& verdicts = {})
{
    // No process of the run is left by now: a reader that has gone makes
    // the report's write fail, not end fanout-trace unreported.
    std::signal(SIGPIPE, SIG_IGN);
    if (file == nullptr && command.format == Format::tree && run.processes.empty()) {
        return true; // its one line would only repeat the message just said
    }
    const std::string report = report_of(command, run, verdicts);
    if (file != nullptr ? !file->commit(report) : !write_all(STDERR_FILENO, report)) {
        say("cannot write the report to " + (file != nullptr ? command.output : std::string{"standard error"}) + ": " +
            std::strerror(errno));
        return false;
    }
    return true;
}

// Whether two paths name one file.
bool same_file(const std::string& one, const std::string& other)
{
    struct stat a {};
    struct stat b {};
    return ::stat(one.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Why the report cannot go to `path`. The report is made beside it and put
// in place whole, so a file that may be written in a folder that may not is
// refused too: say that, since the file itself would take it.
std::string cannot_place_report(const std::string& path, int error)
{
    std::string why = "cannot write the report to " + path + ": " + std::strerror(error);
    if (error == EACCES && ::access(path.c_str(), W_OK) == 0) {
        why += " (the report is made beside it and then put in its place, and its folder refuses a new file); "
               "name a file in a folder you may write to";
    }
    return why;
}

// The report of a program that was never started: the reason, and no
// process.
Run not_run(const std::string& program, std::string why)
{
    Run run;
    run.program = program;
    run.tracer = ::getpid();
    run.outcome = Outcome::cannot_run;
    run.problem = std::move(why);
    return run;
}

// The bytes kept of each write. Only the JSON, the page and the timeline show the
// bytes written; the tree and the graph need none kept (the lines and the
// printed parent are found as the bytes come), and since 0 would keep all,
// they keep one.
std::size_t write_bytes_kept(const Command& command)
{
    const bool shows_bytes = command.format == Format::json || command.format == Format::html ||
                             (command.format == Format::tree && command.timeline) || needs_bytes(command.expectations);
    if (shows_bytes) {
        return command.max_write_bytes;
    }
    // A step shows the start of each write.
    return command.step ? step_write_bytes : 1;
}

// Where the command asks for a terminal (--pause, --step): false, having
// said why, when there is none. The run then never starts.
bool wire_terminal(const Command& command, const Terminal& terminal, TerminalTurns* turns, Options& options)
{
    if (!command.pause && !command.step) {
        return true;
    }
    const std::string option = command.pause ? "--pause" : "--step";
    if (terminal.fd() < 0) {
        say(option + (command.pause ? " waits for Enter" : " waits for an answer at each event") +
            " on the terminal, and there is none to open (" + std::strerror(errno) +
            "); run it at a terminal, or leave out " + option);
        return false;
    }
    const int fd = terminal.fd();
    const auto asking = [turns] {
        if (turns != nullptr) {
            turns->take();
        }
    };
    const auto resumed = [turns] {
        if (turns != nullptr) {
            turns->give_back();
        }
    };
    if (command.step) {
        options.step.asking = asking;
        options.step.resumed = resumed;
        options.step.on = true;
        options.step.input = fd;
        options.step.show = [fd](const Run& run, const ShownRun& shown, const StepEvent& event, std::size_t n) {
            write_all(fd, step_screen(run, shown, event, n, terminal_speaks_utf8()));
        };
        options.step.unknown = [fd](const std::string& answer) { write_all(fd, step_unknown_answer(answer)); };
        return true;
    }
    options.pause.asking = asking;
    options.pause.resumed = resumed;
    options.pause.prompt = prompt_for(*command.pause, fd);
    options.pause.input = fd;
    options.pause.progress = [fd](const Run& run, std::size_t held, const std::vector<pid_t>& running) {
        progress_on(fd, run, held, running);
    };
    return true;
}

// Finds the program to trace and checks what can be checked before it runs:
// 0 with its path, or the status that ends the command here, having said
// why and written the report of a run that never started.
int program_to_trace(const Command& command, const std::string& given, ReportFile* report_file, std::string& found)
{
    const bool beside = command.program.empty();
    const auto path = find_program(given);
    if (!path) {
        // The name is the user's, and may hold what a terminal would act on.
        const std::string name = c_escaped(given);
        say("cannot find " + name + " in PATH; give its path, for instance ./" + name +
            (given == "fanout" ? ", or leave out PROGRAM to trace the fanout beside fanout-trace" : ""));
        const Run never = not_run(given, "cannot find " + given + " in PATH");
        write_report(command, never, report_file, judge(command.expectations, never));
        return exit_status::not_found;
    }
    if (const auto refused = refused_before_running(*path)) {
        say(refused->why + (beside && refused->status == exit_status::not_found
                                ? " (without a PROGRAM, fanout-trace traces the fanout beside it; name the program "
                                  "to trace)"
                                : ""));
        const Run never = not_run(*path, refused->why);
        write_report(command, never, report_file, judge(command.expectations, never));
        return refused->status;
    }
    if (!command.output.empty() && same_file(command.output, *path)) {
        say("the report's file " + c_escaped(command.output) +
            " is the program to trace: the report would replace it; name another file with -o");
        return exit_status::own_failure;
    }
    found = *path;
    return 0;
}

// The order that the command asks for, with the seed it gives or a new
// one; none for the kernel's.
std::shared_ptr<OrderPolicy> chosen_order(const Command& command)
{
    if (!command.order) {
        return nullptr;
    }
    return order_policy(*command.order, command.seed.value_or(fresh_seed()));
}

std::string file_name(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The order recorded in the report at `report`, for a run of `program`; or
// nothing, having said why it cannot be followed.
std::shared_ptr<ReplayOrder> replay_of(const std::string& report, const std::string& program)
{
    std::string why;
    auto recorded = read_schedule(report, why);
    if (!recorded) {
        say("--replay: " + why);
        return nullptr;
    }
    // The record names processes by their place in the tree of its own
    // program: another program's tree is another tree. The folder may
    // differ, as between a teacher's machine and a learner's.
    if (file_name(recorded->program) != file_name(program)) {
        say("--replay: " + c_escaped(report) + " records a run of " + c_escaped(recorded->program) + ", not of " +
            c_escaped(program) + "; name that program after the options, or record a run of " +
            c_escaped(file_name(program)) + " to replay");
        return nullptr;
    }
    return std::make_shared<ReplayOrder>(std::move(recorded->points), report);
}

// The order that the command asks for, and its record; false, having said
// why, where --replay's file cannot be followed.
bool take_order(const Command& command, const std::string& path, Options& options, std::shared_ptr<ReplayOrder>& replay)
{
    options.order = chosen_order(command);
    options.record_schedule = command.timeline && command.format == Format::json;
    if (!command.replay.empty()) {
        replay = replay_of(command.replay, path);
        options.order = replay;
    }
    return command.replay.empty() || replay != nullptr;
}

// Where the replayed run left its record, or ended before its end.
void note_replay(const ReplayOrder* replay, Run& run)
{
    if (replay == nullptr) {
        return;
    }
    if (replay->divergence()) {
        run.notes.push_back(*replay->divergence());
    } else if (run.outcome == Outcome::ended && replay->followed() < replay->recorded()) {
        run.notes.push_back("the run ended having passed " + std::to_string(replay->followed()) + " of the " +
                            counted(replay->recorded(), "point", "points") + " of its record");
    }
}

// What a watched run takes of what a traced one would.
ObserveOptions observe_options(const Options& options)
{
    ObserveOptions watched;
    watched.path = options.path;
    watched.argv = options.argv;
    watched.env_overrides = options.env_overrides;
    std::copy(std::begin(options.streams), std::end(options.streams), std::begin(watched.streams));
    watched.own_process_group = options.own_process_group;
    watched.max_processes = options.max_processes;
    watched.max_write_bytes = options.max_write_bytes;
    watched.bound = options.bound;
    watched.stop_signals = options.stop_signals;
    return watched;
}

// Where --observe is asked for, whether this machine lets it watch a run;
// false, having said why, where it does not. Asked before the program is
// looked for: nothing of it runs.
bool may_observe(const Command& command)
{
    if (!command.observe) {
        return true;
    }
    const auto why = observe_refusal();
    if (why) {
        say(*why);
    }
    return !why;
}

// The run, followed under ptrace or, with --observe, watched.
Run follow_or_observe(const Command& command, const Options& options, const SignalInbox& signals)
{
    return command.observe ? observe(observe_options(options), signals) : trace(options, signals);
}

// What the command asks of every run: holds, failed forks, limits, lines.
void take_run_options(const Command& command, Options& options)
{
    options.hold = command.pause.value_or(command.hold);
    if (command.fail) {
        options.fail = fail_rule(*command.fail);
    }
    options.fail_errno = command.fail_errno;
    options.max_processes = command.max_processes;
    options.max_write_bytes = write_bytes_kept(command);
    options.bound = command.time_limit;
    options.lines = command.lines;
}

// The status of an exploration: with expectations, 1 where one was broken
// in some run; else 0 where the exploration was complete, and
// not_everywhere where it was not.
int explored_status(const Exploration& exploration)
{
    const bool broken = std::any_of(exploration.expectations.begin(), exploration.expectations.end(),
                                    [](const ExpectationInEveryRun& tally) { return tally.broken > 0; });
    if (broken) {
        return exit_status::expectation_not_met;
    }
    return exploration.complete ? 0 : exit_status::not_everywhere;
}

// The lines of --possible's file, read within bounds; false, having said
// why, where it cannot be.
bool read_wanted(const std::string& path, std::vector<std::string>& lines)
{
    constexpr std::size_t most = 1U << 20U;
    struct stat about {};
    if (::stat(path.c_str(), &about) != 0 || !S_ISREG(about.st_mode)) {
        say("--possible: " + c_escaped(path) + " is not a file that can be read; give a file of the lines to look for");
        return false;
    }
    if (static_cast<std::size_t>(about.st_size) > most) {
        say("--possible: " + c_escaped(path) + " is larger than 1 MiB; give the lines of one run");
        return false;
    }
    std::ifstream file{path, std::ios::binary};
    std::string line;
    while (std::getline(file, line)) {
        lines.push_back(line);
    }
    if (file.bad()) {
        say("--possible: cannot read " + c_escaped(path));
        return false;
    }
    return true;
}

// --explore: the program run in every order that can change what it
// prints, each run's output kept from the terminal (the tracer reads it
// from the calls that write it), and the report of every outcome.
int explore_command(const Command& command, Options& options, const SignalInbox& signals, ReportFile* report_file)
{
    const UniqueFd nothing{::open("/dev/null", O_RDWR | O_CLOEXEC)};
    if (!nothing) {
        say(std::string{"cannot open /dev/null for the program's streams: "} + std::strerror(errno));
        return exit_status::own_failure;
    }
    std::fill(std::begin(options.streams), std::end(options.streams), nothing.get());
    // A run in which one process never ends would hold the exploration for
    // ever: each run has the time limit, or the exploration's time.
    if (!options.bound) {
        options.bound = command.explore->time.value_or(default_time);
    }
    // Every byte, for the outcomes' lines.
    options.max_write_bytes = 0;
    // The line of each call is looked for only where an expectation needs it.
    if (!names_calls(command.expectations)) {
        options.lines = LinesWhen::never;
    }
    std::vector<std::string> wanted;
    if (!command.possible.empty() && !read_wanted(command.possible, wanted)) {
        return exit_status::own_failure;
    }
    Exploration exploration = explore(options, *command.explore, Reduction::partial_order, command.expectations,
                                      signals, command.possible.empty() ? nullptr : &wanted);
    if (refused_by_execve(exploration.first)) {
        const Refusal refused = cannot_run(options.path, exploration.first.start_error);
        say(refused.why);
        return refused.status;
    }
    if (exploration.first.outcome == Outcome::cannot_start) {
        say(exploration.first.problem);
        return exit_status::own_failure;
    }
    const std::string folder = command.outcomes.empty() ? base_name(options.path) + "-outcomes" : command.outcomes;
    std::string why;
    if (!write_replays(exploration, folder, command.format == Format::html, why)) {
        say(why);
        return exit_status::own_failure;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::ostringstream out;
    if (command.possible.empty()) {
        write_exploration(out, exploration, command.expectations, command.format, terminal_speaks_utf8());
    } else {
        write_possible(out, exploration, wanted, command.possible, command.format);
    }
    if (report_file != nullptr ? !report_file->commit(out.str()) : !write_all(STDERR_FILENO, out.str())) {
        say("cannot write the report to " + (report_file != nullptr ? command.output : std::string{"standard error"}) +
            ": " + std::strerror(errno));
        return exit_status::own_failure;
    }
    die_if_told(signals, exploration.first);
    if (exploration.stop_signal != 0) {
        die_of(exploration.stop_signal);
    }
    if (!command.possible.empty()) {
        return exploration.printed    ? 0
               : exploration.complete ? exit_status::expectation_not_met
                                      : exit_status::not_everywhere;
    }
    return explored_status(exploration);
}

} // namespace

int run_command(const Command& command)
{
    Options options;
    const bool stderr_closed = keep_closed_streams_closed(options);
    if (stderr_closed && command.output.empty()) {
        // The report would have nowhere to go, and no message could say so.
        return exit_status::own_failure;
    }
    // From here on every signal that would end fanout-trace is read, not
    // taken: the first ends the run, and fanout-trace dies of it only once
    // the report is written, whatever comes after it.
    const SignalInbox signals{ending_signals()};
    const bool beside = command.program.empty();
    const std::string given = beside ? beside_me("fanout") : command.program;
    // Opened before anything runs, so that a report that cannot be written
    // is known first.
    std::optional<ReportFile> file;
    if (!command.output.empty()) {
        file.emplace(command.output);
        if (file->error() != 0) {
            say(cannot_place_report(command.output, file->error()));
            return exit_status::own_failure;
        }
    }
    ReportFile* const report_file = file ? &*file : nullptr;
    if (!may_observe(command)) {
        return exit_status::own_failure;
    }
    std::string path;
    if (const int status = program_to_trace(command, given, report_file, path); status != 0) {
        return status;
    }
    options.path = path;
    options.argv.push_back(given);
    options.argv.insert(options.argv.end(), command.arguments.begin(), command.arguments.end());
    take_run_options(command, options);
    if (command.explore) {
        return explore_command(command, options, signals, report_file);
    }
    std::shared_ptr<ReplayOrder> replay;
    if (!take_order(command, path, options, replay)) {
        return exit_status::own_failure;
    }

    const Terminal terminal{command.pause || command.step};
    // The program may take the terminal's mode and foreground: each is
    // taken back while fanout-trace asks.
    std::optional<TerminalTurns> turns;
    if (terminal.fd() >= 0) {
        turns.emplace(terminal.fd());
    }
    if (!wire_terminal(command, terminal, turns ? &*turns : nullptr, options)) {
        return exit_status::own_failure;
    }

    Run run = follow_or_observe(command, options, signals);
    note_replay(replay.get(), run);

    int status = exit_status::own_failure;
    if (refused_by_execve(run)) {
        const Refusal refused = cannot_run(path, run.start_error);
        say(refused.why);
        run.problem = refused.why;
        status = refused.status;
    } else if (run.outcome == Outcome::cannot_start) {
        say(run.problem);
    } else {
        status = status_after(run);
    }
    const std::vector<Verdict> verdicts = judge(command.expectations, run);
    if (!verdicts.empty() && run.outcome == Outcome::ended) {
        // The program's own status is in the report; the verdict is what a
        // grader asked for.
        status = all_met(verdicts) ? 0 : exit_status::expectation_not_met;
    }
    if (!write_report(command, run, report_file, verdicts)) {
        status = exit_status::own_failure;
    } else if (report_file != nullptr && !verdicts.empty()) {
        // The report is in its file; the verdict is said here too, where
        // the one who ran it looks.
        [[maybe_unused]] const bool said = write_all(STDERR_FILENO, verdict_text(verdicts, terminal_speaks_utf8()));
    }
    die_if_told(signals, run);
    return status;
}

} // namespace fanout_trace
