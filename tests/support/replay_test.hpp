// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

namespace fanout_test {

// A test of --replay: skipped, with the reason, where fanout-trace was built
// without nlohmann-json, which reads the records that --replay follows, as
// well as where `Base` skips.
template <typename Base>
class ReplayTest : public Base {
protected:
    void SetUp() override
    {
        Base::SetUp();
        if (FANOUT_JSON_READER == 0 && !this->IsSkipped()) {
            GTEST_SKIP() << "fanout-trace was built without nlohmann-json, and so without --replay; install "
                            "nlohmann-json3-dev and configure again";
        }
    }
};

} // namespace fanout_test
