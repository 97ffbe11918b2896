// SPDX-License-Identifier: MIT
// What --observe needs of the machine it runs on, and why it refuses one
// that lacks it: the privileges to load eBPF programs, the kernel's BTF and
// a kernel recent enough for the programs' helpers.
#pragma once

#include <optional>
#include <string>

namespace fanout_trace {

struct ObserveHost {
    bool built = true; // fanout-trace was built with the kernel side
    bool cap_sys_admin = false;
    bool cap_bpf = false;
    bool cap_perfmon = false;
    bool btf = false;            // the kernel describes its types in /sys/kernel/btf/vmlinux
    std::string release;         // as uname gives it: "6.1.0-18-amd64"
    bool machine_watched = true; // the kernel side knows this machine's registers (x86-64's alone)
};

// The oldest kernel whose helpers the programs use (bpf_loop), as major and
// minor.
inline constexpr int oldest_kernel[2] = {5, 17};

// This machine, as this process finds it.
ObserveHost this_host();

// Why --observe cannot run on `host`, with what to use instead; none where
// it can.
std::optional<std::string> observe_refusal(const ObserveHost& host);

} // namespace fanout_trace
