// SPDX-License-Identifier: MIT
// --observe where fanout-trace was built without its kernel side: the
// build machine lacked clang, libbpf or bpftool, or the build is for a
// machine other than x86-64. Asked for, it says so.
#include <unistd.h>

#include "observe.hpp"
#include "observe_host.hpp"

namespace fanout_trace {

bool observe_built()
{
    return false;
}

Run observe(const ObserveOptions& options, const SignalInbox& /*signals*/)
{
    Run run;
    run.program = options.path;
    run.tracer = ::getpid();
    run.outcome = Outcome::cannot_start;
    run.problem = observe_refusal().value_or("--observe is not built in");
    return run;
}

Run observe(const ObserveOptions& options)
{
    const SignalInbox signals{options.stop_signals};
    return observe(options, signals);
}

} // namespace fanout_trace
