// SPDX-License-Identifier: MIT
// What /proc says of a process, as the recorder asks it.
#include "process_lookup.hpp"

#include <csignal>
#include <cstdlib>

namespace fanout_trace {

namespace {

class ProcLookup final : public ProcessLookup {
public:
    std::string executable(pid_t pid) const override { return executable_of(pid); }
    std::optional<ProcStat> stat(pid_t pid) const override { return proc_stat(pid); }
    bool ignores_sigchld(pid_t pid) const override
    {
        const std::string ignored = status_field(std::to_string(pid), "SigIgn");
        // No mask to read counts as not ignoring the signal.
        if (ignored.empty()) {
            return false;
        }
        const unsigned long long mask = std::strtoull(ignored.c_str(), nullptr, 16);
        // Signal n is bit n - 1 of the hexadecimal mask: where SIGCHLD is 17, "0000000000010000"
        // has bit 16 set and gives true.
        return (mask & (1ULL << (SIGCHLD - 1))) != 0;
    }
};

} // namespace

const ProcessLookup& proc_lookup()
{
    // Made at the first call and kept until the program exits, so callers may hold the reference.
    static const ProcLookup lookup;
    return lookup;
}

} // namespace fanout_trace
