// SPDX-License-Identifier: MIT
#include "pid_namespace.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <system_error>

#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fanout_test {

namespace {

// Text of at most N bytes, in place, so that it can live in shared memory.
template <std::size_t N>
struct Text {
    std::size_t size = 0;
    std::array<char, N> bytes{};
    bool cut = false;
};

template <std::size_t N>
void put(Text<N>& into, const std::string& text)
{
    into.size = std::min(text.size(), N);
    into.cut = into.size < text.size();
    std::copy_n(text.begin(), into.size, into.bytes.begin());
}

template <std::size_t N>
std::string text_of(const Text<N>& text)
{
    return std::string{text.bytes.data(), text.size};
}

// What the init hands back, in memory that it shares with the test.
struct Shared {
    Text<256> skipped;
    Text<512> problem;
    pid_t pid_max = 0;
    pid_t parent = -1;
    pid_t first = -1;
    int parent_status = -1;
    int first_status = -1; // the waiting parent reaps the first process
    std::size_t exit_count = 0;
    std::array<ProcessExit, 64> exits{};
    Text<16384> out;
    Text<4096> err;
};

class SharedMemory {
public:
    SharedMemory() : memory_(::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))
    {
        if (memory_ == MAP_FAILED) {
            throw std::system_error(errno, std::generic_category(), "mmap");
        }
        shared_ = new (memory_) Shared{};
    }
    ~SharedMemory() { ::munmap(memory_, sizeof(Shared)); }
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    Shared& get() const { return *shared_; }

private:
    void* memory_;
    Shared* shared_ = nullptr;
};

// Whether the running kernel's version is at least major.minor.
bool kernel_at_least(int major, int minor)
{
    utsname names{};
    if (::uname(&names) != 0) {
        return false;
    }
    char* after = nullptr;
    const long running_major = std::strtol(names.release, &after, 10);
    if (after == names.release || *after != '.') {
        return false;
    }
    const long running_minor = std::strtol(after + 1, nullptr, 10);
    return running_major > major || (running_major == major && running_minor >= minor);
}

std::string error_text(const char* what)
{
    return std::string{what} + ": " + std::strerror(errno);
}

// In the waiting parent: starts the program as an ordinary parent does, not
// as an adopter of orphans, tells the init the first process's id, and waits
// for that process alone.
[[noreturn]] void be_waiting_parent(Shared& shared, const std::string& path, const NamespaceSetup& setup,
                                    const RunStreams& streams, int report_fd)
{
    try {
        LaunchOptions options;
        options.args = setup.args;
        options.adopt_orphans = false;
        const pid_t first = launch(path, streams.for_program(), options);
        if (::write(report_fd, &first, sizeof first) != static_cast<ssize_t>(sizeof first)) {
            ::_exit(1);
        }
        while (::waitpid(first, &shared.first_status, 0) < 0) {
            if (errno != EINTR) {
                ::_exit(1);
            }
        }
        ::_exit(0);
    } catch (const std::exception&) {
        ::_exit(1);
    }
}

// Starts the first process: as the init's own child, or as the child of a
// waiting parent. Returns false, with the problem noted, if it could not.
bool start_first(Shared& shared, const std::string& path, FirstParent parent, const NamespaceSetup& setup,
                 const RunStreams& streams)
{
    if (parent == FirstParent::init) {
        // Process 1 adopts every orphan of its namespace whatever the flag.
        LaunchOptions options;
        options.args = setup.args;
        options.adopt_orphans = false;
        shared.parent = ::getpid();
        shared.first = launch(path, streams.for_program(), options);
        return true;
    }
    Pipe report = make_pipe();
    // Not straight into the shared memory, which the child shares too.
    const pid_t waiting = ::fork();
    if (waiting < 0) {
        put(shared.problem, error_text("fork"));
        return false;
    }
    if (waiting == 0) {
        be_waiting_parent(shared, path, setup, streams, report.write.get());
    }
    shared.parent = waiting;
    report.write.reset();
    if (::read(report.read.get(), &shared.first, sizeof shared.first) != static_cast<ssize_t>(sizeof(pid_t))) {
        put(shared.problem, "the waiting parent could not start the program");
        return false;
    }
    return true;
}

void record_exit(Shared& shared, pid_t pid, int status)
{
    if (shared.exit_count < shared.exits.size()) {
        shared.exits.at(shared.exit_count++) = ProcessExit{pid, status};
    } else {
        put(shared.problem, "more processes than the init can tell of");
    }
}

// Reaps until the init has no child left: every process of the namespace is
// its child or an orphan that it has adopted. The waiting parent has reaped
// the first process itself.
void reap_namespace(Shared& shared, FirstParent parent, const Deadline& deadline)
{
    const ChildSignals signals;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0 && parent == FirstParent::waiting_parent && pid == shared.parent) {
            shared.parent_status = status;
            record_exit(shared, shared.first, shared.first_status);
        } else if (pid > 0) {
            record_exit(shared, pid, status);
        } else if (pid == 0) {
            if (!signals.wait(deadline)) {
                put(shared.problem, "processes of the namespace still there when the bound ran out");
                return;
            }
        } else if (errno == ECHILD) {
            return;
        } else if (errno != EINTR) {
            put(shared.problem, error_text("waitpid"));
            return;
        }
    }
}

