// SPDX-License-Identifier: MIT
// The run as the kernel side of --observe tells it: each of its records, in
// the order the ring buffer hands them over, turned into what the recorder
// keeps. It answers the recorder's questions about a process (its parent,
// its state, its program) from what the records said, since by the time a
// record is read the process may be long gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "process_lookup.hpp"
#include "recorder.hpp"
#include "run.hpp"

namespace fanout_trace {

class ObservedRun {
public:
    // Keeps at most `max_write_bytes` of each write (0 keeps all).
    ObservedRun(Run& run, std::size_t max_write_bytes);
    ObservedRun(const ObservedRun&) = delete;
    ObservedRun& operator=(const ObservedRun&) = delete;
    ~ObservedRun() = default;

    // The process that the kernel side follows from, before it execs the
    // program.
    void first_process(pid_t pid, const std::string& program);

    // One record, as the ring buffer handed it over. One that is not whole
    // or of no known kind is counted as lost.
    void take(const void* record, std::size_t size);

    // The run is over: writes whose bytes did not all come are recorded
    // with what came, and what the kernel side counted as lost is added to
    // what was lost here. A run that ended by itself but lost facts says
    // how many, and is not complete. Says how many were lost in all.
    std::size_t finish(std::uint64_t lost_in_kernel);

    const Recorder& recorder() const { return recorder_; }
    const Run& run() const { return run_; }

private:
    // What the records said of a process: its parent now, and whether it
    // lives, is a zombie, or is gone.
    struct Known {
        enum class State { alive, zombie, gone } state = State::alive;
        pid_t parent = -1;
        bool ignores_sigchld = false;
    };
    class Facts final : public ProcessLookup {
    public:
        explicit Facts(const ObservedRun& run) : run_(run) {}
        std::string executable(pid_t pid) const override;
        std::optional<ProcStat> stat(pid_t pid) const override;
        bool ignores_sigchld(pid_t pid) const override;

    private:
        const ObservedRun& run_;
    };
    // A write whose bytes are still coming, by the thread that made it.
    struct PendingWrite {
        pid_t process = -1;
        int fd = -1;
        std::int64_t result = 0;
        std::uint64_t expected = 0;
        std::uint64_t received = 0;
        bool unreadable = false;
        std::uint64_t at_ns = 0;
        std::vector<std::string> pieces;
    };

    // Whether the record is of a process the run knows: one that runs the
    // program. One that it never saw made is counted as lost.
    bool of_the_run(pid_t pid);
    void at(std::uint64_t ns);
    // The kernel's parent of `pid` is now `parent`.
    void set_parent(pid_t pid, pid_t parent);
    void take_fork(const void* bytes);
    void take_fork_failed(const void* bytes);
    void take_write(const void* bytes);
    void take_bytes(const void* bytes, std::size_t size);
    void take_getppid(const void* bytes);
    void take_exec(const void* bytes, std::size_t size);
    void take_end(const void* bytes);
    void take_reap(const void* bytes);
    void close_write(pid_t tid);
    void close_writes_of(pid_t process);

    Run& run_;
    Facts facts_;
    Recorder recorder_;
    std::map<pid_t, Known> known_;              // by pid: the kernel's view, as last told
    std::map<pid_t, std::set<pid_t>> children_; // by pid: whom the kernel has as its children
    std::map<pid_t, PendingWrite> writes_;
    std::string program_; // of the exec being recorded
    std::size_t lost_ = 0;
};

// The path that the kernel side's walk gives, its components from the file
// up to the root, each ended by a NUL: "/" and the components turned round.
// A walk that did not reach the root is marked as cut short.
std::string path_from_components(const char* components, std::size_t length, std::size_t count, bool whole);

} // namespace fanout_trace
