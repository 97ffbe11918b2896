// SPDX-License-Identifier: MIT
// The seccomp filter that stops a traced program at the watched calls alone.
#include "stop_filter.hpp"

#include <algorithm>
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

// The part of the filter for the calls of one ABI, entered once its audit
// arch has matched: it stops at `calls` and lets every other call through.
// Calls with a bit of `foreign` set belong to yet another ABI and go through
// unwatched.
std::vector<sock_filter> block(const std::vector<int>& calls, std::uint32_t foreign)
{
    std::vector<sock_filter> code;
    code.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (foreign != 0) {
        code.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, foreign, 0, 1));
        code.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    // One test a call, each jumping to the stop at the end when it matches.
    // A jump reaches 255 instructions at most: far more than there are calls.
    const auto count = calls.size();
    for (std::size_t i = 0; i < count; ++i) {
        const auto to_stop = static_cast<std::uint8_t>(count - i);
        code.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(calls[i]), to_stop, 0));
    }
    code.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
    return code;
}

// Follows the test of an audit arch with the block for its calls, which
// the test skips where the arch is another.
void add_abi(std::vector<sock_filter>& program, std::uint32_t audit_arch, const std::vector<sock_filter>& calls)
{
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 0, static_cast<std::uint8_t>(calls.size())));
    program.insert(program.end(), calls.begin(), calls.end());
}

} // namespace

StopFilter::StopFilter(const std::vector<int>& calls)
{
    // Each ABI's calls have numbers of their own: a call is looked for among
    // the numbers of the ABI it came through. x32 calls (a bit of the
    // number, on the machine's own audit arch) go through unwatched.
    add_abi(program_, arch::audit_arch(), block(calls, arch::foreign_call_bits()));
    for (const auto& abi : arch::compat_abis()) {
        std::vector<int> theirs;
        for (const auto& call : abi.calls) {
            if (std::find(calls.begin(), calls.end(), call.native) != calls.end()) {
                theirs.push_back(call.nr);
            }
        }
        add_abi(program_, abi.audit_arch, block(theirs, 0));
    }
    // An ABI the tracer does not know.
    program_.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

bool StopFilter::install() const
{
    const sock_fprog fprog{static_cast<unsigned short>(program_.size()), const_cast<sock_filter*>(program_.data())};
    // A process with CAP_SYS_ADMIN in its user namespace may install a
    // filter as it is, and then a set-user-ID program it runs switches its
    // ids as it would untraced; the kernel allows that only to a tracer as
    // privileged. Any other needs no_new_privs first, under which it stays
    // as it is: a traced program gains no privileges by exec anyway.
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0) {
        return true;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

} // namespace fanout_trace