// In process 1 of the new namespace. Its bound is the run's: when it ends,
// the kernel kills whatever is left in the namespace.
void be_init(Shared& shared, const std::string& path, FirstParent parent, const NamespaceSetup& setup)
{
    const auto deadline = Deadline::in(run_bound);
    // A /proc of the namespace's own, as a system has: what the processes
    // read there (a sanitizer's runtime reads its own /proc/PID) names them
    // by the ids they know.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        put(shared.problem, error_text("mount of the namespace's /proc"));
        return;
    }
    if (setup.pid_max > 0) {
        // Since Linux 6.14 each pid namespace has a limit of its own.
        if (!kernel_at_least(6, 14)) {
            put(shared.skipped, "this kernel has one pid_max for the whole system, not one for each pid namespace");
            return;
        }
        std::ofstream{"/proc/sys/kernel/pid_max"} << setup.pid_max << std::flush;
    }
    std::ifstream{"/proc/sys/kernel/pid_max"} >> shared.pid_max;
    if (setup.pid_max > 0 && shared.pid_max != setup.pid_max) {
        put(shared.skipped, "the namespace's pid_max stays " + std::to_string(shared.pid_max) + " where " +
                                std::to_string(setup.pid_max) + " was written");
        return;
    }
    if (setup.below_limit > 0) {
        const pid_t last = shared.pid_max - setup.below_limit;
        if (last < 1'000'000) {
            put(shared.skipped,
                "the namespace's pid_max is " + std::to_string(shared.pid_max) + ": its ids cannot have seven digits");
            return;
        }
        std::ofstream{"/proc/sys/kernel/ns_last_pid"} << last << std::flush;
    }
    RunStreams streams{Stdout::pipe};
    if (!start_first(shared, path, parent, setup, streams)) {
        return;
    }
    streams.close_program_ends();
    if (!streams.drain(deadline)) {
        put(shared.problem, "standard output or standard error still open when the bound ran out");
        return;
    }
    reap_namespace(shared, parent, deadline);
    put(shared.out, streams.out());
    put(shared.err, streams.err());
}

// In the process between the test and the namespace: pid namespaces are
// made for the children of the process that asks, so the test itself keeps
// its own for whatever it forks later. A mount namespace comes with it, whose
// mounts, made private, stay there: the init's /proc is seen by no one else.
[[noreturn]] void make_namespace(Shared& shared, const std::string& path, FirstParent parent,
                                 const NamespaceSetup& setup)
{
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
        put(shared.skipped,
            "this system refuses unshare(CLONE_NEWPID | CLONE_NEWNS): " + std::string{std::strerror(errno)});
        ::_exit(0);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        put(shared.problem, error_text("making the namespace's mounts private"));
        ::_exit(0);
    }
    const pid_t init = ::fork();
    if (init < 0) {
        put(shared.problem, error_text("fork of the namespace's init"));
        ::_exit(0);
    }
    if (init == 0) {
        try {
            be_init(shared, path, parent, setup);
        } catch (const std::exception& e) {
            put(shared.problem, std::string{"in the namespace's init: "} + e.what());
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

} // namespace

std::string_view to_string(FirstParent parent)
{
    switch (parent) {
    case FirstParent::init:
        return "init";
    case FirstParent::waiting_parent:
        return "waiting_parent";
    }
    return "unknown";
}

NamespaceRun run_in_pid_namespace(const std::string& path, FirstParent parent, const NamespaceSetup& setup)
{
    const SharedMemory memory;
    Shared& shared = memory.get();
    // Should the process between die first, the init comes here to be reaped.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "prctl(PR_SET_CHILD_SUBREAPER)");
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (middle == 0) {
        ::setpgid(0, 0);
        make_namespace(shared, path, parent, setup);
    }
    // The init is in this group too: killing the group kills it, and with
    // it every process of its namespace.
    ::setpgid(middle, middle);
    GroupGuard guard{middle};

    NamespaceRun result;
    std::vector<ProcessExit> ignored;
    // The init gives up at its own bound; this one is only for an init that
    // could not.
    if (!reap_group(middle, Deadline::in(run_bound + std::chrono::seconds(10)), ignored)) {
        result.run.problem = "the namespace's init did not end";
        return result;
    }
    guard.release();

    result.skipped = text_of(shared.skipped);
    result.pid_max = shared.pid_max;
    result.parent_status = shared.parent_status;
    auto& run = result.run;
    run.launcher = shared.parent;
    run.adopter = 1;
    run.first = shared.first;
    run.problem = text_of(shared.problem);
    if (shared.out.cut || shared.err.cut) {
        run.problem += " more output than the init can hand back";
    }
    run.out = text_of(shared.out);
    run.err = text_of(shared.err);
    run.exits.assign(shared.exits.begin(), shared.exits.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                      shared.exit_count, shared.exits.size())));
    return result;
}

} // namespace fanout_test
