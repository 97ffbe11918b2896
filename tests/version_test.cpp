// SPDX-License-Identifier: MIT
// One version everywhere a user or a packager reads it: the build's, the
// Debian package's, and the manual pages' footers.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace fanout_test {
namespace {

struct VersionSource {
    const char* name;
    const char* path;
    const char* line_start; // the line that names the version starts so
    const char* before;     // the version follows this
    char after;             // and ends at this
};

class Version : public testing::TestWithParam<VersionSource> {};

TEST_P(Version, IsTheOneOfTheBuild)
{
    const auto& source = GetParam();
    std::ifstream file{source.path};
    ASSERT_TRUE(file) << "cannot read " << source.path;
    for (std::string line; std::getline(file, line);) {
        const auto at = line.find(source.before);
        if (!line.starts_with(source.line_start) || at == std::string::npos) {
            continue;
        }
        const auto begin = at + std::string{source.before}.size();
        EXPECT_EQ(line.substr(begin, line.find(source.after, begin) - begin), FANOUT_VERSION)
            << source.path << ": " << line;
        return;
    }
    ADD_FAILURE() << source.path << " names no version";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, Version,
    // The changelog's first entry is the newest: "fanout (1.0.0-1) unstable;".
    testing::Values(VersionSource{"debian_changelog", FANOUT_SOURCE_DIR "/debian/changelog", "fanout (", "(", '-'},
                    VersionSource{"fanout_manual_page", FANOUT_SOURCE_DIR "/man/fanout.1", ".TH ", "\"fanout ", '"'},
                    VersionSource{"fanout_trace_manual_page", FANOUT_SOURCE_DIR "/man/fanout-trace.1", ".TH ",
                                  "\"fanout ", '"'}),
    [](const auto& test) { return std::string{test.param.name}; });

} // namespace
} // namespace fanout_test
