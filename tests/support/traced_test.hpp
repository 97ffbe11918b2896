// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include "tracer.hpp"

namespace fanout_test {

// A test that needs ptrace: skipped, with the reason, where the system
// refuses it.
template <typename Base = testing::Test>
class TracedTest : public Base {
protected:
    void SetUp() override
    {
        const auto why = ptrace_unavailable_reason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

} // namespace fanout_test
