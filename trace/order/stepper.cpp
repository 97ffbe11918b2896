// SPDX-License-Identifier: MIT
// The gate of --step: each event shown with the whole run held.
#include "stepper.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proc.hpp"

namespace fanout_trace {

namespace {

// What a line of the answer says, without the blanks around it.
std::string trimmed(const std::string& line)
{
    const auto start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos) {
        return {};
    }
    return line.substr(start, line.find_last_not_of(" \t\r") - start + 1);
}

} // namespace

const Process* find_process(const Run& run, const Who& who)
{
    // A live process, and most ended ones, are under their pid; one whose
    // pid came back to a later process has moved to a key of its own.
    if (const auto found = run.processes.find(who.pid);
        found != run.processes.end() && found->second.started_us == who.started_us) {
        return &found->second;
    }
    const auto moved = std::find_if(run.processes.begin(), run.processes.end(), [&who](const auto& entry) {
        return entry.second.pid == who.pid && entry.second.started_us == who.started_us;
    });
    return moved == run.processes.end() ? nullptr : &moved->second;
}

bool Stepper::keeps(pid_t tid, bool at_exit, std::optional<GoOn> go)
{
    // A kept task stops again only where it was killed.
    interrupted_.erase(tid);
    kept_.erase(tid);
    if (!step_.on || free_) {
        return false;
    }
    if (tid == reading_) {
        // Its read is over, or it is gone: that was its step.
        reading_ = -1;
        if (!queue_.empty() && queue_.front().kind == StepEvent::Kind::reads) {
            queue_.pop_front();
        }
        find_events(tid, at_exit);
        if (queue_.empty()) {
            release_all();
            return false;
        }
    }
    find_events(tid, at_exit);
    if (queue_.empty()) {
        return false;
    }
    if (go) {
        kept_[tid] = *go;
    }
    hold_the_rest();
    return go.has_value();
}

void Stepper::reads_terminal(pid_t tid, Task& task)
{
    if (!step_.on || free_ || step_.input < 0 || task.call.kind != CallKind::stdin_use) {
        return;
    }
    // The answers come from /dev/tty, fanout-trace's controlling terminal.
    static const dev_t terminal = proc_stat(::getpid()).value_or(ProcStat{}).terminal;
    struct stat standard_input {};
    const std::string fd0 = "/proc/" + std::to_string(tid) + "/fd/0";
    if (terminal == 0 || ::stat(fd0.c_str(), &standard_input) != 0 || !S_ISCHR(standard_input.st_mode) ||
        standard_input.st_rdev != terminal) {
        return;
    }
    const auto found = run_.processes.find(task.process);
    if (found == run_.processes.end()) {
        return;
    }
    StepEvent event{StepEvent::Kind::reads, who_of(found->second), {}};
    event.task = tid;
    queue_.push_back(event);
    task.call.return_awaited = true;
}

void Stepper::find_events(pid_t tid, bool at_exit)
{
    for (const auto& [key, process] : run_.processes) {
        find_events_of(process);
    }
    if (!at_exit) {
        return;
    }
    const auto process = run_.processes.find(tid);
    if (process == run_.processes.end() || process->second.ended) {
        return;
    }
    Shown& seen = seen_[who_of(process->second)];
    if (!seen.end) {
        seen.end = true;
        // At the exit stop the kernel gives the status it will end with.
        unsigned long status = 0;
        ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &status);
        queue_.push_back(
            StepEvent{StepEvent::Kind::end, who_of(process->second), {}, -1, 0, static_cast<int>(status), true});
    }
}

// What the process did that no event found so far holds, in the order it
// did it: an adoption comes before the end it precedes.
void Stepper::find_events_of(const Process& process)
{
    using Kind = StepEvent::Kind;
    const Who who = who_of(process);
    Shown& seen = seen_[who];
    for (; seen.children < process.children.size(); ++seen.children) {
        if (const auto child = run_.processes.find(process.children[seen.children]); child != run_.processes.end()) {
            queue_.push_back(StepEvent{Kind::fork, who, who_of(child->second)});
        }
    }
    for (; seen.failed_forks < process.failed_forks.size(); ++seen.failed_forks) {
        queue_.push_back(StepEvent{Kind::failed_fork, who, {}, -1, seen.failed_forks});
    }
    for (; seen.writes < process.writes.size(); ++seen.writes) {
        queue_.push_back(StepEvent{Kind::write, who, {}, -1, seen.writes});
    }
    if (process.adopted_by && !seen.adopted) {
        seen.adopted = true;
        queue_.push_back(StepEvent{Kind::adoption, who, {}, *process.adopted_by});
    }
    // Where its exit stop was shown, its end is: being gone adds nothing.
    if (process.ended && !seen.end) {
        seen.end = true;
        queue_.push_back(StepEvent{Kind::end, who, {}, -1, 0, process.status});
    }
    if (process.reaped && !seen.reaped) {
        seen.reaped = true;
        const auto reaper = run_.processes.find(process.reaped->by);
        if (process.reaped->by >= 0 && reaper != run_.processes.end()) {
            queue_.push_back(StepEvent{Kind::reap, who_of(reaper->second), who});
        } else {
            queue_.push_back(StepEvent{Kind::reap, who, {}});
        }
    }
}

