// SPDX-License-Identifier: MIT
// The calls by which a program could switch its tracer off.
#include "calls_against_the_tracer.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fanout_trace {

namespace {

// The pid that a pidfd of `pid` refers to, from its fdinfo; -1 for none.
pid_t pid_of_pidfd(pid_t pid, int fd)
{
    // The descriptor number means something only in the table of `pid`, so it is looked up under
    // that process and not under this one.
    const std::string path = "/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd);
    const int info = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (info < 0) {
        return -1;
    }
    std::string text(1024, '\0');
    const ssize_t n = ::read(info, text.data(), text.size());
    ::close(info);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // The newline in the pattern ties it to the start of a line, and the 5 skips its five
    // characters: "\nPid:\t1234" gives 1234, as strtol passes over the tab. A failed read leaves
    // the text empty, which ends in -1 too.
    const auto at = text.find("\nPid:");
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::strtol(text.c_str() + at + 5, nullptr, 10));
}

// Whether kill's first argument reaches this process.
bool kill_reaches_me(pid_t caller, std::int64_t target)
{
    if (target == ::getpid() || target == -1) {
        return true;
    }
    // Target 0 means the caller's own process group, so the caller's group is compared with this
    // one's. If getpgid fails, its -1 matches no group.
    if (target == 0) {
        return ::getpgid(caller) == ::getpgrp();
    }
    // Below -1 the target is a negated group: -500 reaches this process if its group is 500. The
    // 64-bit type lets even the lowest 32-bit value be negated without overflow.
    return target < -1 && -target == ::getpgrp();
}

// The process of thread `tid`, from its status; -1 where it is gone.
pid_t process_of_thread(pid_t tid)
{
    // /proc answers for the id of any thread, not just a process's first, and Tgid is the process
    // it belongs to. A file that can't be opened skips the loop.
    std::ifstream status{"/proc/" + std::to_string(tid) + "/status"};
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Tgid:", 0) == 0) {
            return static_cast<pid_t>(std::strtol(line.c_str() + 5, nullptr, 10));
        }
    }
    return -1;
}

std::string signal_name(int signal)
{
    if (signal == 0) {
        return "0";
    }
    // The abbreviation comes without its prefix: 15 gives "TERM", so "SIGTERM". A signal that has
    // none, such as a real-time one, is shown as its number.
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation == nullptr ? std::to_string(signal) : std::string{"SIG"} + abbreviation;
}

} // namespace

// The six signal calls are decoded by signal_to_the_tracer and signal_to_another, and seccomp and
// prctl by filter_installed. A call added here needs a case there, or they answer nullopt for it.
std::vector<int> calls_against_the_tracer()
{
    return {SYS_kill,    SYS_tkill, SYS_tgkill, SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo, SYS_pidfd_send_signal,
            SYS_seccomp, SYS_prctl};
}

std::optional<int> signal_to_the_tracer(pid_t pid, const CallNumber& call, const std::uint64_t* args)
{
    // A pid as the call takes it: an int, signed.
    const auto as_pid = [](std::uint64_t arg) { return static_cast<std::int64_t>(static_cast<std::int32_t>(arg)); };
    const pid_t me = ::getpid();
    bool reached = false;
    int signal = 0;
    switch (call.native) {
    case SYS_kill:
        reached = kill_reaches_me(pid, as_pid(args[0]));
        signal = static_cast<int>(args[1]);
        break;
    case SYS_tkill:
    case SYS_rt_sigqueueinfo:
        reached = as_pid(args[0]) == me;
        signal = static_cast<int>(args[1]);
        break;
    case SYS_tgkill:
        reached = as_pid(args[0]) == me || as_pid(args[1]) == me;
        signal = static_cast<int>(args[2]);
        break;
    // The signal comes third here, after the process and the thread; rt_sigqueueinfo names no
    // thread and has it second.
    case SYS_rt_tgsigqueueinfo:
        reached = as_pid(args[0]) == me;
        signal = static_cast<int>(args[2]);
        break;
    case SYS_pidfd_send_signal:
        reached = pid_of_pidfd(pid, static_cast<int>(args[0])) == me;
        signal = static_cast<int>(args[1]);
        break;
    default:
        return std::nullopt;
    }
    // Signal 0 only asks whether the process is there.
    if (!reached || signal == 0) {
        return std::nullopt;
    }
    return signal;
}

