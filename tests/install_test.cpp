// What `cmake --install` puts under a prefix: the program and its manual
// page, in the places that GNUInstallDirs names, and a page that groff reads
// without a warning.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "run.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

std::string contents(const std::filesystem::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

class Installation : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "fanout-prefix-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        prefix_ = pattern;
        LaunchOptions options;
        options.args = {"--install", FANOUT_BUILD_DIR, "--prefix", prefix_.string()};
        const RunResult run = run_program(FANOUT_CMAKE_COMMAND, Stdout::pipe, options);
        ASSERT_THAT(quiet_exit_violations(run, 1), IsEmpty()) << run.out;
    }

    void TearDown() override
    {
        if (!prefix_.empty()) {
            std::filesystem::remove_all(prefix_);
        }
    }

    const std::filesystem::path& prefix() const { return prefix_; }

private:
    std::filesystem::path prefix_;
};

TEST_F(Installation, PutsTheProgramInBin)
{
    const auto program = prefix() / "bin" / "fanout";

    ASSERT_TRUE(std::filesystem::is_regular_file(program));
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
    EXPECT_EQ(contents(program), contents(program_path()));
}

TEST_F(Installation, PutsTheManualPageInSection1)
{
    const auto page = prefix() / "share" / "man" / "man1" / "fanout.1";

    ASSERT_TRUE(std::filesystem::is_regular_file(page));
    EXPECT_EQ(contents(page), contents(FANOUT_MANUAL_PAGE));
}

TEST_F(Installation, PutsAManualPageThatGroffReadsWithoutAWarning)
{
    if (std::string{FANOUT_GROFF}.empty()) {
        GTEST_SKIP() << "groff was not found when the build was configured";
    }
    LaunchOptions options;
    options.args = {"-man", "-ww", "-z", (prefix() / "share" / "man" / "man1" / "fanout.1").string()};

    const RunResult run = run_program(FANOUT_GROFF, Stdout::pipe, options);

    EXPECT_THAT(quiet_exit_violations(run, 1), IsEmpty());
    EXPECT_THAT(run.out, IsEmpty());
}

} // namespace
} // namespace fanout_test
