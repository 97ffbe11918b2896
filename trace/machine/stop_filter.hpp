// SPDX-License-Identifier: MIT
// The seccomp filter that stops a traced program at the watched calls alone.
#pragma once

#include <vector>

#include <linux/filter.h>

namespace fanout_trace {

// A seccomp filter that stops a traced process at the given system calls
// alone, so that the tracer is not woken for every call the program makes.
class StopFilter {
public:
    explicit StopFilter(const std::vector<int>& calls);

    // In the child, right before exec: installs the filter. Makes only
    // system calls, so it is safe after fork. Returns false where the kernel
    // refuses; the tracer then stops at every call instead.
    bool install() const;

private:
    std::vector<sock_filter> program_;
};

} // namespace fanout_trace
