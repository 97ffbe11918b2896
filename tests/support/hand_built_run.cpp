// SPDX-License-Identifier: MIT
#include "hand_built_run.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <sys/wait.h>
#include <unistd.h>

#include "process_keys.hpp"

namespace fanout_test {

using fanout_trace::Micros;
using fanout_trace::Process;

HandBuiltRun::HandBuiltRun(pid_t tracer, pid_t first, const std::string& program)
{
    run_.program = program;
    run_.tracer = tracer;
    run_.first = first;
    Process& first_process = run_.processes[first];
    first_process.pid = first;
    first_process.parent = tracer;
    first_process.program = program;
}

Process& HandBuiltRun::process(pid_t pid)
{
    const auto found = run_.processes.find(pid);
    // Looked up with find, because operator[] would quietly add an empty process for a mistyped
    // pid.
    if (found == run_.processes.end()) {
        throw std::logic_error("the hand-built run has no process " + std::to_string(pid));
    }
    return found->second;
}

HandBuiltRun& HandBuiltRun::fork(pid_t parent, int pass, pid_t child, Micros at_us)
{
    // The ended process must be retired before processes[child] is used below, which would
    // otherwise hand back its old record for the new child to overwrite.
    if (const auto earlier = run_.processes.find(child); earlier != run_.processes.end()) {
        if (!earlier->second.ended) {
            throw std::logic_error("the hand-built run already has a live process " + std::to_string(child));
        }
        // A pid given out again, as the recorder keeps it.
        fanout_trace::retire(run_, child);
    }
    Process& made_by = process(parent);
    made_by.children.push_back(child);
    ++made_by.fork_calls;
    Process& made = run_.processes[child];
    made.pid = child;
    made.parent = parent;
    made.pass = pass;
    // One bit for each pass in which an ancestor or the process itself was made: a child of pass 2
    // whose parent has lineage 1 (pass 0) gets 1 | 4 = 5. The pass must be from 0 to 31 for the
    // shift to be defined.
    made.lineage = made_by.lineage | (1U << static_cast<unsigned>(pass));
    // Taken from the parent as it is now, so an exec added before this fork carries over to the
    // child, and one added later does not.
    made.program = made_by.program;
    made.started_us = at_us;
    ++run_.fork_events;
    return *this;
}

HandBuiltRun& HandBuiltRun::failed_fork(pid_t parent, int pass, int error, Micros at_us)
{
    Process& caller = process(parent);
    // The call site stays empty until failed_at fills it. The attempt counts among the caller's
    // fork_calls but not among the run's fork_events, which fork alone raises.
    caller.failed_forks.push_back(fanout_trace::FailedFork{pass, error, at_us, std::nullopt});
    ++caller.fork_calls;
    return *this;
}

HandBuiltRun& HandBuiltRun::made_at(pid_t child, const fanout_trace::CallSite& site)
{
    process(child).made_at = site;
    return *this;
}

HandBuiltRun& HandBuiltRun::failed_at(pid_t pid, const fanout_trace::CallSite& site)
{
    Process& caller = process(pid);
    if (caller.failed_forks.empty()) {
        throw std::logic_error(std::to_string(pid) + " has no failed fork to place");
    }
    // Only the latest failed fork can be placed, so call this before adding another for the same
    // pid.
    caller.failed_forks.back().made_at = site;
    return *this;
}

HandBuiltRun& HandBuiltRun::written_at(pid_t pid, const fanout_trace::CallSite& site)
{
    Process& writer = process(pid);
    if (writer.writes.empty()) {
        throw std::logic_error(std::to_string(pid) + " has no write to place");
    }
    // The latest write may also be one from failed_write, since both kinds share the list.
    writer.writes.back().written_at = site;
    return *this;
}

HandBuiltRun& HandBuiltRun::source_line(const std::string& file, int line, const std::string& text)
{
    run_.source_lines[{file, line}] = text;
    return *this;
}

HandBuiltRun& HandBuiltRun::source_not_shown(const std::string& file, const std::string& why)
{
    run_.sources_not_shown[file] = why;
    return *this;
}

HandBuiltRun& HandBuiltRun::write(pid_t pid, int fd, const std::string& bytes, Micros at_us, std::size_t copied)
{
    fanout_trace::Write write;
    write.fd = fd;
    write.result = static_cast<std::int64_t>(bytes.size());
    write.bytes = bytes;
    write.lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    write.at_us = at_us;
    write.copied = copied;
    // copied must not exceed the size of bytes, or this range runs past the end. With "a\nb\n" and
    // copied 2, lines is 2 and copied_lines is 1.
    write.copied_lines =
        static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(copied), '\n'));
    Process& writer = process(pid);
    writer.writes.push_back(write);
    if (fd == STDOUT_FILENO) {
        // The copied bytes are the parent's: they name no parent of its own.
        fanout_trace::PrintedParent& printed = printed_[pid];
        // The reader in printed_ lasts from one write to the next, so it must be given the writes
        // in the order in which the process made them.
        printed.take(std::string_view{bytes}.substr(copied));
        writer.printed_parent = printed.value();
    }
    return *this;
}

