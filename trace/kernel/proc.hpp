// SPDX-License-Identifier: MIT
// What /proc tells of a process: its executable, the fields of its status
// and stat files, the files it maps, and why the kernel refuses to let this
// process trace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace fanout_trace {

// Where a symbolic link points, or empty.
std::string read_link(const std::string& path);

// The executable that a process runs, from /proc/PID/exe, or empty.
std::string executable_of(pid_t pid);

// A field of /proc/PID/status ("self" for this process), or empty.
std::string status_field(const std::string& pid, const std::string& name);

// The seccomp filters a process has ("self" for this process).
int seccomp_filters_of(const std::string& pid);

// The state and the parent of a live process, from /proc/PID/stat.
struct ProcStat {
    char state = '?';
    pid_t parent = -1;
    // The processor time it has used, in user and kernel mode, in clock
    // ticks (sysconf(_SC_CLK_TCK) a second).
    unsigned long long cpu_ticks = 0;
    // Its controlling terminal, as a device number (st_rdev); 0 for none.
    dev_t terminal = 0;
};
std::optional<ProcStat> proc_stat(pid_t pid);

// What a task (a thread, or a process's leader) is doing right now, from
// /proc/TID/stat and /proc/TID/schedstat.
struct TaskActivity {
    char state = '?'; // 'R' runs or waits for a processor, 'S' and 'D' sleep, 't' is in a tracing stop, …
    unsigned long long cpu_ticks = 0; // its processor time, as in ProcStat
    // How many times it has been put on a processor, where the kernel
    // counts that; 0 where it does not.
    unsigned long long switches = 0;
};
std::optional<TaskActivity> task_activity(pid_t tid);

// The system call that a task sleeps in, from /proc/TID/syscall: its
// number and arguments. None where it runs, is in no call, or the file
// cannot be read (a process that is not dumpable).
struct CallAsleep {
    long number = -1;
    std::uint64_t args[6] = {};
};
std::optional<CallAsleep> call_asleep_in(pid_t tid);
// A file mapped into a process's memory, from /proc/PID/maps.
struct Mapping {
    std::uint64_t start = 0;  // its first address
    std::uint64_t offset = 0; // in the file, of that address
    std::uint64_t device = 0; // as makedev makes it of the major and minor numbers
    std::uint64_t inode = 0;
    std::string path;
};
// The mappings of files in a process's memory, in the order of their
// addresses; none where they cannot be read.
std::vector<Mapping> file_mappings(pid_t pid);

// Why ptrace failed with `error` for this process, with what would let it.
std::string ptrace_refusal(int error);

} // namespace fanout_trace
