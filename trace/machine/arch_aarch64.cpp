// SPDX-License-Identifier: MIT
// The machine for arm64 (AArch64): its registers, its audit arch, and the
// 32-bit Arm interface (AArch32, EABI) through which the kernel runs 32-bit
// Arm programs, where it and the processor offer one.
//
// arm64's own calls are those that every machine has, alone: no fork or
// vfork (its C library makes every process with clone, or clone3), no open,
// creat, poll or select. The 32-bit interface has all of these. Unlike
// i386 on x86-64, it is not open to a 64-bit program: only a 32-bit
// program, which the tracer may be given to run, makes its calls.
//
// arm64 has no PTRACE_PEEKUSER: the registers are read and written as a
// whole set (PTRACE_GETREGSET), and the call number is a set of its own.
// The kernel gives a 32-bit task's registers in the 32-bit layout. For an
// unwinder, a call's return address is in x30, and the program counter has
// no DWARF number.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include <elf.h>
#include <linux/audit.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>

#include "arch.hpp"

namespace fanout_trace::arch {

namespace {

// The calls that arm64 itself lacks, which the 32-bit interface has, by
// numbers that the tracer gives them: far beyond the kernel's own numbers,
// and never taken for a call that an arm64 program made with one (see
// OlderCalls::stand_ins).
enum StandIn : int {
    fork_call = 100'000,
    vfork_call,
    open_call,
    creat_call,
    poll_call,
    select_call,
};

// The 32-bit interface's numbers (EABI), as the kernel's arch/arm table has
// them: the tracer is built for arm64 alone, with no 32-bit headers.
struct Arm32 {
    static constexpr int fork = 2;
    static constexpr int read = 3;
    static constexpr int write = 4;
    static constexpr int open = 5;
    static constexpr int creat = 8;
    static constexpr int wait4 = 114;
    static constexpr int clone = 120;
    static constexpr int newselect = 142;
    static constexpr int readv = 145;
    static constexpr int writev = 146;
    static constexpr int poll = 168;
    static constexpr int pread64 = 180;
    static constexpr int pwrite64 = 181;
    static constexpr int sendfile = 187;
    static constexpr int vfork = 190;
    static constexpr int sendfile64 = 239;
    static constexpr int epoll_ctl = 251;
    static constexpr int waitid = 280;
    static constexpr int recvfrom = 292;
    static constexpr int recvmsg = 297;
    static constexpr int openat = 322;
    static constexpr int pselect6 = 335;
    static constexpr int ppoll = 336;
    static constexpr int splice = 340;
    static constexpr int tee = 342;
    static constexpr int preadv = 361;
    static constexpr int pwritev = 362;
    static constexpr int recvmmsg = 365;
    static constexpr int copy_file_range = 391;
    static constexpr int preadv2 = 392;
    static constexpr int pwritev2 = 393;
    static constexpr int pselect6_time64 = 413;
    static constexpr int ppoll_time64 = 414;
    static constexpr int recvmmsg_time64 = 417;
    static constexpr int clone3 = 435;
    static constexpr int openat2 = 437;
    static constexpr int kill = 37;
    static constexpr int prctl = 172;
    static constexpr int rt_sigqueueinfo = 178;
    static constexpr int tkill = 238;
    static constexpr int io_setup = 243;
    static constexpr int tgkill = 268;
    static constexpr int sendto = 290;
    static constexpr int sendmsg = 296;
    static constexpr int vmsplice = 343;
    static constexpr int rt_tgsigqueueinfo = 363;
    static constexpr int sendmmsg = 374;
    static constexpr int seccomp = 383;
    static constexpr int pidfd_send_signal = 424;
    static constexpr int io_uring_setup = 425;
};

// Either layout of the general registers, as NT_PRSTATUS gives them: x0 to
// x30, sp, pc and pstate for an arm64 task; r0 to r15, cpsr and the first
// argument as the call was entered, 32 bits each, for a 32-bit one.
union Registers {
    user_regs_struct wide;
    std::uint32_t narrow[18];
};

// Register `index` (x or r) of a stopped task, changed in place in either
// layout; the kernel says which by the size of what it gave.
void set_register(pid_t tid, int index, std::uint64_t value)
{
    Registers registers{};
    iovec set{&registers, sizeof registers};
    if (::ptrace(PTRACE_GETREGSET, tid, NT_PRSTATUS, &set) != 0) {
        return;
    }
    if (set.iov_len == sizeof registers.wide) {
        registers.wide.regs[index] = value;
    } else if (set.iov_len == sizeof registers.narrow) {
        registers.narrow[index] = static_cast<std::uint32_t>(value);
    } else {
        return;
    }
    ::ptrace(PTRACE_SETREGSET, tid, NT_PRSTATUS, &set);
}

} // namespace

void skip_call(pid_t tid)
{
    // The call's number is kept apart from the register that the program
    // set it in (x8, or r7): -1 is no call, and the kernel goes straight to
    // the call's return with the result register as it is, which
    // set_result then makes the result. The same set for a 32-bit task.
    int none = -1;
    iovec set{&none, sizeof none};
    ::ptrace(PTRACE_SETREGSET, tid, NT_ARM_SYSTEM_CALL, &set);
}

void set_result(pid_t tid, std::int64_t result)
{
    set_register(tid, 0, static_cast<std::uint64_t>(result));
}

void set_argument(pid_t tid, std::uint32_t /*audit_arch*/, int index, std::uint64_t value)
{
    // x0 to x5 (r0 to r5), in order, for either interface. The kernel runs
    // the call with the first as it is now, and keeps the first as the call
    // was entered apart, for a restart and for what ptrace and seccomp
    // report of the call.
    if (index < 0 || index >= 6) {
        return;
    }
    set_register(tid, index, value);
}

std::optional<std::uint64_t> call_to_restart(pid_t tid)
{
    Registers registers{};
    iovec set{&registers, sizeof registers};
    if (::ptrace(PTRACE_GETREGSET, tid, NT_PRSTATUS, &set) != 0) {
        return std::nullopt;
    }
    // arm64's kernel readies a call's restart before the signal's stop: the
    // first argument is as it was entered, and the program counter is back
    // on the svc, which makes the call again, by the number in x8 (r7 for
    // a 32-bit task, in Arm or in Thumb code) as the task goes on. A
    // restart_syscall, which the kernel puts there for a call that goes on
    // with its own time left, is made likewise.
    const auto word_at = [tid](std::uint64_t address) -> std::optional<std::uint32_t> {
        errno = 0;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the address as a pointer
        const long word = ::ptrace(PTRACE_PEEKDATA, tid, reinterpret_cast<void*>(address), nullptr);
        if (errno != 0) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(word));
    };
    constexpr std::uint32_t svc = 0xd4000001U;     // svc #0
    constexpr std::uint32_t arm_svc = 0xef000000U; // svc #0, Arm
    constexpr std::uint32_t thumb_svc = 0xdf00U;   // svc #0, Thumb
    constexpr std::uint32_t thumb_bit = 0x20U;     // of cpsr
    constexpr std::size_t r7 = 7;
    constexpr std::size_t r15 = 15;
    constexpr std::size_t cpsr = 16;
    if (set.iov_len == sizeof registers.wide) {
        const auto at = word_at(registers.wide.pc);
        if (!at || *at != svc) {
            return std::nullopt;
        }
        return registers.wide.regs[8];
    }
    if (set.iov_len != sizeof registers.narrow) {
        return std::nullopt;
    }
    const auto at = word_at(registers.narrow[r15]);
    const bool thumb = (registers.narrow[cpsr] & thumb_bit) != 0;
    if (!at || (thumb ? (*at & 0xffffU) != thumb_svc : *at != arm_svc)) {
        return std::nullopt;
    }
    return registers.narrow[r7];
}

