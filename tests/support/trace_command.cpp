// SPDX-License-Identifier: MIT
#include "trace_command.hpp"

#include <algorithm>
#include <sstream>

#include "program_run.hpp"

namespace fanout_test {

namespace {

// Two hex digits make one byte: "4a6b" gives "Jk". Hex keeps blanks and line feeds out of the
// fields, which are split at white space. A lone "-" is too short for a pair and so decodes to an
// empty string, which is why some callers do not test for it.
std::string from_hex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    }
    return bytes;
}

// A number, or nothing where the field is "-". Other text that does not start with a number, an
// empty field included, makes std::stol throw.
template <typename T>
std::optional<T> optional_number(const std::string& text)
{
    if (text == "-") {
        return std::nullopt;
    }
    return static_cast<T>(std::stol(text));
}

// A line about one exec call of a process: its time, errno and path.
void read_exec_line(std::istringstream& fields, JsonReport& report)
{
    pid_t pid = -1;
    ReportedProcess::Exec exec;
    std::string path;
    // The path is read as hex, and the line's place among the exec lines of its pid becomes its
    // place in `execs`.
    fields >> pid >> exec.at_us >> exec.error >> path;
    if (exec.error == "-") {
        exec.error.clear();
    }
    exec.path = from_hex(path);
    report.processes[pid].execs.push_back(exec);
}

// Where the call that made a process was: "-" stands for what is not known.
void read_made_line(std::istringstream& fields, JsonReport& report)
{
    pid_t pid = -1;
    ReportedProcess::MadeAt made;
    std::string file;
    std::string line;
    std::string column;
    std::string function;
    std::string offset;
    std::string unsure;
    // Each column has to hold something, if only "-": the extraction skips white space, so an
    // empty column would shift those after it.
    fields >> pid >> made.call >> file >> line >> column >> function >> offset >> made.return_address >>
        made.program_address >> unsure;
    if (made.call == "-") {
        made.call.clear();
    }
    made.file = file == "-" ? "" : from_hex(file);
    made.line = optional_number<int>(line).value_or(0);
    made.column = optional_number<int>(column).value_or(0);
    made.function = function == "-" ? "" : from_hex(function);
    made.function_offset = optional_number<long long>(offset).value_or(0);
    made.unsure = unsure == "-" ? "" : from_hex(unsure);
    report.processes[pid].made_at = made;
}

// A line about one process: its facts, program, parent from birth,
// failed forks and writes. False where the line is about something else.
bool read_process_line(const std::string& kind, std::istringstream& fields, JsonReport& report)
{
    if (kind == "process") {
        ReportedProcess process;
        std::string printed;
        std::string adopted;
        std::string exit_text;
        fields >> process.pid >> process.parent >> process.pass >> printed >> adopted >> exit_text >> process.signal;
        process.printed_parent_pid = optional_number<pid_t>(printed);
        process.adopted_by = optional_number<pid_t>(adopted);
        process.exit_code = optional_number<int>(exit_text);
        if (process.signal == "-") {
            process.signal.clear();
        }
        // The children are the rest of the line, however many; the loop ends when the extraction
        // fails at the end of the line.
        for (pid_t child = 0; fields >> child;) {
            process.children.push_back(child);
        }
        report.order.push_back(process.pid);
        // This replaces the whole entry, so a process line has to come before the other lines
        // about its pid. Those fill in single members and would lose them here.
        report.processes[process.pid] = process;
    } else if (kind == "born") {
        pid_t pid = -1;
        pid_t parent = -1;
        fields >> pid >> parent;
        report.processes[pid].born_child_of = parent;
    } else if (kind == "reaped") {
        pid_t pid = -1;
        std::string by;
        std::string adopter;
        std::string exit_text;
        ReportedProcess::Reaped reaped;
        fields >> pid >> by >> adopter >> reaped.at_us >> exit_text >> reaped.signal;
        // "-" for the reaper leaves `by` empty; the adopter flag is a field of its own, and just
        // the word "true" sets it.
        reaped.by = optional_number<pid_t>(by);
        reaped.by_adopter = adopter == "true";
        reaped.exit_code = optional_number<int>(exit_text);
        if (reaped.signal == "-") {
            reaped.signal.clear();
        }
        report.processes[pid].reaped = reaped;
    } else if (kind == "made") {
        read_made_line(fields, report);
    } else if (kind == "program") {
        pid_t pid = -1;
        std::string hex;
        fields >> pid >> hex;
        report.processes[pid].program = from_hex(hex);
    } else if (kind == "failed") {
        pid_t pid = -1;
        int pass = -1;
        std::string name;
        fields >> pid >> pass >> name;
        report.processes[pid].failed_forks.emplace_back(pass, name);
    } else if (kind == "write") {
        pid_t pid = -1;
        int fd = -1;
        long long result = 0;
        std::string text;
        std::string exact;
        std::size_t copied = 0;
        fields >> pid >> fd >> result >> text >> exact >> copied;
        // `exact` keeps "not given" apart from bytes that are given, while `text` has no such
        // state and turns a "-" into an empty string.
        report.processes[pid].writes.push_back(ReportedProcess::Write{
            fd, result, from_hex(text), exact == "-" ? std::nullopt : std::optional{from_hex(exact)}, copied});
    } else if (kind == "exec") {
        read_exec_line(fields, report);
    } else if (kind == "buffered") {
        pid_t pid = -1;
        fields >> pid;
        fields >> report.processes[pid].buffered_at_fork;
    } else {
        // Nothing but the kind has been taken from `fields` at this point, so read_line can go on
        // with the same stream.
        return false;
    }
    return true;
}

