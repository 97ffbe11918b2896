// SPDX-License-Identifier: MIT
// Call sites where fanout-trace was built without libdw: none is found, and
// a run that asks for them is told why.
#include "call_sites.hpp"

namespace fanout_trace {

struct CallSites::State {
    LinesWhen when = LinesWhen::never;
};

CallSites::CallSites(LinesWhen when) : state_(std::make_unique<State>())
{
    state_->when = when;
}

CallSites::~CallSites() = default;

bool CallSites::built_in()
{
    return false;
}

std::optional<std::string> CallSites::program_started(pid_t /*pid*/, const std::string& /*path*/)
{
    if (state_->when != LinesWhen::always) {
        return std::nullopt;
    }
    return "this fanout-trace was built without libdw (Debian's libdw-dev), so it cannot tell which line of the "
           "program made each call; build it again with libdw-dev installed";
}

void CallSites::forked(pid_t /*parent*/, pid_t /*child*/) {}

void CallSites::gone(pid_t /*pid*/) {}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a member, as it is where libdw keeps its state
std::optional<CallSite> CallSites::find(pid_t /*pid*/, pid_t /*tid*/, const std::string& /*system_call*/)
{
    return std::nullopt;
}

} // namespace fanout_trace