HandBuiltRun& HandBuiltRun::buffered(pid_t child, const std::string& bytes)
{
    process(child).buffered_at_fork = bytes;
    return *this;
}

HandBuiltRun& HandBuiltRun::failed_write(pid_t pid, int fd, int error, Micros at_us)
{
    fanout_trace::Write failed;
    failed.fd = fd;
    // A failure is stored as the negated error number, where a successful write has its byte
    // count. Nothing reached the output, so printed_parent is left alone.
    failed.result = -error;
    failed.at_us = at_us;
    process(pid).writes.push_back(failed);
    return *this;
}

HandBuiltRun& HandBuiltRun::exec(pid_t pid, const std::string& program, Micros at_us)
{
    process(pid).program = program;
    process(pid).ran_exec = true;
    // Error 0 marks the exec that succeeded. A failed one goes into the same list with its error,
    // but leaves program and ran_exec as they were.
    process(pid).execs.push_back(fanout_trace::Exec{program, 0, at_us});
    return *this;
}

HandBuiltRun& HandBuiltRun::failed_exec(pid_t pid, const std::string& path, int error, Micros at_us)
{
    process(pid).execs.push_back(fanout_trace::Exec{path, error, at_us});
    return *this;
}

void HandBuiltRun::end(pid_t pid, int status, Micros at_us)
{
    Process& ended = process(pid);
    ended.ended = true;
    ended.status = status;
    ended.ended_us = at_us;
    // The order of ends is the order of these calls; at_us is not compared, so a test must add its
    // ends in the order it means.
    run_.end_order.push_back(pid);
}

HandBuiltRun& HandBuiltRun::exit(pid_t pid, int code, Micros at_us)
{
    // Builds the status word that waitpid would give: exit code 3 becomes 3 << 8 = 768, while a
    // kill by signal 9 is plain 9.
    end(pid, W_EXITCODE(code, 0), at_us);
    return *this;
}

HandBuiltRun& HandBuiltRun::killed(pid_t pid, int signal, Micros at_us)
{
    end(pid, W_EXITCODE(0, signal), at_us);
    return *this;
}

HandBuiltRun& HandBuiltRun::adopted(pid_t pid, pid_t adopter, Micros at_us)
{
    Process& orphan = process(pid);
    // The parent field keeps the process that made this one; the adopter is recorded beside it.
    orphan.adopted_by = adopter;
    orphan.adopted_at_us = at_us;
    return *this;
}

HandBuiltRun& HandBuiltRun::reaped(pid_t pid, pid_t reaper, int status, Micros at_us)
{
    process(pid).reaped = fanout_trace::Reap{reaper, at_us, status};
    return *this;
}

HandBuiltRun& HandBuiltRun::point(pid_t pid, fanout_trace::PointKind kind, std::optional<fanout_trace::ParentSeen> seen)
{
    fanout_trace::SchedulePoint point;
    point.kind = kind;
    // The place is worked out from the run as built so far, so the forks that lead to this process
    // must be added first.
    point.place = fanout_trace::place_of(run_, pid);
    // A start does not count as a step: a process that starts and then reaches two other points
    // gets steps 0, 1 and 2.
    point.step = kind == fanout_trace::PointKind::other ? steps_[pid] : ++steps_[pid];
    point.pid = process(pid).pid;
    point.parent_seen = seen;
    run_.schedule.push_back(point);
    return *this;
}

HandBuiltRun& HandBuiltRun::ended_early(fanout_trace::Outcome outcome, const std::string& problem)
{
    run_.outcome = outcome;
    run_.problem = problem;
    return *this;
}

} // namespace fanout_test