void Stepper::hold_the_rest()
{
    for (const auto& [tid, task] : tasks_.all()) {
        // The one let go to read the terminal reads on.
        if (task.running && !interrupted_.contains(tid) && tid != reading_) {
            // It stops at once, or at a stop of its own that comes first;
            // either way it is kept there.
            ::ptrace(PTRACE_INTERRUPT, tid, nullptr, 0);
            interrupted_.insert(tid);
        }
    }
}

bool Stepper::all_held() const
{
    // A new process is not stopped before its first stop, which it reaches
    // once it is first scheduled: until then ps shows it running. A parent
    // in vfork cannot stop until its child has exec'd or ended, and its
    // child is held: it cannot act either.
    const auto& all = tasks_.all();
    return std::none_of(all.begin(), all.end(), [](const auto& entry) {
        const Task& task = entry.second;
        return (task.running && !task.vfork_waits) || !task.first_stop_seen;
    });
}

void Stepper::maybe_show()
{
    if (!step_.on || free_ || showing_ || reading_ != -1 || queue_.empty() || !all_held()) {
        return;
    }
    if (step_.asking) {
        step_.asking();
    }
    ++number_;
    const StepEvent& event = queue_.front();
    if (event.kind == StepEvent::Kind::reads) {
        // No answer is read: what is typed now is the reader's. The rest
        // stay held until its call returns.
        if (step_.show) {
            step_.show(run_, shown_, event, number_);
        }
        if (step_.resumed) {
            step_.resumed();
        }
        reading_ = event.task;
        if (const auto kept = kept_.find(reading_); kept != kept_.end()) {
            const GoOn go = kept->second;
            kept_.erase(kept);
            tasks_.resume(reading_, go.signal);
        } else {
            reading_ = -1;
            queue_.pop_front();
        }
        return;
    }
    showing_ = true;
    Shown& acted = shown_[event.who];
    switch (event.kind) {
    case StepEvent::Kind::fork: {
        ++acted.children;
        shown_[event.other].made = true;
        break;
    }
    case StepEvent::Kind::failed_fork:
        ++acted.failed_forks;
        break;
    case StepEvent::Kind::write:
        ++acted.writes;
        break;
    case StepEvent::Kind::adoption:
        acted.adopted = true;
        break;
    case StepEvent::Kind::end:
        acted.end = true;
        acted.end_status = event.status;
        break;
    case StepEvent::Kind::reap:
        shown_[event.other.pid >= 0 ? event.other : event.who].reaped = true;
        break;
    case StepEvent::Kind::reads:
        break;
    }
    if (step_.show) {
        step_.show(run_, shown_, event, number_);
    }
}

bool Stepper::take_answer()
{
    char buffer[256];
    const ssize_t n = ::read(step_.input, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO)) {
        return true;
    }
    if (n <= 0) {
        // No answer can come any more: the rest runs as without --step.
        run_the_rest();
        return true;
    }
    answer_.append(buffer, static_cast<std::size_t>(n));
    // One line answers one event; lines typed ahead wait for theirs.
    for (auto end = answer_.find('\n'); showing_ && end != std::string::npos; end = answer_.find('\n')) {
        const std::string line = trimmed(answer_.substr(0, end));
        answer_.erase(0, end + 1);
        if (line.empty()) {
            next();
        } else if (line == "c") {
            run_the_rest();
        } else if (line == "q") {
            return false;
        } else if (step_.unknown) {
            step_.unknown(line);
        }
    }
    return true;
}

void Stepper::next()
{
    showing_ = false;
    queue_.pop_front();
    // The events found while the run was held come first, in their order,
    // with every task still where it was.
    if (queue_.empty()) {
        release_all();
    }
}

void Stepper::run_the_rest()
{
    free_ = true;
    showing_ = false;
    queue_.clear();
    release_all();
}

void Stepper::release_all()
{
    if (step_.resumed) {
        step_.resumed();
    }
    for (const auto& [tid, go] : kept_) {
        if (go.listen) {
            ::ptrace(PTRACE_LISTEN, tid, nullptr, 0);
            if (Task* task = tasks_.find(tid)) {
                task->running = true;
            }
        } else {
            tasks_.resume(tid, go.signal);
        }
    }
    kept_.clear();
}

} // namespace fanout_trace
