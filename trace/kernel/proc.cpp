// SPDX-License-Identifier: MIT
// What /proc tells of a process, and why the kernel refuses to let this
// process trace.
#include "proc.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "fd.hpp"

namespace fanout_trace {

namespace {

// A small file of /proc, whole: these are read often, so without a stream.
std::optional<std::string> read_small(const std::string& path)
{
    const UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!file) {
        return std::nullopt;
    }
    char buffer[1024];
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer - 1);
    if (n <= 0) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

int read_yama_scope()
{
    std::ifstream yama{"/proc/sys/kernel/yama/ptrace_scope"};
    int scope = 0;
    if (!(yama >> scope)) {
        return -1; // no Yama
    }
    return scope;
}

} // namespace

std::string read_link(const std::string& path)
{
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return target;
}

std::string executable_of(pid_t pid)
{
    return read_link("/proc/" + std::to_string(pid) + "/exe");
}

std::string status_field(const std::string& pid, const std::string& name)
{
    std::ifstream status{"/proc/" + pid + "/status"};
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":")) {
            const auto value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? std::string{} : line.substr(value);
        }
    }
    return {};
}

int seccomp_filters_of(const std::string& pid)
{
    const std::string count = status_field(pid, "Seccomp_filters");
    return count.empty() ? 0 : std::stoi(count);
}

std::vector<Mapping> file_mappings(pid_t pid)
{
    std::vector<Mapping> all;
    std::ifstream maps{"/proc/" + std::to_string(pid) + "/maps"};
    // START-END PERMS OFFSET MAJOR:MINOR INODE PATH, the path after spaces.
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields{line};
        std::string range;
        std::string perms;
        std::string offset;
        std::string device;
        Mapping mapping;
        if (!(fields >> range >> perms >> offset >> device >> mapping.inode) || mapping.inode == 0) {
            continue;
        }
        const auto colon = device.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        mapping.start = std::stoull(range, nullptr, 16);
        mapping.offset = std::stoull(offset, nullptr, 16);
        mapping.device = ::makedev(static_cast<unsigned>(std::stoul(device.substr(0, colon), nullptr, 16)),
                                   static_cast<unsigned>(std::stoul(device.substr(colon + 1), nullptr, 16)));
        std::getline(fields >> std::ws, mapping.path);
        all.push_back(std::move(mapping));
    }
    return all;
}

std::optional<ProcStat> proc_stat(pid_t pid)
{
    std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
    std::string text;
    std::getline(stat, text);
    // The command name, in parentheses, may hold blanks and parentheses of
    // its own: the fields that follow start after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields{text.substr(close + 1)};
    ProcStat parsed;
    if (!(fields >> parsed.state >> parsed.parent)) {
        return std::nullopt;
    }
    // The process group and the session, then the terminal as the kernel
    // packs it (minor in bits 0-7 and 20-31, major in bits 8-19).
    std::string skipped;
    unsigned long long terminal = 0;
    if (!(fields >> skipped >> skipped >> terminal)) {
        return parsed;
    }
    parsed.terminal = makedev((terminal >> 8U) & 0xfffU, (terminal & 0xffU) | ((terminal >> 12U) & 0xfff00U));
    // From the terminal's process group to the major faults of its
    // children: six fields, then the user and the kernel time.
    for (int field = 0; field < 6 && fields >> skipped; ++field) {
    }
    unsigned long long user = 0;
    unsigned long long kernel = 0;
    if (fields >> user >> kernel) {
        parsed.cpu_ticks = user + kernel;
    }
    return parsed;
}

std::optional<TaskActivity> task_activity(pid_t tid)
{
    const std::string dir = "/proc/" + std::to_string(tid);
    const auto stat = read_small(dir + "/stat");
    const auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos || close + 2 >= stat->size()) {
        return std::nullopt;
    }
    TaskActivity activity;
    activity.state = (*stat)[close + 2];
    // After the state: parent, group, session, terminal, its group, flags
    // and four counts of faults; then the user and the kernel time.
    const char* at = stat->c_str() + close + 3;
    char* end = nullptr;
    for (int field = 0; field < 10; ++field) {
        std::strtoll(at, &end, 10);
        at = end;
    }
    const unsigned long long user = std::strtoull(at, &end, 10);
    const unsigned long long kernel = std::strtoull(end, &end, 10);
    activity.cpu_ticks = user + kernel;
    // The time it ran, the time it waited to, and the times it ran.
    if (const auto schedstat = read_small(dir + "/schedstat")) {
        const char* counts = schedstat->c_str();
        std::strtoull(counts, &end, 10);
        std::strtoull(end, &end, 10);
        activity.switches = std::strtoull(end, &end, 10);
    }
    return activity;
}

std::optional<CallAsleep> call_asleep_in(pid_t tid)
{
    const auto text = read_small("/proc/" + std::to_string(tid) + "/syscall");
    if (!text) {
        return std::nullopt;
    }
    char* end = nullptr;
    CallAsleep call;
    call.number = std::strtol(text->c_str(), &end, 10);
    if (end == text->c_str() || call.number < 0) {
        return std::nullopt; // "running", or -1: in no call
    }
    // The arguments follow in hexadecimal, "0x" before each.
    std::generate(std::begin(call.args), std::end(call.args), [&end] { return std::strtoull(end, &end, 16); });
    return call;
}

std::string ptrace_refusal(int error)
{
    std::string why = std::string{"ptrace: "} + std::strerror(error);
    if (error != EPERM && error != EACCES) {
        return why;
    }
    // A tracer that follows forks (strace -f, another fanout-trace) takes
    // this process's child as its own before this process can: the kernel
    // lets a process have one tracer only. Its filter may be on this process
    // too, so this is told first.
    const std::string tracer = status_field("self", "TracerPid");
    if (!tracer.empty() && tracer != "0") {
        std::ifstream comm{"/proc/" + tracer + "/comm"};
        std::string name;
        std::getline(comm, name);
        why += ". fanout-trace is already traced, by process " + tracer + (name.empty() ? "" : " (" + name + ")") +
               ", which follows its children too: the program has that tracer already, and a process can have "
               "only one. Run fanout-trace outside of that tracer, or trace with one of the two alone";
        return why;
    }
    if (status_field("self", "Seccomp") == "2") {
        why += ". A seccomp filter on fanout-trace itself refuses ptrace (Seccomp: 2 in /proc/self/status), as "
               "container runtimes do by default; run it where ptrace is allowed, for instance in a container "
               "started with --cap-add=SYS_PTRACE or a seccomp profile that allows ptrace";
        return why;
    }
    const int scope = read_yama_scope();
    if (scope >= 2) {
        why += ". Yama's ptrace_scope is " + std::to_string(scope) +
               (scope == 2 ? ", which lets only a process with CAP_SYS_PTRACE trace; run it as root, or set "
                             "/proc/sys/kernel/yama/ptrace_scope to 1"
                           : ", which forbids ptrace until the next boot");
    }
    return why;
}

} // namespace fanout_trace
