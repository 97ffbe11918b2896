// SPDX-License-Identifier: MIT
// What a wait call reaped, read from its result and the tracee's memory.
#include "wait_result.hpp"

#include <cstring>
#include <string>

#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace fanout_trace {

namespace {

std::optional<std::int32_t> read_i32(pid_t tid, std::uint64_t address)
{
    const std::string bytes = read_memory(tid, address, sizeof(std::int32_t));
    if (bytes.size() < sizeof(std::int32_t)) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

std::optional<WaitResult> from_wait4(pid_t tid, const std::uint64_t* args, std::int64_t result)
{
    if (result <= 0) {
        return std::nullopt; // an error, or nothing yet under WNOHANG
    }
    WaitResult reaped{static_cast<pid_t>(result), std::nullopt};
    if (args[1] != 0) {
        reaped.status = read_i32(tid, args[1]);
        if (reaped.status && (WIFSTOPPED(*reaped.status) || WIFCONTINUED(*reaped.status))) {
            return std::nullopt; // WUNTRACED or WCONTINUED: the child lives on
        }
    }
    return reaped;
}

// siginfo_t as waitid fills it: si_signo, si_errno and si_code, then (after
// padding to the union's alignment where pointers are 64 bits wide) si_pid,
// si_uid and si_status.
std::optional<WaitResult> from_waitid(pid_t tid, bool narrow, const std::uint64_t* args, std::int64_t result)
{
    if (result != 0 || args[2] == 0 || (args[3] & WNOWAIT) != 0) {
        return std::nullopt;
    }
    const std::uint64_t fields = args[2] + (narrow ? 12 : 16);
    const auto code = read_i32(tid, args[2] + 8);
    const auto pid = read_i32(tid, fields);
    const auto status = read_i32(tid, fields + 8);
    if (!code || !pid || !status || *pid <= 0) {
        return std::nullopt; // unreadable, or nothing yet under WNOHANG
    }
    WaitResult reaped{*pid, std::nullopt};
    switch (*code) {
    case CLD_EXITED:
        reaped.status = (*status & 0xff) << 8;
        break;
    case CLD_KILLED:
        reaped.status = *status & 0x7f;
        break;
    case CLD_DUMPED:
        reaped.status = (*status & 0x7f) | 0x80;
        break;
    default:
        return std::nullopt; // a stop, a trap or a continue
    }
    return reaped;
}

} // namespace

std::optional<WaitResult> reaped_by_wait(pid_t tid, const CallNumber& call, const std::uint64_t* args,
                                         std::int64_t result)
{
    if (call.native == SYS_wait4) {
        return from_wait4(tid, args, result);
    }
    if (call.native == SYS_waitid) {
        return from_waitid(tid, call.narrow, args, result);
    }
    return std::nullopt;
}

} // namespace fanout_trace
