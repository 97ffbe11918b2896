// SPDX-License-Identifier: MIT
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "observer.hpp"

namespace fanout_test {

// Whether a test that cannot run here may be skipped: anywhere but in CI,
// which gives it all it needs (root, clang, libbpf, bpftool), so that a skip
// there would hide the checks. CI's own run of the suite without root, which
// says so in FANOUT_UNPRIVILEGED_STAGE, skips them too: no test that loads
// eBPF programs can pass as an ordinary user, and that run proves the rest.
inline bool may_skip_what_needs_root()
{
    const char* ci = std::getenv("CI");
    if (ci == nullptr || std::string{ci} != "true") {
        return true;
    }
    const char* stage = std::getenv("FANOUT_UNPRIVILEGED_STAGE");
    return ::geteuid() != 0 && stage != nullptr && std::string{stage} == "1";
}

// A test that watches runs with --observe: skipped, with the reason, where
// it cannot run; failed instead in CI, where it must, but on a machine that
// --observe is not made for.
template <typename Base = testing::Test>
class ObservedTest : public Base {
protected:
    void SetUp() override
    {
        Base::SetUp();
        if (this->IsSkipped() || this->HasFailure()) {
            return;
        }
        const std::string why = observe_unavailable_reason();
        if (why.empty()) {
            return;
        }
        if (!may_skip_what_needs_root() && observe_is_for_this_machine()) {
            FAIL() << why;
        }
        GTEST_SKIP() << why;
    }
};

} // namespace fanout_test