std::uint32_t audit_arch()
{
    return AUDIT_ARCH_AARCH64;
}

std::uint32_t foreign_call_bits()
{
    return 0;
}

const OlderCalls& older_calls()
{
    static const OlderCalls calls{
        {fork_call, vfork_call},
        {open_call, creat_call},
        {poll_call},
        {select_call},
        {{fork_call, "fork"},
         {vfork_call, "vfork"},
         {open_call, "open"},
         {creat_call, "creat"},
         {poll_call, "poll"},
         {select_call, "select"}},
        true,
    };
    return calls;
}

const std::vector<CompatAbi>& compat_abis()
{
    // As for i386 on x86-64: where the 32-bit interface has a call that
    // arm64 lacks, it stands for the arm64 call whose watched arguments are
    // in the same places, and the _time64 calls differ only in the width of
    // a time that is not looked at. The calls that arm64 has none of at
    // all (fork, vfork, open, creat, poll, select) have the tracer's own
    // numbers. pread64 and pwrite64 put their 64-bit offset after a pad,
    // which is not looked at either. The socket calls are the calls
    // themselves: 32-bit Arm has no socketcall.
    static const std::vector<CompatAbi> abis{
        {AUDIT_ARCH_ARM,
         true,
         {
             {Arm32::fork, fork_call, "fork"},
             {Arm32::vfork, vfork_call, "vfork"},
             {Arm32::clone, SYS_clone, "clone"},
             {Arm32::clone3, SYS_clone3, "clone3"},
             {Arm32::write, SYS_write, "write"},
             {Arm32::writev, SYS_writev, "writev"},
             {Arm32::pwrite64, SYS_pwrite64, "pwrite64"},
             {Arm32::pwritev, SYS_pwritev, "pwritev"},
             {Arm32::pwritev2, SYS_pwritev2, "pwritev2"},
             {Arm32::read, SYS_read, "read"},
             {Arm32::readv, SYS_readv, "readv"},
             {Arm32::pread64, SYS_pread64, "pread64"},
             {Arm32::preadv, SYS_preadv, "preadv"},
             {Arm32::preadv2, SYS_preadv2, "preadv2"},
             {Arm32::recvfrom, SYS_recvfrom, "recvfrom"},
             {Arm32::recvmsg, SYS_recvmsg, "recvmsg"},
             {Arm32::recvmmsg, SYS_recvmmsg, "recvmmsg"},
             {Arm32::recvmmsg_time64, SYS_recvmmsg, "recvmmsg_time64"},
             {Arm32::splice, SYS_splice, "splice"},
             {Arm32::tee, SYS_tee, "tee"},
             {Arm32::sendfile, SYS_sendfile, "sendfile"},
             {Arm32::sendfile64, SYS_sendfile, "sendfile64"},
             {Arm32::copy_file_range, SYS_copy_file_range, "copy_file_range"},
             {Arm32::poll, poll_call, "poll"},
             {Arm32::ppoll, SYS_ppoll, "ppoll"},
             {Arm32::ppoll_time64, SYS_ppoll, "ppoll_time64"},
             {Arm32::newselect, select_call, "_newselect"},
             {Arm32::pselect6, SYS_pselect6, "pselect6"},
             {Arm32::pselect6_time64, SYS_pselect6, "pselect6_time64"},
             {Arm32::epoll_ctl, SYS_epoll_ctl, "epoll_ctl"},
             {Arm32::open, open_call, "open"},
             {Arm32::creat, creat_call, "creat"},
             {Arm32::openat, SYS_openat, "openat"},
             {Arm32::openat2, SYS_openat2, "openat2"},
             {Arm32::wait4, SYS_wait4, "wait4"},
             {Arm32::waitid, SYS_waitid, "waitid"},
             {Arm32::vmsplice, SYS_vmsplice, "vmsplice"},
             {Arm32::sendto, SYS_sendto, "sendto"},
             {Arm32::sendmsg, SYS_sendmsg, "sendmsg"},
             {Arm32::sendmmsg, SYS_sendmmsg, "sendmmsg"},
             {Arm32::kill, SYS_kill, "kill"},
             {Arm32::tkill, SYS_tkill, "tkill"},
             {Arm32::tgkill, SYS_tgkill, "tgkill"},
             {Arm32::rt_sigqueueinfo, SYS_rt_sigqueueinfo, "rt_sigqueueinfo"},
             {Arm32::rt_tgsigqueueinfo, SYS_rt_tgsigqueueinfo, "rt_tgsigqueueinfo"},
             {Arm32::pidfd_send_signal, SYS_pidfd_send_signal, "pidfd_send_signal"},
             {Arm32::seccomp, SYS_seccomp, "seccomp"},
             {Arm32::prctl, SYS_prctl, "prctl"},
             {Arm32::io_uring_setup, SYS_io_uring_setup, "io_uring_setup"},
             {Arm32::io_setup, SYS_io_setup, "io_setup"},
         }},
    };
    return abis;
}

