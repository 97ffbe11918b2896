// SPDX-License-Identifier: MIT
// The run as one JSON object, with the exact bytes of what was written.
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>

#include <sys/wait.h>

#include "describe.hpp"
#include "encodings.hpp"
#include "process_keys.hpp"
#include "report.hpp"
#include "timeline.hpp"

namespace fanout_trace {

namespace {

// A JSON string of the bytes: UTF-8 as it is, each byte that is not part of
// a well-formed sequence as U+FFFD, control characters escaped.
std::string json_string(std::string_view bytes)
{
    std::string text = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8_sequence(bytes, at);
        const char c = bytes[at];
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\r') {
            text += "\\r";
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

template <typename T>
std::string json_or_null(const std::optional<T>& value)
{
    return value ? std::to_string(*value) : "null";
}

std::string hex(std::uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "\"%#llx\"", static_cast<unsigned long long>(value));
    return text;
}

// Where in the program a call was made, as an object: null where it was not
// looked for. Each member that the program could not tell is null.
std::string json_site(const std::optional<CallSite>& site)
{
    if (!site) {
        return "null";
    }
    const bool known = site->unsure.empty() && !site->after_main_returned;
    const bool lines = known && !site->file.empty();
    const bool named = known && !site->function.empty();
    std::string text = "{\"call\": " + (site->call.empty() ? "null" : json_string(site->call)) +
                       ", \"file\": " + (lines ? json_string(site->file) : "null") +
                       ", \"line\": " + (lines ? std::to_string(site->line) : "null") +
                       ", \"column\": " + (lines && site->column > 0 ? std::to_string(site->column) : "null") +
                       ", \"function\": " + (named ? json_string(site->function) : "null") +
                       ", \"function_offset\": " + (named ? std::to_string(site->function_offset) : "null") +
                       ", \"return_address\": " + (known ? hex(site->return_address) : "null") +
                       ", \"program_address\": " + (known ? hex(site->program_address) : "null") +
                       ", \"unsure\": " + (site->unsure.empty() ? "null" : json_string(site->unsure));
    if (site->after_main_returned) {
        text += ", \"after_main_returned\": true";
    }
    return text + "}";
}

// The members that say what a write wrote, the same in a process's writes
// and in the timeline: the text, its exact bytes where they are not UTF-8,
// and the call's result.
void write_write_members(std::ostream& out, const Write& write)
{
    out << "\"fd\": " << write.fd << ", \"text\": " << json_string(write.bytes);
    if (!is_utf8(write.bytes)) {
        out << R"(, "base64": ")" << base64(write.bytes) << '"';
    }
    out << ", \"result\": " << write.result;
    // The bytes that the text lacks, where there are any: not kept (beyond
    // --max-write-bytes), and of those, the ones that could not be read.
    if (bytes_dropped(write) > 0) {
        out << ", \"dropped\": " << bytes_dropped(write);
    }
    if (write.unread > 0) {
        out << ", \"unread\": " << write.unread;
    }
    if (write.written_at) {
        // Only where the run looked for it.
        out << ", \"written_at\": " << json_site(write.written_at);
    }
    // Where its first bytes were the parent's, copied with the stdout
    // buffer by the fork that made the process.
    if (write.copied > 0) {
        out << ", \"copied_at_fork\": " << write.copied;
    }
}

// The members that say what an exec call did, the same in a process's
// execs and in the timeline: the path it named, and its errno where it
// failed.
void write_exec_members(std::ostream& out, const Exec& exec)
{
    out << "\"path\": " << json_string(exec.path)
        << ", \"errno\": " << (exec.error == 0 ? std::string{"null"} : json_string(errno_name(exec.error)));
}

// How many bytes the child's stdout buffer held unwritten when it was
// made, copied from its maker's; only where there were some and the
// tracer could read them.
void write_buffered_member(std::ostream& out, const Process& child, const char* before)
{
    if (child.buffered_at_fork && !child.buffered_at_fork->empty()) {
        out << before << "\"stdout_buffered_at_fork\": " << child.buffered_at_fork->size();
    }
}

// How a process ended, the same in a process and in the timeline: its exit
// code or the name of the signal that ended it, the other null.
void write_end_members(std::ostream& out, const Process& process)
{
    const bool exited = process.ended && WIFEXITED(process.status);
    const bool signalled = process.ended && WIFSIGNALED(process.status);
    out << "\"exit_code\": " << (exited ? std::to_string(WEXITSTATUS(process.status)) : "null")
        << ", \"signal\": " << (signalled ? json_string(signal_name(WTERMSIG(process.status))) : "null");
}

// Who reaped it, and when: a pid of the run or the tracer's, or null with
// reaped_by_adopter true where an adopter outside the run did; null (and
// false) where it was not reaped while the run was watched. The exit code
// or signal is what the reaper's wait received.
void write_reap_members(std::ostream& out, const Run& run, const Process& process)
{
    const std::optional<Reap>& reap = process.reaped;
    const bool exited = reap && WIFEXITED(reap->status);
    const bool signalled = reap && WIFSIGNALED(reap->status);
    out << "\"reaped_by\": " << (reap && reap->by >= 0 ? std::to_string(pid_of(run, reap->by)) : "null")
        << ", \"reaped_by_adopter\": " << (reap && reap->by < 0 ? "true" : "false")
        << ", \"reaped_at_us\": " << (reap ? std::to_string(reap->at_us) : "null")
        << ", \"reaped_exit_code\": " << (exited ? std::to_string(WEXITSTATUS(reap->status)) : "null")
        << ", \"reaped_signal\": " << (signalled ? json_string(signal_name(WTERMSIG(reap->status))) : "null");
    if (reap && reap->at_once) {
        // Only where it is so: no wait call reaped it, the kernel did.
        out << ", \"reaped_at_once\": true";
    }
}

void write_writes(std::ostream& out, const Process& process)
{
    out << "[";
    const char* separator = "";
    for (const Write& write : process.writes) {
        out << separator << "{";
        write_write_members(out, write);
        out << ", \"at_us\": " << write.at_us << "}";
        separator = ", ";
    }
    out << "]";
}

// `pid_use`: where more than one process of the run had its pid, which of
// them it is, from 1 in the order they were made; else 0.
void write_process(std::ostream& out, const Run& run, const Process& process, int pid_use)
{
    out << "    {\"pid\": " << process.pid;
    if (pid_use > 0) {
        out << ", \"pid_use\": " << pid_use;
    }
    out << ", \"parent\": " << pid_of(run, process.parent) << ", \"pass\": " << process.pass << ",\n     ";
    if (process.made_at) {
        // Only where the run looked for it: where the call that made it was made.
        out << "\"made_at\": " << json_site(process.made_at) << ",\n     ";
    }
    out << "\"program\": " << json_string(process.program) << ",\n     \"children\": [";
    const char* separator = "";
    for (const pid_t child : process.children) {
        out << separator << pid_of(run, child);
        separator = ", ";
    }
    out << "],\n     \"failed_forks\": [";
    separator = "";
    for (const FailedFork& failed : process.failed_forks) {
        out << separator << "{\"pass\": " << failed.pass << ", \"errno\": " << json_string(errno_name(failed.error))
            << ", \"at_us\": " << failed.at_us;
        if (failed.made_at) {
            out << ", \"made_at\": " << json_site(failed.made_at);
        }
        out << "}";
        separator = ", ";
    }
    out << "],\n     ";
    if (!process.execs.empty()) {
        // Only where it called exec: each call, in order, the failed too.
        out << "\"execs\": [";
        separator = "";
        for (const Exec& exec : process.execs) {
            out << separator << "{";
            write_exec_members(out, exec);
            out << ", \"at_us\": " << exec.at_us << "}";
            separator = ", ";
        }
        out << "],\n     ";
    }
    write_buffered_member(out, process, "");
    if (process.buffered_at_fork && !process.buffered_at_fork->empty()) {
        out << ",\n     ";
    }
    out << "\"writes\": ";
    write_writes(out, process);
    out << ",\n     \"printed_parent_pid\": " << json_or_null(printed_parent_pid(process))
        << ", \"adopted_by\": " << json_or_null(process.adopted_by) << ",\n     ";
    if (process.born_child_of) {
        // Only for a child made with CLONE_PARENT: whose child it is.
        out << "\"born_child_of\": " << *process.born_child_of << ", ";
    }
    write_end_members(out, process);
    out << ",\n     \"started_us\": " << process.started_us
        << ", \"ended_us\": " << (process.ended ? std::to_string(process.ended_us) : "null") << ",\n     ";
    write_reap_members(out, run, process);
    out << "}";
}

void write_event(std::ostream& out, const Run& run, const Event& event)
{
    out << "    {\"at_us\": " << event.at_us << ", \"pid\": " << event.pid << R"(, "event": ")" << kind_name(event.kind)
        << '"';
    switch (event.kind) {
    case Event::Kind::fork:
        out << ", \"pass\": " << event.pass << ", \"child\": " << event.other;
        if (event.site != nullptr) {
            out << ", \"made_at\": " << json_site(*event.site);
        }
        write_buffered_member(out, *event.process, ", ");
        break;
    case Event::Kind::exec:
        out << ", ";
        write_exec_members(out, *event.exec);
        break;
    case Event::Kind::failed_fork:
        out << ", \"pass\": " << event.pass << ", \"errno\": " << json_string(errno_name(event.error));
        if (event.site != nullptr) {
            out << ", \"made_at\": " << json_site(*event.site);
        }
        break;
    case Event::Kind::write:
        out << ", ";
        write_write_members(out, *event.write);
        break;
    case Event::Kind::exit:
        out << ", ";
        write_end_members(out, *event.process);
        break;
    case Event::Kind::adoption:
        out << ", \"adopted_by\": " << event.other;
        break;
    case Event::Kind::reap:
        out << ", ";
        write_reap_members(out, run, *event.process);
        break;
    }
    out << "}";
}

