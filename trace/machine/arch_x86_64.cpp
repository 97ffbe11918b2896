// SPDX-License-Identifier: MIT
// The machine for x86-64: its registers, its audit arch, its older calls,
// and the i386 ABI that its programs can reach by int $0x80.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

// The i386 numbers come first, as constants: the 64-bit header included
// after them gives the same macros the numbers of this machine's own ABI.
#include <asm/unistd_32.h>

namespace {

struct I386 {
    static constexpr int fork = __NR_fork;
    static constexpr int vfork = __NR_vfork;
    static constexpr int clone = __NR_clone;
    static constexpr int clone3 = __NR_clone3;
    static constexpr int write = __NR_write;
    static constexpr int writev = __NR_writev;
    static constexpr int pwrite64 = __NR_pwrite64;
    static constexpr int pwritev = __NR_pwritev;
    static constexpr int pwritev2 = __NR_pwritev2;
    static constexpr int read = __NR_read;
    static constexpr int readv = __NR_readv;
    static constexpr int pread64 = __NR_pread64;
    static constexpr int preadv = __NR_preadv;
    static constexpr int preadv2 = __NR_preadv2;
    static constexpr int recvfrom = __NR_recvfrom;
    static constexpr int recvmsg = __NR_recvmsg;
    static constexpr int recvmmsg = __NR_recvmmsg;
    static constexpr int recvmmsg_time64 = __NR_recvmmsg_time64;
    static constexpr int splice = __NR_splice;
    static constexpr int tee = __NR_tee;
    static constexpr int sendfile = __NR_sendfile;
    static constexpr int sendfile64 = __NR_sendfile64;
    static constexpr int copy_file_range = __NR_copy_file_range;
    static constexpr int poll = __NR_poll;
    static constexpr int ppoll = __NR_ppoll;
    static constexpr int ppoll_time64 = __NR_ppoll_time64;
    static constexpr int newselect = __NR__newselect;
    static constexpr int pselect6 = __NR_pselect6;
    static constexpr int pselect6_time64 = __NR_pselect6_time64;
    static constexpr int epoll_ctl = __NR_epoll_ctl;
    static constexpr int open = __NR_open;
    static constexpr int creat = __NR_creat;
    static constexpr int openat = __NR_openat;
    static constexpr int openat2 = __NR_openat2;
    static constexpr int waitpid = __NR_waitpid;
    static constexpr int wait4 = __NR_wait4;
    static constexpr int waitid = __NR_waitid;
    static constexpr int vmsplice = __NR_vmsplice;
    static constexpr int kill = __NR_kill;
    static constexpr int tkill = __NR_tkill;
    static constexpr int tgkill = __NR_tgkill;
    static constexpr int rt_sigqueueinfo = __NR_rt_sigqueueinfo;
    static constexpr int rt_tgsigqueueinfo = __NR_rt_tgsigqueueinfo;
    static constexpr int pidfd_send_signal = __NR_pidfd_send_signal;
    static constexpr int seccomp = __NR_seccomp;
    static constexpr int prctl = __NR_prctl;
    static constexpr int io_uring_setup = __NR_io_uring_setup;
    static constexpr int io_setup = __NR_io_setup;
};

} // namespace

#include <elf.h>
#include <linux/audit.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>

#include "arch.hpp"

static_assert(I386::fork != SYS_fork, "the i386 numbers must be read before the 64-bit header gives the names its own");

namespace fanout_trace::arch {

namespace {

void set_register(pid_t tid, std::size_t offset, long value)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the offset as an address
    ::ptrace(PTRACE_POKEUSER, tid, reinterpret_cast<void*>(offset), reinterpret_cast<void*>(value));
}

} // namespace

void skip_call(pid_t tid)
{
    // The same register for the calls of either ABI.
    set_register(tid, offsetof(user_regs_struct, orig_rax), -1);
}

void set_result(pid_t tid, std::int64_t result)
{
    set_register(tid, offsetof(user_regs_struct, rax), result);
}

std::optional<std::uint64_t> call_to_restart(pid_t tid)
{
    user_regs_struct registers{};
    if (::ptrace(PTRACE_GETREGS, tid, nullptr, &registers) != 0) {
        return std::nullopt;
    }
    // In a call, its number stays in orig_rax; a result from -ERESTARTSYS
    // to -ERESTART_RESTARTBLOCK says that the kernel makes it again. The
    // same registers for the calls of either ABI.
    const auto number = static_cast<std::int64_t>(registers.orig_rax);
    const auto result = static_cast<std::int64_t>(registers.rax);
    constexpr std::int64_t restartsys = 512;
    constexpr std::int64_t restart_restartblock = 516;
    if (number < 0 || result > -restartsys || result < -restart_restartblock) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(number);
}