std::optional<FrameRegisters> frame_registers(pid_t tid)
{
    Registers registers{};
    iovec set{&registers, sizeof registers};
    // A 32-bit task's registers come in the 32-bit layout: its frames are
    // not unwound here.
    if (::ptrace(PTRACE_GETREGSET, tid, NT_PRSTATUS, &set) != 0 || set.iov_len != sizeof registers.wide) {
        return std::nullopt;
    }
    // DWARF's numbers for arm64: x0 to x30, then 31 for sp. The program
    // counter has none, and is given apart.
    FrameRegisters frame{0, {}, registers.wide.pc, true};
    frame.values.assign(std::begin(registers.wide.regs), std::end(registers.wide.regs));
    frame.values.push_back(registers.wide.sp);
    return frame;
}

namespace {

constexpr std::size_t dwarf_x30 = 30; // the link register, which a call sets to its return address

std::optional<std::uint32_t> instruction_at(pid_t tid, std::uint64_t address)
{
    errno = 0;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the address as a pointer
    const long word = ::ptrace(PTRACE_PEEKDATA, tid, reinterpret_cast<void*>(address), nullptr);
    if (errno != 0) {
        return std::nullopt;
    }
    // Little-endian: the instruction at the address is the word's low half.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(word));
}

} // namespace

