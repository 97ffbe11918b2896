// SPDX-License-Identifier: MIT
// The run as the kernel side of --observe tells it, record by record.
#include "observed_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "describe.hpp"
#include "observed_events.h"

namespace fanout_trace {

namespace {

// A record of the kernel side, copied out of the ring: its bytes are not
// aligned for the record's type there.
template <typename Record>
Record copied(const void* bytes)
{
    // The caller must have checked the size: this reads `sizeof record` bytes whatever the ring's
    // record held.
    Record record{};
    std::memcpy(&record, bytes, sizeof record);
    return record;
}

} // namespace

// Walks the NUL-ended names, then turns them round: "ls", "bin", "usr" give "/usr/bin/ls". With
// `whole` false and only "ls" and "bin" walked, the result is ".../bin/ls".
std::string path_from_components(const char* components, std::size_t length, std::size_t count, bool whole)
{
    std::vector<std::string_view> names;
    std::size_t at = 0;
    while (names.size() < count && at < length) {
        const std::size_t end = std::string_view{components + at, length - at}.find('\0');
        // A last name without its NUL takes the bytes that remain; `at` then passes `length` and
        // the loop ends.
        const std::size_t size = end == std::string_view::npos ? length - at : end;
        names.emplace_back(components + at, size);
        at += size + 1;
    }
    // Leaf first as they came: the path reads from the root.
    std::reverse(names.begin(), names.end());
    std::string path = whole ? "" : "...";
    for (const std::string_view name : names) {
        path += "/";
        path += name;
    }
    // Empty only for a whole walk without names, which is the root itself; a cut walk without
    // names stays "...".
    return path.empty() ? "/" : path;
}

// `facts_` is declared before `recorder_`, so it exists when the recorder is given it. Facts
// stores only a reference here, as `known_` and `program_` are constructed after both.
ObservedRun::ObservedRun(Run& run, std::size_t max_write_bytes)
    : run_(run), facts_(*this), recorder_(run, max_write_bytes, facts_)
{
}

// The pid is ignored, so the answer holds only during the exec_done call in take_exec, which sets
// `program_` just before.
std::string ObservedRun::Facts::executable(pid_t /*pid*/) const
{
    // Asked only as its exec is recorded: the program of that exec.
    return run_.program_;
}

// A zombie still has a stat, a process that is gone has none. The records do not tell running from
// sleeping, so one that lives is given as 'S'.
std::optional<ProcStat> ObservedRun::Facts::stat(pid_t pid) const
{
    const auto known = run_.known_.find(pid);
    if (known == run_.known_.end() || known->second.state == Known::State::gone) {
        return std::nullopt;
    }
    ProcStat stat;
    stat.state = known->second.state == Known::State::zombie ? 'Z' : 'S';
    stat.parent = known->second.parent;
    return stat;
}

// The flag comes from the end records of the process's own children, so it is false until one of
// them has ended.
bool ObservedRun::Facts::ignores_sigchld(pid_t pid) const
{
    const auto known = run_.known_.find(pid);
    return known != run_.known_.end() && known->second.ignores_sigchld;
}

// Without this entry in the recorder, of_the_run would count the first process's records as lost.
// `run_.tracer` must be set by now, since it becomes the parent.
void ObservedRun::first_process(pid_t pid, const std::string& program)
{
    recorder_.first_process(pid, program);
    set_parent(pid, run_.tracer);
}

// Keeps `known_` and `children_` in step: a pid leaves its old parent's set before it joins the
// new one, so it is in one set at most. A parent of -1 means that none was told yet.
void ObservedRun::set_parent(pid_t pid, pid_t parent)
{
    Known& known = known_[pid];
    if (known.parent != -1) {
        const auto siblings = children_.find(known.parent);
        if (siblings != children_.end()) {
            siblings->second.erase(pid);
        }
    }
    known.parent = parent;
    children_[parent].insert(pid);
}

void ObservedRun::take(const void* record, std::size_t size)
{
    if (size < sizeof(observed_head)) {
        ++lost_;
        return;
    }
    const auto head = copied<observed_head>(record);
    // The size of each kind's record, as the kernel side writes it.
    const auto whole = [size](std::size_t wanted) { return size >= wanted; };
    switch (head.kind) {
    case observed_fork:
        // The cast to void gives both branches the same type, so that the count can stand in a
        // return.
        return whole(sizeof(observed_fork_record)) ? take_fork(record) : void(++lost_);
    case observed_fork_failed:
        return whole(sizeof(observed_fork_failed_record)) ? take_fork_failed(record) : void(++lost_);
    case observed_write:
        return whole(sizeof(observed_write_record)) ? take_write(record) : void(++lost_);
    case observed_bytes:
        return whole(sizeof(observed_bytes_head)) ? take_bytes(record, size) : void(++lost_);
    case observed_getppid:
        return whole(sizeof(observed_getppid_record)) ? take_getppid(record) : void(++lost_);
    case observed_exec:
        // Only the part before `path` is required, since the record may end where its path does;
        // take_exec bounds the path by `size`.
        return whole(offsetof(observed_exec_record, path)) ? take_exec(record, size) : void(++lost_);
    case observed_end:
        return whole(sizeof(observed_end_record)) ? take_end(record) : void(++lost_);
    case observed_reap:
        return whole(sizeof(observed_reap_record)) ? take_reap(record) : void(++lost_);
    case observed_io_uring:
    case observed_aio:
        if (of_the_run(static_cast<pid_t>(head.tgid))) {
            recorder_.note("process " + std::to_string(head.tgid) + " set up " +
                           (head.kind == observed_io_uring ? "an io_uring" : "asynchronous I/O") +
                           ": what it writes through it is not seen, and is not in this report");
        }
        return;
    default:
        ++lost_;
    }
}

// False has two meanings: an unknown pid is counted as lost, while a known process that does not
// yet run the program is passed over without a count.
bool ObservedRun::of_the_run(pid_t pid)
{
    if (recorder_.find(pid) == nullptr) {
        // Seen without its fork: whatever it does is not in the record.
        ++lost_;
        return false;
    }
    // The first process, before the launcher's exec starts the program.
    return recorder_.runs_the_program(pid);
}

// Sets the recorder's time to the record's own, so handlers call it before they tell the recorder
// of the event: records are read later than they happened.
void ObservedRun::at(std::uint64_t ns)
{
    recorder_.at(Recorder::Clock::time_point{
        std::chrono::duration_cast<Recorder::Clock::duration>(std::chrono::nanoseconds{ns})});
}

void ObservedRun::take_fork(const void* bytes)
{
    const auto record = copied<observed_fork_record>(bytes);
    const auto maker = static_cast<pid_t>(record.head.tgid);
    const auto child = static_cast<pid_t>(record.child);
    if (!of_the_run(maker)) {
        return;
    }
    at(record.head.at_ns);
    const int pass = recorder_.start_fork_call(maker);
    recorder_.fork_made(maker, child, pass, record.born_child_of != 0);
    // A pid given out again: nothing of the process that had it is this one's.
    Known& known = known_[child];
    known.state = Known::State::alive;
    known.ignores_sigchld = false;
    // If 100, a child of 50, makes 101 with CLONE_PARENT, `born_child_of` is 50 and 101 joins the
    // children of 50, not those of 100.
    set_parent(child, record.born_child_of != 0 ? static_cast<pid_t>(record.born_child_of) : maker);
}

void ObservedRun::take_fork_failed(const void* bytes)
{
    const auto record = copied<observed_fork_failed_record>(bytes);
    const auto caller = static_cast<pid_t>(record.head.tgid);
    if (!of_the_run(caller)) {
        return;
    }
    at(record.head.at_ns);
    recorder_.fork_failed(caller, recorder_.start_fork_call(caller), record.error);
}

void ObservedRun::take_write(const void* bytes)
{
    const auto record = copied<observed_write_record>(bytes);
    const auto tid = static_cast<pid_t>(record.head.tid);
    // A thread makes one write at a time, so no more bytes can come for its previous one. Closing
    // it first also leaves a fresh entry for this write, with no old pieces in it.
    close_write(tid);
    if (!of_the_run(static_cast<pid_t>(record.head.tgid))) {
        return;
    }
    PendingWrite& write = writes_[tid];
    write.process = static_cast<pid_t>(record.head.tgid);
    write.fd = record.fd;
    write.result = record.result;
    write.expected = record.copied;
    write.at_ns = record.head.at_ns;
    // No bytes will follow, as after a failed write, so take_bytes would never close it.
    if (write.expected == 0) {
        close_write(tid);
    }
}

void ObservedRun::take_bytes(const void* bytes, std::size_t size)
{
    const auto head = copied<observed_bytes_head>(bytes);
    const auto pending = writes_.find(static_cast<pid_t>(head.head.tid));
    if (pending == writes_.end()) {
        return; // of a write whose record was lost, and counted so
    }
    PendingWrite& write = pending->second;
    // The record's own length is capped by the bytes that came with it. The subtraction cannot
    // wrap, because take has checked that the head is there.
    const std::size_t length = std::min<std::size_t>(head.length, size - sizeof head);
    write.pieces.emplace_back(static_cast<const char*>(bytes) + sizeof head, length);
    write.received += length;
    write.unreadable = write.unreadable || head.unreadable != 0;
    // With 20000 bytes expected, pieces of 16384 and 3616 close the write at the second. The call
    // erases the entry, so `write` must not be used after it.
    if (write.unreadable || write.received >= write.expected) {
        close_write(pending->first);
    }
}

void ObservedRun::close_write(pid_t tid)
{
    const auto pending = writes_.find(tid);
    if (pending == writes_.end()) {
        return;
    }
    const PendingWrite write = std::move(pending->second);
    writes_.erase(pending);
    // The time of the write itself, not of the later record that caused it to be closed.
    at(write.at_ns);
    recorder_.wrote(write.process, write.fd, write.result,
                    [&write](const std::function<void(std::string_view)>& take) -> std::size_t {
                        for (const std::string& piece : write.pieces) {
                            take(piece);
                        }
                        // Tells how many written bytes are missing from the pieces: a result of
                        // 20000 with 16384 received gives 3616. A failed write has a negative
                        // result and misses none.
                        return write.result > 0 ? static_cast<std::size_t>(write.result) - write.received : 0;
                    });
}

void ObservedRun::close_writes_of(pid_t process)
{
    // The tids are gathered first because close_write erases from `writes_`, which would
    // invalidate the iterator of a loop over it.
    std::vector<pid_t> tids;
    for (const auto& [tid, write] : writes_) {
        if (write.process == process) {
            tids.push_back(tid);
        }
    }
    for (const pid_t tid : tids) {
        close_write(tid);
    }
}

void ObservedRun::take_getppid(const void* bytes)
{
    const auto record = copied<observed_getppid_record>(bytes);
    const auto pid = static_cast<pid_t>(record.head.tgid);
    if (of_the_run(pid)) {
        // Passes on what the call returned, not the parent held in `known_`.
        recorder_.asked_parent(pid, static_cast<pid_t>(record.result));
    }
}

void ObservedRun::take_exec(const void* bytes, std::size_t size)
{
    const auto* record = static_cast<const char*>(bytes);
    observed_exec_record head{};
    // Copying a whole observed_exec_record could read past the end of a shorter one, so only its
    // fixed part is copied and the path is read in place.
    std::memcpy(&head, record, offsetof(observed_exec_record, path));
    const auto pid = static_cast<pid_t>(head.head.tgid);
    // Not of_the_run: that is false for the first process until it runs the program, and this exec
    // is what starts it.
    if (recorder_.find(pid) == nullptr) {
        ++lost_;
        return;
    }
    const auto length =
        std::min<std::size_t>({head.length, size - offsetof(observed_exec_record, path), OBSERVED_PATH_BYTES});
    program_ =
        path_from_components(record + offsetof(observed_exec_record, path), length, head.components, head.whole != 0);
    at(head.head.at_ns);
    recorder_.exec_done(pid, program_);
}

void ObservedRun::take_end(const void* bytes)
{
    const auto record = copied<observed_end_record>(bytes);
    const auto pid = static_cast<pid_t>(record.head.tgid);
    // Not of_the_run, so that the first process's end is recorded even where it never came to run
    // the program.
    if (recorder_.find(pid) == nullptr) {
        ++lost_;
        return;
    }
    // No more bytes can come from it, and its writes must reach the recorder before its end does.
    close_writes_of(pid);
    const auto parent = static_cast<pid_t>(record.parent);
    // May add an entry for a process outside the run, such as the tracer, which is the first
    // process's parent.
    known_[parent].ignores_sigchld = record.parent_ignores != 0;
    set_parent(pid, parent);
    known_[pid].state = record.autoreaped != 0 ? Known::State::gone : Known::State::zombie;
    // Its children, those it made and those it adopted, go to the adopter;
    // a zombie among them that the adopter does not wait for is released.
    const auto children = children_.find(pid);
    if (children != children_.end()) {
        // A copy, because set_parent erases from the very set that `children` points to.
        const std::set<pid_t> orphans = children->second;
        for (const pid_t orphan : orphans) {
            Known& known = known_[orphan];
            if (known.state == Known::State::gone) {
                continue;
            }
            set_parent(orphan, static_cast<pid_t>(record.adopter));
            if (known.state == Known::State::zombie && record.adopter_releases != 0) {
                known.state = Known::State::gone;
            }
        }
    }
    // The recorder is told last, so that what it asks through Facts already reflects this end and
    // the new parents.
    at(record.head.at_ns);
    recorder_.at_exit(pid);
    recorder_.ended(pid, record.status);
}

void ObservedRun::take_reap(const void* bytes)
{
    const auto record = copied<observed_reap_record>(bytes);
    const auto reaper = static_cast<pid_t>(record.head.tgid);
    const auto child = static_cast<pid_t>(record.child);
    if (!of_the_run(reaper)) {
        return;
    }
    at(record.head.at_ns);
    if (child == 0) {
        // Whom it reaped went unsaid: where it had one zombie child, that
        // one; else the recorder tells what it can.
        const auto children = children_.find(reaper);
        std::vector<pid_t> zombies;
        if (children != children_.end()) {
            std::copy_if(children->second.begin(), children->second.end(), std::back_inserter(zombies),
                         [this](pid_t pid) { return known_[pid].state == Known::State::zombie; });
        }
        // With no zombie, or several, naming one would be a guess. A nonzero status here says that
        // the call surely reaped a child.
        if (zombies.size() != 1) {
            recorder_.reaped_unnamed(reaper, record.status != 0);
            return;
        }
        known_[zombies.front()].state = Known::State::gone;
        // No status is passed on, since in such a record the field does not hold the child's
        // status.
        recorder_.reaped(reaper, zombies.front(), std::nullopt);
        return;
    }
    // Looked up with find, so that a child never told of is not added as a living process.
    if (const auto known = known_.find(child); known != known_.end()) {
        known->second.state = Known::State::gone;
    }
    // A status of 0 is a real one, a normal exit with code 0, so a missing status is passed as
    // none instead.
    recorder_.reaped(reaper, child, record.has_status != 0 ? std::optional<int>{record.status} : std::nullopt);
}

std::size_t ObservedRun::finish(std::uint64_t lost_in_kernel)
{
    // Each call erases the entry it closes, so the loop ends. To be called once, after the last
    // record: a second call would add the kernel's count again.
    while (!writes_.empty()) {
        close_write(writes_.begin()->first);
    }
    lost_ += static_cast<std::size_t>(lost_in_kernel);
    run_.events_lost = lost_;
    // Only a run that ended by itself changes its outcome; one stopped early keeps its own reason,
    // and `events_lost` still gives the count.
    if (lost_ > 0 && run_.outcome == Outcome::ended) {
        run_.outcome = Outcome::events_lost;
        run_.problem = counted(lost_, "fact", "facts") +
                       " of the run could not be recorded (the kernel had no room left to hand them over, or they "
                       "came from a process whose fork was lost): the record is not whole";
    }
    return lost_;
}

} // namespace fanout_trace
