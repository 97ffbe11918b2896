// SPDX-License-Identifier: MIT
// The seccomp filter that stops a traced program at the watched calls alone.
#include "stop_filter.hpp"

#include <cstddef>
#include <cstdint>

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "arch.hpp"

namespace fanout_trace {

namespace {

sock_filter statement(std::uint16_t code, std::uint32_t k)
{
    return sock_filter{code, 0, 0, k};
}

sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false)
{
    return sock_filter{code, if_true, if_false, k};
}

} // namespace

StopFilter::StopFilter(const std::vector<int>& calls)
{
    // Calls of another ABI have other numbers: they are let through
    // unwatched rather than taken for calls they are not.
    program_.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program_.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, arch::audit_arch(), 1, 0));
    program_.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program_.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (const std::uint32_t foreign = arch::foreign_call_bits(); foreign != 0) {
        program_.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, foreign, 0, 1));
        program_.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    // One test a call, each jumping to the stop at the end when it matches.
    const auto count = calls.size();
    for (std::size_t i = 0; i < count; ++i) {
        const auto to_stop = static_cast<std::uint8_t>(count - i);
        program_.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(calls[i]), to_stop, 0));
    }
    program_.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program_.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
}

bool StopFilter::install() const
{
    // Without no_new_privs only a privileged process may install a filter.
    // A traced program gains no privileges by exec anyway.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    const sock_fprog fprog{static_cast<unsigned short>(program_.size()), const_cast<sock_filter*>(program_.data())};
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

} // namespace fanout_trace
