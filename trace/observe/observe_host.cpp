// SPDX-License-Identifier: MIT
// What --observe needs of the machine, and the refusal of one that lacks it.
#include "observe_host.hpp"

#include <charconv>
#include <string_view>
#include <utility>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "observe.hpp"

namespace fanout_trace {

namespace {

// Newer than some kernel headers.
constexpr int cap_perfmon = 38;
constexpr int cap_bpf = 39;

// The kernel hands a capability set over as 32-bit words, so a number picks its word by division
// and its bit by remainder: 39 is bit 7 of word 1, while CAP_SYS_ADMIN, 21, is bit 21 of word 0.
// The effective set is read, since that is what the kernel checks; a capability merely permitted
// does not count.
bool has_capability(const __user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3], int capability)
{
    const auto word = static_cast<unsigned>(capability) / 32;
    const auto bit = 1U << (static_cast<unsigned>(capability) % 32);
    return (data[word].effective & bit) != 0;
}

// The major and minor numbers that a release such as "6.1.0-18-amd64"
// starts with.
std::optional<std::pair<int, int>> release_version(std::string_view release)
{
    int major = 0;
    int minor = 0;
    const char* const end = release.data() + release.size();
    const auto [after_major, major_error] = std::from_chars(release.data(), end, major);
    // The end is tested before the dereference, because a string_view need not have a character
    // after its last one.
    if (major_error != std::errc{} || after_major == end || *after_major != '.') {
        return std::nullopt;
    }
    // Parsing stops at the first character that is not a digit, so "6.1.0-18-amd64" gives 6 and 1
    // and the rest is ignored.
    if (std::from_chars(after_major + 1, end, minor).ec != std::errc{}) {
        return std::nullopt;
    }
    return std::pair{major, minor};
}

// The programs in the kernel read the registers of x86-64's system calls;
// a build for another machine is made without them.
#if defined(__x86_64__)
constexpr bool machine_watched = true;
#else
constexpr bool machine_watched = false;
#endif

// Joined onto the refusals in mid-sentence, hence no capital and no full stop.
constexpr const char* instead = "leave out --observe to trace with ptrace, which needs no privilege";

} // namespace

ObserveHost this_host()
{
    ObserveHost host;
    host.built = observe_built();
    host.machine_watched = machine_watched;
    // Pid 0 asks about the calling thread. Version 3 of the interface fills two data structs,
    // which the array below must have room for.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) == 0) {
        host.cap_sys_admin = has_capability(data, CAP_SYS_ADMIN);
        host.cap_bpf = has_capability(data, cap_bpf);
        host.cap_perfmon = has_capability(data, cap_perfmon);
    }
    host.btf = ::access("/sys/kernel/btf/vmlinux", R_OK) == 0;
    utsname name{};
    if (::uname(&name) == 0) {
        host.release = name.release;
    }
    return host;
}

// Works from the facts in `host` alone and asks the machine nothing. The first lack found is the
// one reported, so the order matters: the build, then privileges, then the kernel.
std::optional<std::string> observe_refusal(const ObserveHost& host)
{
    // Tested ahead of the plain `!built` case, whose advice to install the tools and build again
    // would not help on such a machine.
    if (!host.built && !host.machine_watched) {
        return std::string{"--observe: its programs in the kernel know the system calls of x86-64 alone, so this "
                           "fanout-trace, built for another machine, was built without it; "} +
               instead;
    }
    if (!host.built) {
        return std::string{"--observe: this fanout-trace was built without it, since clang, libbpf or bpftool was "
                           "missing where it was built; "} +
               instead + ", or build it again with clang, libbpf-dev and bpftool installed";
    }
    const bool may_load = host.cap_sys_admin || (host.cap_bpf && host.cap_perfmon);
    if (!may_load) {
        // Reached only when the two capabilities are not both held, so these three cases cover
        // everything.
        std::string has = host.cap_bpf       ? "has CAP_BPF but not CAP_PERFMON"
                          : host.cap_perfmon ? "has CAP_PERFMON but not CAP_BPF"
                                             : "has neither";
        return "--observe loads eBPF programs into the kernel, which takes root, or the capabilities CAP_BPF and "
               "CAP_PERFMON, and this process " +
               has + ": run it as root (for instance with sudo), or " + instead;
    }
    // A release that cannot be parsed is let through here, not refused. Minor numbers count only
    // when the majors are equal: were the oldest 5.8, 5.4 would be refused and 6.1 accepted.
    if (const auto version = release_version(host.release);
        version && (version->first < oldest_kernel[0] ||
                    (version->first == oldest_kernel[0] && version->second < oldest_kernel[1]))) {
        return "--observe needs Linux " + std::to_string(oldest_kernel[0]) + "." + std::to_string(oldest_kernel[1]) +
               " or later for the helpers its eBPF programs call, and this kernel is " + host.release + "; " + instead;
    }
    if (!host.btf) {
        return std::string{"--observe reads the kernel's description of its own types (BTF, in "
                           "/sys/kernel/btf/vmlinux), and this kernel has none: it was built without "
                           "CONFIG_DEBUG_INFO_BTF; "} +
               instead;
    }
    return std::nullopt;
}

std::optional<std::string> observe_refusal()
{
    return observe_refusal(this_host());
}

} // namespace fanout_trace