// Each expectation of --expect: as it was asked, met or not, and why; for a
// shape, both trees in parentheses too.
void write_expectations(std::ostream& out, const std::vector<Verdict>& verdicts)
{
    out << ",\n  \"expectations\": [";
    const char* separator = "\n";
    for (const Verdict& verdict : verdicts) {
        out << separator << "    {\"asked\": " << json_string(verdict.asked)
            << ", \"met\": " << (verdict.met ? "true" : "false") << ", \"detail\": " << json_string(verdict.detail);
        if (!verdict.expected_tree.empty()) {
            out << ",\n     \"expected_tree\": " << json_string(verdict.expected_tree)
                << ",\n     \"actual_tree\": " << json_string(verdict.actual_tree);
        }
        out << "}";
        separator = ",\n";
    }
    out << "\n  ]";
}

// The text of each source line that a call site names, and why the lines
// of a file are not shown, where any: only where a call site has a line.
void write_sources(std::ostream& out, const Run& run)
{
    if (run.source_lines.empty() && run.sources_not_shown.empty()) {
        return;
    }
    out << ",\n  \"source_lines\": [";
    const char* separator = "\n";
    for (const auto& [place, text] : run.source_lines) {
        out << separator << "    {\"file\": " << json_string(place.first) << ", \"line\": " << place.second
            << ", \"text\": " << json_string(text) << "}";
        separator = ",\n";
    }
    out << (run.source_lines.empty() ? "]" : "\n  ]") << ",\n  \"sources_not_shown\": [";
    separator = "\n";
    for (const auto& [file, why] : run.sources_not_shown) {
        out << separator << "    {\"file\": " << json_string(file) << ", \"why\": " << json_string(why) << "}";
        separator = ",\n";
    }
    out << (run.sources_not_shown.empty() ? "]" : "\n  ]");
}