void set_argument(pid_t tid, std::uint32_t audit_arch, int index, std::uint64_t value)
{
    // The registers that carry a call's arguments, in order, for each ABI.
    static constexpr std::size_t own[] = {
        offsetof(user_regs_struct, rdi), offsetof(user_regs_struct, rsi), offsetof(user_regs_struct, rdx),
        offsetof(user_regs_struct, r10), offsetof(user_regs_struct, r8),  offsetof(user_regs_struct, r9),
    };
    static constexpr std::size_t i386[] = {
        offsetof(user_regs_struct, rbx), offsetof(user_regs_struct, rcx), offsetof(user_regs_struct, rdx),
        offsetof(user_regs_struct, rsi), offsetof(user_regs_struct, rdi), offsetof(user_regs_struct, rbp),
    };
    if (index < 0 || index >= 6) {
        return;
    }
    const auto& registers = audit_arch == AUDIT_ARCH_I386 ? i386 : own;
    set_register(tid, registers[index], static_cast<long>(value));
}

std::uint32_t audit_arch()
{
    return AUDIT_ARCH_X86_64;
}

std::uint32_t foreign_call_bits()
{
    return 0x40000000U; // __X32_SYSCALL_BIT
}

const OlderCalls& older_calls()
{
    static const OlderCalls calls{
        {SYS_fork, SYS_vfork},
        {SYS_open, SYS_creat},
        {SYS_poll},
        {SYS_select},
        {{SYS_fork, "fork"},
         {SYS_vfork, "vfork"},
         {SYS_open, "open"},
         {SYS_creat, "creat"},
         {SYS_poll, "poll"},
         {SYS_select, "select"}},
    };
    return calls;
}

const std::vector<CompatAbi>& compat_abis()
{
    // Where i386 has a call that x86-64 lacks, it stands for the x86-64 call
    // whose watched arguments are in the same places: waitpid's options are
    // wait4's third argument, and the _time64 calls differ only in the
    // width of a time that is not looked at. The old select, which takes
    // its arguments in a block of memory, and socketcall are not watched.
    static const std::vector<CompatAbi> abis{
        {AUDIT_ARCH_I386,
         true,
         {
             {I386::fork, SYS_fork, "fork"},
             {I386::vfork, SYS_vfork, "vfork"},
             {I386::clone, SYS_clone, "clone"},
             {I386::clone3, SYS_clone3, "clone3"},
             {I386::write, SYS_write, "write"},
             {I386::writev, SYS_writev, "writev"},
             {I386::pwrite64, SYS_pwrite64, "pwrite64"},
             {I386::pwritev, SYS_pwritev, "pwritev"},
             {I386::pwritev2, SYS_pwritev2, "pwritev2"},
             {I386::read, SYS_read, "read"},
             {I386::readv, SYS_readv, "readv"},
             {I386::pread64, SYS_pread64, "pread64"},
             {I386::preadv, SYS_preadv, "preadv"},
             {I386::preadv2, SYS_preadv2, "preadv2"},
             {I386::recvfrom, SYS_recvfrom, "recvfrom"},
             {I386::recvmsg, SYS_recvmsg, "recvmsg"},
             {I386::recvmmsg, SYS_recvmmsg, "recvmmsg"},
             {I386::recvmmsg_time64, SYS_recvmmsg, "recvmmsg_time64"},
             {I386::splice, SYS_splice, "splice"},
             {I386::tee, SYS_tee, "tee"},
             {I386::sendfile, SYS_sendfile, "sendfile"},
             {I386::sendfile64, SYS_sendfile, "sendfile64"},
             {I386::copy_file_range, SYS_copy_file_range, "copy_file_range"},
             {I386::poll, SYS_poll, "poll"},
             {I386::ppoll, SYS_ppoll, "ppoll"},
             {I386::ppoll_time64, SYS_ppoll, "ppoll_time64"},
             {I386::newselect, SYS_select, "_newselect"},
             {I386::pselect6, SYS_pselect6, "pselect6"},
             {I386::pselect6_time64, SYS_pselect6, "pselect6_time64"},
             {I386::epoll_ctl, SYS_epoll_ctl, "epoll_ctl"},
             {I386::open, SYS_open, "open"},
             {I386::creat, SYS_creat, "creat"},
             {I386::openat, SYS_openat, "openat"},
             {I386::openat2, SYS_openat2, "openat2"},
             {I386::waitpid, SYS_wait4, "waitpid"},
             {I386::wait4, SYS_wait4, "wait4"},
             {I386::waitid, SYS_waitid, "waitid"},
             {I386::vmsplice, SYS_vmsplice, "vmsplice"},
             {I386::kill, SYS_kill, "kill"},
             {I386::tkill, SYS_tkill, "tkill"},
             {I386::tgkill, SYS_tgkill, "tgkill"},
             {I386::rt_sigqueueinfo, SYS_rt_sigqueueinfo, "rt_sigqueueinfo"},
             {I386::rt_tgsigqueueinfo, SYS_rt_tgsigqueueinfo, "rt_tgsigqueueinfo"},
             {I386::pidfd_send_signal, SYS_pidfd_send_signal, "pidfd_send_signal"},
             {I386::seccomp, SYS_seccomp, "seccomp"},
             {I386::prctl, SYS_prctl, "prctl"},
             {I386::io_uring_setup, SYS_io_uring_setup, "io_uring_setup"},
             {I386::io_setup, SYS_io_setup, "io_setup"},
         }},
    };
    return abis;
}