// Reads one event of the timeline. Events of different kinds share one layout of thirteen columns,
// with "-" in those that do not apply, so one extraction serves them all.
ReportedEvent read_event(std::istringstream& fields)
{
    ReportedEvent event;
    std::string other;
    std::string exit_text;
    std::string result;
    std::string exact;
    std::string pass;
    std::string path;
    // The columns read straight into numbers must hold numbers. If one does not, the stream fails,
    // the later strings stay empty, and optional_number throws on them.
    fields >> event.kind >> event.at_us >> event.pid >> other >> exit_text >> event.signal >> result >> exact >> pass >>
        event.error >> path >> event.copied >> event.buffered;
    event.path = path == "-" ? std::string{} : from_hex(path);
    // `other` and `pass` use -1 for "none", whereas the exit code and the result stay optional
    // because -1 could be a real result.
    event.other = optional_number<pid_t>(other).value_or(-1);
    event.exit_code = optional_number<int>(exit_text);
    if (event.signal == "-") {
        event.signal.clear();
    }
    event.result = optional_number<long long>(result);
    event.exact = exact == "-" ? std::nullopt : std::optional{from_hex(exact)};
    event.pass = optional_number<int>(pass).value_or(-1);
    if (event.error == "-") {
        event.error.clear();
    }
    return event;
}

// Files one line of the script's output into the report. The first word picks the reader: kinds
// about a single process are tried first, then those about the run as a whole. A kind known to
// neither is passed over without an error.
void read_line(const std::string& line, JsonReport& report)
{
    std::istringstream fields{line};
    std::string kind;
    fields >> kind;
    if (read_process_line(kind, fields, report)) {
        return;
    }
    if (kind == "first") {
        std::string first;
        fields >> first;
        // A run without a first process has "-" here, which becomes -1, the member's default.
        report.first = optional_number<pid_t>(first).value_or(-1);
    } else if (kind == "problem") {
        std::string hex;
        fields >> hex;
        report.problem = hex == "-" ? std::string{} : from_hex(hex);
    } else if (kind == "limit") {
        std::string live;
        std::string forks;
        fields >> live >> forks;
        report.live_at_limit = optional_number<std::size_t>(live);
        report.forks_under_way_at_limit = optional_number<std::size_t>(forks);
    } else if (kind == "tracer") {
        fields >> report.tracer;
    } else if (kind == "note") {
        std::string hex;
        fields >> hex;
        report.notes.push_back(from_hex(hex));
    } else if (kind == "complete") {
        std::string value;
        fields >> value;
        report.complete = value == "true";
    } else if (kind == "event") {
        report.events.push_back(read_event(fields));
    } else if (kind == "expectation") {
        ReportedExpectation expectation;
        std::string asked;
        std::string met;
        std::string detail;
        // The trees are taken as plain words, not hex, so they can hold no blanks.
        fields >> asked >> met >> detail >> expectation.expected_tree >> expectation.actual_tree;
        expectation.asked = from_hex(asked);
        expectation.met = met == "true";
        expectation.detail = from_hex(detail);
        // Pointers let the loop clear the members themselves; a list of strings would hold copies.
        for (std::string* tree : {&expectation.expected_tree, &expectation.actual_tree}) {
            if (*tree == "-") {
                tree->clear();
            }
        }
        report.expectations.push_back(expectation);
    }
}
} // namespace

const std::string& fanout_trace_path()
{
    static const std::string path{FANOUT_TRACE_EXECUTABLE};
    return path;
}

std::string fixture_path(const std::string& name)
{
    return std::string{FANOUT_FIXTURE_DIR} + "/" + name;
}

RunResult run_tracer(const std::vector<std::string>& args)
{
    LaunchOptions options;
    options.args = args;
    options.env = {no_leak_check};
    return run_program(fanout_trace_path(), Stdout::pipe, options);
}

int wait_status_of(const RunResult& run, pid_t pid)
{
    return wait_status_of(run.exits, pid);
}

// A status of 256 gives exit code 1. For a process that did not end, wait_status_of gives -1,
// whose low bits do not read as a normal exit, so the result is -1 as for a signal.
int exit_code(const RunResult& run)
{
    const int status = wait_status_of(run, run.first);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An empty interpreter path, fixed when the tests are built, means that there is none.
// read_json_report does not check this itself, so a test asks here first.
std::string json_parser_missing()
{
    return std::string{FANOUT_PYTHON}.empty() ? "python3 is not installed, and it reads the JSON reports back" : "";
}

// Python parses the JSON and prints it as lines of fields separated by blanks, which read_line
// then gathers, so no JSON is parsed in C++. `why` is written only on failure and otherwise keeps
// what it held.
std::optional<JsonReport> read_json_report(const std::string& path, std::string& why)
{
    LaunchOptions options;
    options.args = {FANOUT_JSON_REPORT_SCRIPT, path};
    const RunResult run = run_program(FANOUT_PYTHON, Stdout::pipe, options);
    // The count is checked before exits[0] is touched, so a run that left no exit counts as a
    // refusal instead of reading past the end.
    const bool ok = run.problem.empty() && run.exits.size() == 1 && exited_with_status_zero(run.exits[0].status);
    if (!ok) {
        // One of the two parts may be empty: `problem` tells of a run that could not be completed,
        // `err` holds what Python printed.
        why = "python3's json refused the report: " + run.problem + run.err;
        return std::nullopt;
    }
    JsonReport report;
    std::istringstream lines{run.out};
    for (std::string line; std::getline(lines, line);) {
        read_line(line, report);
    }
    return report;
}

} // namespace fanout_test
