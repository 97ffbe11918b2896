// SPDX-License-Identifier: MIT
// A set-user-ID program that fanout-trace runs as root switches its ids at
// exec as it does untraced: the tracer's filter must not take that away.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "program_run.hpp"
#include "temp_dir.hpp"
#include "trace_command.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

// Any id but 0 would serve: a program owned by root would print 0 whether or not exec switched
// ids.
constexpr uid_t nobody = 65534;

class SetUserIdProgram : public TracedTest<> {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be checked for
        // here.
        if (IsSkipped()) {
            return;
        }
        if (::geteuid() != 0) {
            GTEST_SKIP() << "only root can make a program set-user-ID for another user";
        }
        struct statvfs fs {};
        if (::statvfs((dir_ / "").c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID) != 0) {
            GTEST_SKIP() << "the temporary folder's filesystem ignores set-user-ID bits (mounted nosuid)";
        }
        // The owner and mode are changed on a copy, which leaves the built fixture as it was.
        std::filesystem::copy_file(fixture_path("prints_its_euid"), program_);
        ASSERT_EQ(::chown(program_.c_str(), nobody, nobody), 0);
        // After chown, which clears the bit.
        ASSERT_EQ(::chmod(program_.c_str(), 04755), 0);
    }

    const std::string& program() const { return program_; }

private:
    // Declared before program_, whose initializer uses it, since members are initialized in order
    // of declaration.
    TempDir dir_;
    std::string program_ = dir_ / "prints_its_euid";
};

TEST_F(SetUserIdProgram, RunsAsItsOwnerUnderTheTracerAsItDoesUntraced)
{
    // The untraced run comes first as the baseline, so that a different id in the traced run
    // points to the tracer and not to the system.
    const RunResult untraced = run_program(program(), Stdout::pipe);
    ASSERT_THAT(untraced.problem, IsEmpty());
    ASSERT_EQ(untraced.out, std::to_string(nobody) + "\n") << "the system does not switch ids at exec here";

    const RunResult traced = run_tracer({"-o", "/dev/null", program()});
    ASSERT_THAT(traced.problem, IsEmpty());
    EXPECT_EQ(wait_status_of(traced, traced.first), 0) << traced.err;
    // Had the switch been lost, the program would keep root's effective id and print 0 instead of
    // 65534.
    EXPECT_EQ(traced.out, std::to_string(nobody) + "\n") << traced.err;
}

} // namespace
} // namespace fanout_test