std::optional<FrameRegisters> returned_from_leaf(pid_t /*tid*/, const FrameRegisters& at_call)
{
    if (at_call.values.size() <= dwarf_x30) {
        return std::nullopt;
    }
    // A leaf keeps its return address in x30, where the call put it, and
    // leaves sp as its caller had it.
    FrameRegisters caller = at_call;
    caller.pc = at_call.values[dwarf_x30];
    return caller;
}

bool follows_a_call(pid_t tid, std::uint64_t address)
{
    constexpr std::uint64_t width = 4; // every instruction
    if (address < width || address % width != 0) {
        return false;
    }
    const auto instruction = instruction_at(tid, address - width);
    if (!instruction) {
        return false;
    }
    // BL with its 26-bit offset; BLR; and the calls that authenticate the
    // address first, BLRAA, BLRAB and their forms with a zero modifier.
    struct Call {
        std::uint32_t mask;
        std::uint32_t bits;
    };
    constexpr Call calls[] = {
        {0xfc000000U, 0x94000000U}, // bl
        {0xfffffc1fU, 0xd63f0000U}, // blr
        {0xfffffc1fU, 0xd63f081fU}, // blraaz
        {0xfffffc1fU, 0xd63f0c1fU}, // blrabz
        {0xfffffc00U, 0xd73f0800U}, // blraa
        {0xfffffc00U, 0xd73f0c00U}, // blrab
    };
    return std::any_of(std::begin(calls), std::end(calls),
                       [&instruction](const Call& call) { return (*instruction & call.mask) == call.bits; });
}

namespace {

// The signed value of the `bits` low bits of `field`.
std::int64_t sign_extended(std::uint64_t field, unsigned bits)
{
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    return static_cast<std::int64_t>((field ^ sign) - sign);
}

} // namespace

std::optional<std::uint64_t> direct_call_target(pid_t tid, std::uint64_t return_address)
{
    constexpr std::uint64_t width = 4;
    if (return_address < width || return_address % width != 0) {
        return std::nullopt;
    }
    const std::uint64_t at = return_address - width;
    const auto instruction = instruction_at(tid, at);
    // bl: its offset in instructions in the low 26 bits.
    if (!instruction || (*instruction & 0xfc000000U) != 0x94000000U) {
        return std::nullopt;
    }
    return at + static_cast<std::uint64_t>(sign_extended(*instruction & 0x03ffffffU, 26) * 4);
}

std::optional<std::uint64_t> stub_slot(pid_t tid, std::uint64_t address)
{
    // A stub: "adrp x16, PAGE; ldr x17, [x16, #OFFSET]; add x16, x16,
    // #OFFSET; br x17", after a "bti c" where the program is built for
    // branch target identification.
    auto first = instruction_at(tid, address);
    if (first && *first == 0xd503245fU) {
        address += 4;
        first = instruction_at(tid, address);
    }
    const auto second = instruction_at(tid, address + 4);
    if (!first || !second || (*first & 0x9f00001fU) != 0x90000010U || (*second & 0xffc003ffU) != 0xf9400211U) {
        return std::nullopt;
    }
    // adrp's page: its 21-bit immediate, low two bits at 29, the rest at 5.
    const std::uint64_t immediate = ((*first >> 29) & 0x3U) | (((*first >> 5) & 0x7ffffU) << 2);
    const std::uint64_t page =
        (address & ~std::uint64_t{0xfff}) + static_cast<std::uint64_t>(sign_extended(immediate, 21) * 4096);
    // ldr's offset, in eight-byte words, at bit 10.
    const std::uint64_t offset = ((*second >> 10) & 0xfffU) * std::uint64_t{8};
    return page + offset;
}

} // namespace fanout_trace::arch
