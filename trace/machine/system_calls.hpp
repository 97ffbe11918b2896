// SPDX-License-Identifier: MIT
// What a system call is, as far as a report of processes cares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace fanout_trace {

// The kinds of call that a report tells apart.
enum class CallKind {
    other,
    fork,      // makes a process: fork, vfork, or clone without CLONE_THREAD
    thread,    // makes a thread of the same process
    write,     // writes to a file descriptor
    stdin_use, // reads or waits on standard input
    open,      // opens a file by its path
    wait,      // waits for a child to end
    exec,      // runs another program in the process
    // clone3 whose flags cannot be read: what it makes, a thread or a
    // process, tells which it is
    unread_clone,
};

// A call as the kernel reports it, by the ABI it came through (its audit
// arch) and its number there, with the number of the same call on the
// machine's own ABI, by which the rest of the tracer knows it.
struct CallNumber {
    std::uint32_t arch = 0;
    std::uint64_t nr = 0;
    std::int64_t native = -1; // -1 for a call of another ABI that is not watched
    bool narrow = false;      // its arguments, result and pointers are 32 bits wide
};

CallNumber call_number(std::uint32_t arch, std::uint64_t nr);

// The system calls that can be of each kind, by their numbers on the
// machine's own ABI, for a filter that stops the tracee at them alone.
std::vector<int> fork_calls();
std::vector<int> write_calls();
std::vector<int> stdin_calls();
std::vector<int> open_calls();
std::vector<int> wait_calls();
std::vector<int> exec_calls();
// The calls that set up output the tracer cannot read: io_uring's rings
// and the kernel's asynchronous I/O, whose writes go through memory shared
// with the kernel, with no call of their own.
std::vector<int> unseen_output_calls();

// Classifies a call about to run in `pid`, looking into its memory where the
// arguments point there (clone3's flags, poll's descriptors).
CallKind classify(pid_t pid, const CallNumber& call, const std::uint64_t* args);

// The flags of a clone or clone3 call about to run; 0 for any other call.
std::uint64_t clone_flags(pid_t pid, const CallNumber& call, const std::uint64_t* args);

// At the entry of a clone or clone3 call: takes CLONE_UNTRACED out of its
// flags (a register, or clone3's struct in the tracee's memory), so that
// what it makes is traced as any other child.
void keep_traced(pid_t pid, const CallNumber& call, const std::uint64_t* args);

// The platform's name of a system call, for the calls above.
std::string call_name(const CallNumber& call);

// The name of a call of the machine's own ABI that a process may sleep in,
// for the words of a note ("read", "futex"); "system call N" for another.
std::string sleeping_call_name(long native);

// Whether a call of the machine's own ABI that a task sleeps in, with these
// arguments, ends by itself after a time (a sleep, a poll with a timeout),
// rather than only at what another process or the world does.
bool ends_by_itself(long native, const std::uint64_t* args);

// Where the bytes of a call that copies from one descriptor to another
// (sendfile, copy_file_range, splice, tee) come from, read at its entry,
// before the call moves the offset: the source and the offset it reads at.
struct CopySource {
    int fd = -1;
    std::int64_t offset = -1; // -1 where it is not known
};
CopySource copy_source(pid_t pid, const CallNumber& call, const std::uint64_t* args);

// The descriptor that a call of the write kind puts its bytes on.
int written_fd(const CallNumber& call, const std::uint64_t* args);

// Whether a call of the write kind takes its bytes from standard input.
bool copies_from_stdin(const CallNumber& call, const std::uint64_t* args);

// How many bytes a call of the write kind that returned `result` wrote:
// its result, except for sendmmsg, which returns the messages it sent.
std::int64_t bytes_written(pid_t pid, const CallNumber& call, const std::uint64_t* args, std::int64_t result);

// What a write call wrote, `written` bytes, handed to `take` in order, a
// piece at a time so that a large write is never held whole: read from the
// tracee's memory, or for a copy from a regular file, from that file at the
// offset the copy read at. Returns how many of the bytes written could not
// be read (a copy from a pipe or a socket, whose bytes are gone).
std::size_t read_written(pid_t pid, const CallNumber& call, const std::uint64_t* args, const CopySource& source,
                         std::int64_t written, const std::function<void(std::string_view)>& take);

// The path that an open call names.
std::string opened_path(pid_t pid, const CallNumber& call, const std::uint64_t* args);

// The program that an exec call names: its path as given, or the file
// descriptor that execveat runs with AT_EMPTY_PATH.
std::string exec_path(pid_t pid, const CallNumber& call, const std::uint64_t* args);

// Up to `size` bytes of the tracee's memory at `address`; fewer where it
// cannot be read. `pid` is a tracee in a stop.
std::string read_memory(pid_t pid, std::uint64_t address, std::size_t size);

// The bytes that the tracee `pid`, in a stop at the start of a plain write
// call on `fd`, is about to write (at most `size` of them), as the kernel
// shows the call it is in; none where it is at another call.
std::optional<std::string> pending_write(pid_t pid, int fd, std::size_t size);

// Whether the tracee `pid`, in a stop, is at its exit call.
bool at_exit(pid_t pid);

// The kernel's internal results for a call that a signal interrupted and
// that it restarts by itself; the program never sees them.
bool will_restart(std::int64_t result);

} // namespace fanout_trace
