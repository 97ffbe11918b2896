// SPDX-License-Identifier: MIT
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {

// A traced test that reads fanout-trace's JSON report back: skipped, with
// the reason, where ptrace or the parser is missing, and with a folder of
// its own for the report.
class TracedJsonTest : public TracedTest<> {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        if (const auto why = json_parser_missing(); !why.empty() && !IsSkipped()) {
            GTEST_SKIP() << why;
        }
    }

    std::string json_path() const { return dir_ / "run.json"; }

    // The report at json_path(), or an empty one and a failure.
    JsonReport read_back() const
    {
        std::string why;
        auto report = read_json_report(json_path(), why);
        EXPECT_TRUE(report) << why;
        return report.value_or(JsonReport{});
    }

    // Runs fanout-trace with a JSON report to json_path() and the arguments
    // `more`, and reads the report back.
    JsonReport traced_json(const std::vector<std::string>& more, RunResult& run) const
    {
        // A longer file there already: the report replaces it whole.
        std::ofstream{json_path()} << std::string(1 << 16, 'x');
        std::vector<std::string> args{"--format=json", "-o", json_path()};
        args.insert(args.end(), more.begin(), more.end());
        run = run_tracer(args);
        EXPECT_THAT(run.problem, testing::IsEmpty());
        return read_back();
    }

private:
    TempDir dir_;
};

} // namespace fanout_test