std::optional<FrameRegisters> frame_registers(pid_t tid)
{
    user_regs_struct regs{};
    iovec io{&regs, sizeof regs};
    if (::ptrace(PTRACE_GETREGSET, tid, NT_PRSTATUS, &io) != 0 || io.iov_len != sizeof regs) {
        return std::nullopt;
    }
    // A 32-bit program's code segment: its registers are i386's, numbered
    // otherwise, and its frames are not unwound here.
    constexpr unsigned long long i386_code_segment = 0x23;
    if (regs.cs == i386_code_segment) {
        return std::nullopt;
    }
    // DWARF's numbers for x86-64: rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp,
    // r8 to r15, and 16 for the return address, which is rip.
    return FrameRegisters{0,
                          {regs.rax, regs.rdx, regs.rcx, regs.rbx, regs.rsi, regs.rdi, regs.rbp, regs.rsp, regs.r8,
                           regs.r9, regs.r10, regs.r11, regs.r12, regs.r13, regs.r14, regs.r15, regs.rip},
                          regs.rip,
                          false};
}

namespace {

std::optional<std::uint64_t> word_at(pid_t tid, std::uint64_t address)
{
    errno = 0;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the address as a pointer
    const long word = ::ptrace(PTRACE_PEEKDATA, tid, reinterpret_cast<void*>(address), nullptr);
    if (errno != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(word);
}

constexpr std::size_t dwarf_rsp = 7;
constexpr std::size_t dwarf_rip = 16;

} // namespace

std::optional<FrameRegisters> returned_from_leaf(pid_t tid, const FrameRegisters& at_call)
{
    if (at_call.values.size() <= dwarf_rip) {
        return std::nullopt;
    }
    // Nothing pushed yet: the return address is on top of the stack.
    const std::uint64_t sp = at_call.values[dwarf_rsp];
    const auto return_address = word_at(tid, sp);
    if (!return_address) {
        return std::nullopt;
    }
    FrameRegisters caller = at_call;
    caller.values[dwarf_rsp] = sp + 8;
    caller.values[dwarf_rip] = *return_address;
    caller.pc = *return_address;
    return caller;
}

bool follows_a_call(pid_t tid, std::uint64_t address)
{
    if (address < 8) {
        return false;
    }
    const auto word = word_at(tid, address - 8);
    if (!word) {
        return false;
    }
    // The eight bytes before the address, the last one nearest to it.
    const auto byte = [&word](int back) { return static_cast<unsigned>((*word >> (8 * (8 - back))) & 0xffU); };
    // call rel32: e8 and four bytes; an indirect call: ff, then a ModRM
    // byte whose middle field is 2, and up to four bytes of displacement.
    if (byte(5) == 0xe8) {
        return true;
    }
    constexpr int indirect_lengths[] = {2, 3, 6, 7};
    return std::ranges::any_of(indirect_lengths,
                               [&byte](int back) { return byte(back) == 0xff && ((byte(back - 1) >> 3) & 7U) == 2; });
}

namespace {

// The four bytes from byte `at` of a little-endian word, as a signed
// distance.
std::int32_t rel32(std::uint64_t word, unsigned at)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> (8 * at)));
}

} // namespace

std::optional<std::uint64_t> direct_call_target(pid_t tid, std::uint64_t return_address)
{
    // call rel32: e8, then the target's distance from the return address.
    constexpr std::uint64_t length = 5;
    if (return_address < length) {
        return std::nullopt;
    }
    const auto word = word_at(tid, return_address - length);
    if (!word || (*word & 0xffU) != 0xe8) {
        return std::nullopt;
    }
    return return_address + static_cast<std::uint64_t>(static_cast<std::int64_t>(rel32(*word, 1)));
}

std::optional<std::uint64_t> stub_slot(pid_t tid, std::uint64_t address)
{
    // A stub: "jmp *SLOT(%rip)" (ff 25 and the slot's distance from the
    // next instruction), after an endbr64 (f3 0f 1e fa) and a bnd prefix
    // (f2) where the program is built for indirect branch tracking.
    auto word = word_at(tid, address);
    if (word && (*word & 0xffffffffU) == 0xfa1e0ff3U) {
        address += 4;
        word = word_at(tid, address);
    }
    if (word && (*word & 0xffU) == 0xf2) {
        address += 1;
        word = word_at(tid, address);
    }
    if (!word || (*word & 0xffffU) != 0x25ff) {
        return std::nullopt;
    }
    constexpr std::uint64_t length = 6;
    return address + length + static_cast<std::uint64_t>(static_cast<std::int64_t>(rel32(*word, 2)));
}

} // namespace fanout_trace::arch