// The points in the order they were passed, for --replay to follow.
void write_schedule(std::ostream& out, const Run& run)
{
    out << ",\n  \"schedule\": [";
    const char* separator = "\n";
    for (const SchedulePoint& point : run.schedule) {
        out << separator << R"(    {"point": ")" << point_name(point.kind) << R"(", "place": )"
            << place_text(point.place) << ", \"step\": " << point.step << ", \"pid\": " << point.pid;
        if (point.parent_seen) {
            out << R"(, "parent_seen": ")" << (*point.parent_seen == ParentSeen::parent ? "parent" : "adopter") << '"';
        }
        out << "}";
        separator = ",\n";
    }
    out << (run.schedule.empty() ? "]" : "\n  ]");
}

} // namespace

void write_json(std::ostream& out, const Run& run, bool with_timeline, const std::vector<Verdict>& verdicts)
{
    out << "{\n  \"program\": " << json_string(run.program) << ",\n  \"tracer\": " << run.tracer
        << ",\n  \"first\": " << (run.processes.contains(run.first) ? std::to_string(pid_of(run, run.first)) : "null")
        << ",\n  \"complete\": " << (run.outcome == Outcome::ended ? "true" : "false")
        << ",\n  \"problem\": " << (run.problem.empty() ? "null" : json_string(run.problem));
    if (run.order) {
        // Only where the tracer chose the order.
        out << ",\n  \"order\": {\"policy\": " << json_string(run.order->policy)
            << ", \"seed\": " << (run.order->seed ? std::to_string(*run.order->seed) : "null") << "}";
    }
    if (!run.notes.empty()) {
        // Only where the tracer changed the run from what was asked.
        out << ",\n  \"notes\": [";
        const char* between = "";
        for (const std::string& note : run.notes) {
            out << between << json_string(note);
            between = ", ";
        }
        out << "]";
    }
    const bool limited = run.outcome == Outcome::too_many_processes;
    out << ",\n  \"live_at_limit\": " << (limited ? std::to_string(run.live_at_limit) : "null")
        << ", \"forks_under_way_at_limit\": " << (limited ? std::to_string(run.forks_under_way_at_limit) : "null")
        << ",\n  \"processes\": [";
    // A pid that came back names more than one process: each says which.
    std::map<pid_t, int> holders;
    for (const auto& [key, process] : run.processes) {
        ++holders[process.pid];
    }
    std::map<pid_t, int> uses;
    const char* separator = "\n";
    for (const Keyed& keyed : in_order_made(run)) {
        const pid_t pid = keyed.process->pid;
        const int use = ++uses[pid];
        out << separator;
        write_process(out, run, *keyed.process, holders[pid] > 1 ? use : 0);
        separator = ",\n";
    }
    out << "\n  ]";
    write_sources(out, run);
    if (with_timeline) {
        out << ",\n  \"timeline\": [";
        separator = "\n";
        for (const Event& event : timeline(run)) {
            out << separator;
            write_event(out, run, event);
            separator = ",\n";
        }
        out << "\n  ]";
        write_schedule(out, run);
    }
    if (!verdicts.empty()) {
        write_expectations(out, verdicts);
    }
    out << "\n}\n";
}

} // namespace fanout_trace
