// One version everywhere a user or a packager reads it: the build's, the
// Debian package's, and the manual pages' footers.
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace fanout_test {
namespace {

struct VersionSource {
    const char* name;
    const char* path;
    const char* pattern; // whose first group is the upstream version
};

class Version : public testing::TestWithParam<VersionSource> {};

TEST_P(Version, IsTheOneOfTheBuild)
{
    std::ifstream file{GetParam().path};
    ASSERT_TRUE(file) << "cannot read " << GetParam().path;
    const std::regex pattern{GetParam().pattern};
    for (std::string line; std::getline(file, line);) {
        std::smatch match;
        if (std::regex_search(line, match, pattern)) {
            EXPECT_EQ(match[1].str(), FANOUT_VERSION) << GetParam().path << ": " << line;
            return;
        }
    }
    ADD_FAILURE() << GetParam().path << " names no version";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, Version,
    testing::Values(
        // The first entry is the newest: "fanout (1.0.0-1) unstable; ...".
        VersionSource{"debian_changelog", FANOUT_SOURCE_DIR "/debian/changelog", R"(^fanout \(([^-)]+)-[^)]+\) )"},
        VersionSource{"fanout_manual_page", FANOUT_SOURCE_DIR "/man/fanout.1", R"re(^\.TH .* "fanout ([^"]+)")re"},
        VersionSource
    {"fanout_trace_manual_page", FANOUT_SOURCE_DIR "/man/fanout-trace.1",
                      R"re(^\.TH .* "fanout ([^"]+)")re"}),
    [](const auto& test) {
            return std::string{test.param.name}; });

    } // namespace
} // namespace fanout_test