// Describes a signal sent outside `process`, in a form such as "kill(1234, SIGTERM)" or
// "tgkill(1234, 1240, SIGUSR1)". Unlike signal_to_the_tracer, it reports signal 0 as well. `tid`
// serves only to find the caller's descriptors.
std::optional<std::string> signal_to_another(pid_t tid, pid_t process, const CallNumber& call,
                                             const std::uint64_t* args)
{
    // Only the low 32 bits count: 0xfffffffe becomes -2, which kill takes as group 2.
    const auto as_pid = [](std::uint64_t arg) { return static_cast<std::int64_t>(static_cast<std::int32_t>(arg)); };
    std::string name;
    bool other = false;
    int signal = 0;
    std::string target;
    switch (call.native) {
    case SYS_kill:
    case SYS_rt_sigqueueinfo:
        name = call.native == SYS_kill ? "kill" : "rt_sigqueueinfo";
        // 0, -1 and a group reach others, or may.
        other = as_pid(args[0]) != process;
        target = std::to_string(as_pid(args[0]));
        signal = static_cast<int>(args[1]);
        break;
    case SYS_tkill:
        name = "tkill";
        // tkill names a thread, so its process must be found before comparing. A thread that is
        // gone gives -1 and so counts as another's.
        other = process_of_thread(static_cast<pid_t>(as_pid(args[0]))) != process;
        target = std::to_string(as_pid(args[0]));
        signal = static_cast<int>(args[1]);
        break;
    case SYS_tgkill:
    case SYS_rt_tgsigqueueinfo:
        name = call.native == SYS_tgkill ? "tgkill" : "rt_tgsigqueueinfo";
        other = as_pid(args[0]) != process;
        target = std::to_string(as_pid(args[0])) + ", " + std::to_string(as_pid(args[1]));
        signal = static_cast<int>(args[2]);
        break;
    case SYS_pidfd_send_signal: {
        name = "pidfd_send_signal";
        const pid_t to = pid_of_pidfd(tid, static_cast<int>(args[0]));
        other = to != process;
        target = "a pidfd of " + std::to_string(to);
        signal = static_cast<int>(args[1]);
        break;
    }
    default:
        return std::nullopt;
    }
    if (!other) {
        return std::nullopt;
    }
    return name + "(" + target + ", " + signal_name(signal) + ")";
}

bool switches_the_tracer_off(int signal)
{
    // SIGKILL and SIGSTOP can't be caught, blocked or ignored; the other three stop a process by
    // default.
    return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU || signal == SIGKILL;
}

std::optional<OwnFilter> filter_installed(pid_t pid, const CallNumber& call, const std::uint64_t* args)
{
    std::uint64_t program = 0;
    OwnFilter filter;
    // seccomp takes operation, flags and program, while prctl takes option, mode and program and
    // has no flags, so only the first can ask for a listener. Strict mode installs no program and
    // gives nullopt.
    if (call.native == SYS_seccomp && args[0] == SECCOMP_SET_MODE_FILTER) {
        program = args[2];
        filter.hands_calls_away = (args[1] & SECCOMP_FILTER_FLAG_NEW_LISTENER) != 0;
    } else if (call.native == SYS_prctl && args[0] == PR_SET_SECCOMP && args[1] == SECCOMP_MODE_FILTER) {
        program = args[2];
    } else {
        return std::nullopt;
    }
    // struct sock_fprog: its length, then (aligned as a pointer) its code.
    const std::size_t pointer = call.narrow ? 4 : 8;
    // The code pointer sits at offset 8 of 16 bytes, or at offset 4 of 8 for a narrow caller.
    const std::string header = read_memory(pid, program, 2 * pointer);
    if (header.size() < 2 * pointer) {
        filter.refuses_calls = true; // unread: the kernel refuses it, or it may do anything
        return filter;
    }
    std::uint16_t length = 0;
    std::uint64_t code = 0;
    std::memcpy(&length, header.data(), sizeof length);
    // A narrow pointer fills only the low four bytes of this little-endian word; the zero it
    // starts from supplies the rest.
    std::memcpy(&code, header.data() + pointer, pointer);
    const std::string instructions = read_memory(pid, code, std::size_t{length} * sizeof(sock_filter));
    // A program read only in part is judged like an unread header, since the missing instructions
    // could return anything.
    if (instructions.size() < std::size_t{length} * sizeof(sock_filter)) {
        filter.refuses_calls = true;
        return filter;
    }
    for (std::size_t i = 0; i < length; ++i) {
        sock_filter instruction{};
        std::memcpy(&instruction, instructions.data() + i * sizeof instruction, sizeof instruction);
        // Jumps are not followed: each return in the program counts, whether or not a call can get
        // to it.
        if (BPF_CLASS(instruction.code) != BPF_RET) {
            continue;
        }
        // The low 16 bits carry data, not the action: an errno return of 0x00050001 is masked to
        // 0x00050000.
        const std::uint32_t action = instruction.k & SECCOMP_RET_ACTION_FULL;
        // Only a constant return can be judged here. One that returns the accumulator has a value
        // known only when the filter runs, so it does not pass.
        const bool passes = BPF_RVAL(instruction.code) == BPF_K &&
                            (action == SECCOMP_RET_ALLOW || action == SECCOMP_RET_TRACE || action == SECCOMP_RET_LOG);
        filter.refuses_calls = filter.refuses_calls || !passes;
    }
    return filter;
}

} // namespace fanout_trace
