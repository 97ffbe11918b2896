// SPDX-License-Identifier: MIT
// The machine for x86-64: its registers, its audit arch and its older calls.
#include <cstddef>

#include <linux/audit.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>

#include "arch.hpp"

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
    set_register(tid, offsetof(user_regs_struct, orig_rax), -1);
}

void set_result(pid_t tid, std::int64_t result)
{
    set_register(tid, offsetof(user_regs_struct, rax), result);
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

} // namespace fanout_trace::arch
