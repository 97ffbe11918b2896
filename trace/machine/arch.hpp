// SPDX-License-Identifier: MIT
// The only part of the tracer that knows the machine: where a stopped
// task's call number, arguments and result are kept, which audit arch its
// calls carry, the calls that this machine's ABI has beside those of every
// machine, the other ABIs its programs can call the kernel through, and
// where an unwinder finds a stopped thread's registers. Each machine has one
// file that defines these (arch_x86_64.cpp, arch_aarch64.cpp, …).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace fanout_trace::arch {

// At a call's entry: makes the kernel skip the call, as if its number were
// one that does not exist. Its result is then set on the way out.
void skip_call(pid_t tid);

// At a call's return: the result that the program sees.
void set_result(pid_t tid, std::int64_t result);

// At a call's entry: changes argument `index` (from 0) of the call that a
// task of audit arch `audit_arch` is about to make.
void set_argument(pid_t tid, std::uint32_t audit_arch, int index, std::uint64_t value);

// At a stop that took the task out of a call it slept in (an interrupt's):
// the call's number, as it came through its ABI, where the kernel makes the
// call again as the task goes on; none where it was in no call, or the
// call returns.
std::optional<std::uint64_t> call_to_restart(pid_t tid);

// The audit arch of this machine's own calls, as a seccomp filter sees it.
std::uint32_t audit_arch();

// Bits of a call number that mark a call of another ABI of the same audit
// arch (x32 on x86-64); 0 where there is none.
std::uint32_t foreign_call_bits();

// The calls of this ABI that not every machine has, by what they do.
struct OlderCalls {
    std::vector<int> fork;         // fork and vfork, which newer machines make with clone
    std::vector<int> open_by_path; // open and creat: the path is the first argument
    std::vector<int> poll;         // poll, laid out as ppoll is
    std::vector<int> select;       // select, laid out as pselect6 is
    std::vector<std::pair<int, const char*>> names;
    // This ABI lacks these calls, and another ABI of the machine has them
    // (the 32-bit one on arm64): the numbers are the tracer's own, which
    // the other ABI's calls stand for, and a call of this ABI made with one
    // of them is none of these calls.
    bool stand_ins = false;
};
const OlderCalls& older_calls();

// A call of another ABI: its number there, the number of the call of the
// same meaning and argument order on this machine's own ABI, and its name.
struct CompatCall {
    int nr;
    int native;
    const char* name;
};

// Another ABI that this machine's programs can call the kernel through (the
// i386 one, by int $0x80, on x86-64; the 32-bit Arm one, which 32-bit Arm
// programs call, on arm64), whose calls have numbers of their own. A
// filter tells its calls by their audit arch.
struct CompatAbi {
    std::uint32_t audit_arch;
    bool narrow;                   // its arguments, results and pointers are 32 bits wide
    std::vector<CompatCall> calls; // the calls that the tracer may watch
};
const std::vector<CompatAbi>& compat_abis();

// A stopped thread's registers as DWARF numbers them on this machine, for an
// unwinder: `values` holds registers `first`, `first + 1`, …; `pc` is the
// program counter, which on some machines (arm64) has no DWARF number of its
// own and is given apart (`pc_apart`).
struct FrameRegisters {
    int first = 0;
    std::vector<std::uint64_t> values;
    std::uint64_t pc = 0;
    bool pc_apart = false;
};

// The registers of the stopped thread `tid`, where ptrace gives them and
// the thread runs this machine's own ABI (a 64-bit program); else nothing.
std::optional<FrameRegisters> frame_registers(pid_t tid);

// The registers of `at_call`'s caller, as they would be once the function
// that the thread is stopped in returned, where that function is a leaf
// that has not yet touched its stack: a system call's wrapper in assembly
// that has no unwinding table at its call (the C library's clone). Nothing
// where the return address cannot be read.
std::optional<FrameRegisters> returned_from_leaf(pid_t tid, const FrameRegisters& at_call);

// Whether the instruction before `address` in the thread's memory is a
// call: what a return address must follow.
bool follows_a_call(pid_t tid, std::uint64_t address);

// The address that the call before `return_address` branched to, where it
// is a direct call; nothing for a call through a register, whose target the
// register no longer holds, or for no call.
std::optional<std::uint64_t> direct_call_target(pid_t tid, std::uint64_t return_address);

// The slot of the global offset table that the code at `address` jumps
// through, where it is a stub of the procedure linkage table: what a call
// of a shared library's function from a program goes to.
std::optional<std::uint64_t> stub_slot(pid_t tid, std::uint64_t address);

} // namespace fanout_trace::arch
