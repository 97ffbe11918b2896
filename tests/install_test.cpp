// SPDX-License-Identifier: MIT
// What `cmake --install` puts under a prefix: the program, its variants and
// their manual pages, in the places that GNUInstallDirs names, and pages
// that groff reads without a warning and name what is installed, as it is
// installed; and nothing that it writes goes into the build tree.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "file_contents.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

// What `cmake --install BUILD --prefix PREFIX` runs: the build tree's install
// script, with the prefix set. That script ends by writing its manifest of
// installed files into the build tree, which the suite may not write (a
// build tree of another user) and which tests running at once would write
// together; so it runs here from a copy whose manifest goes beside the
// prefix, in the test's own temporary directory. The rest of the script
// reads the build tree alone, by absolute paths.
std::string with_manifest_in(std::string script, const std::filesystem::path& dir)
{
    const std::string manifest = std::string{"file(WRITE \""} + FANOUT_BUILD_DIR + "/${CMAKE_INSTALL_MANIFEST}\"";
    const auto at = script.find(manifest);
    if (at == std::string::npos || script.find(manifest, at + 1) != std::string::npos) {
        return {};
    }
    return script.replace(at, manifest.size(), "file(WRITE \"" + dir.string() + "/${CMAKE_INSTALL_MANIFEST}\"");
}

class Installation : public testing::Test {
protected:
    void SetUp() override
    {
        const auto script_path = scratch_.path() / "cmake_install.cmake";
        const auto script = with_manifest_in(
            file_contents(std::filesystem::path{FANOUT_BUILD_DIR} / "cmake_install.cmake"), scratch_.path());
        ASSERT_FALSE(script.empty()) << "the build tree's install script does not write its manifest in one place";
        std::ofstream{script_path} << script;

        LaunchOptions options;
        options.args = {"-DCMAKE_INSTALL_PREFIX=" + prefix().string(), "-P", script_path.string()};
        const RunResult run = run_program(FANOUT_CMAKE_COMMAND, Stdout::pipe, options);
        ASSERT_THAT(quiet_exit_violations(run, 1), IsEmpty()) << run.out;
        ASSERT_TRUE(std::filesystem::is_regular_file(scratch_ / "install_manifest.txt"));
    }

    std::filesystem::path prefix() const { return scratch_ / "prefix"; }

private:
    TempDir scratch_;
};

TEST_F(Installation, PutsTheProgramInBin)
{
    const auto program = prefix() / "bin" / "fanout";

    ASSERT_TRUE(std::filesystem::is_regular_file(program));
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
    EXPECT_EQ(file_contents(program), file_contents(program_path()));
}

TEST_F(Installation, PutsTheManualPageInSection1)
{
    const auto page = prefix() / "share" / "man" / "man1" / "fanout.1";

    ASSERT_TRUE(std::filesystem::is_regular_file(page));
    EXPECT_EQ(file_contents(page), file_contents(FANOUT_MANUAL_PAGE));
}

TEST_F(Installation, PutsManualPagesThatGroffReadsWithoutAWarning)
{
    if (std::string{FANOUT_GROFF}.empty()) {
        GTEST_SKIP() << "groff was not found when the build was configured";
    }
    for (const char* page : {"fanout.1", "fanout-trace.1", "fanout-variants.1", "fanout-grade.1"}) {
        LaunchOptions options;
        options.args = {"-man", "-ww", "-z", (prefix() / "share" / "man" / "man1" / page).string()};

        const RunResult run = run_program(FANOUT_GROFF, Stdout::pipe, options);

        EXPECT_THAT(quiet_exit_violations(run, 1), IsEmpty()) << page;
        EXPECT_THAT(run.out, IsEmpty()) << page;
    }
}

// Each variant in bin, as built, and its name in section 1 a link to the one
// page that they share, so that `man NAME` finds it for every name.
TEST_F(Installation, PutsEachVariantInBinWithItsNameLinkedToTheSharedManualPage)
{
    const auto man1 = prefix() / "share" / "man" / "man1";
    ASSERT_TRUE(std::filesystem::is_regular_file(man1 / "fanout-variants.1"));
    EXPECT_EQ(file_contents(man1 / "fanout-variants.1"), file_contents(FANOUT_SOURCE_DIR "/man/fanout-variants.1"));

    std::istringstream names{FANOUT_VARIANT_NAMES};
    std::string name;
    int variants = 0;
    while (names >> name) {
        ++variants;
        const auto program = prefix() / "bin" / name;
        ASSERT_TRUE(std::filesystem::is_regular_file(program)) << name;
        EXPECT_EQ(::access(program.c_str(), X_OK), 0) << name;
        EXPECT_EQ(file_contents(program), file_contents(std::filesystem::path{FANOUT_BUILD_DIR} / name)) << name;

        const auto page = man1 / (name + ".1");
        ASSERT_TRUE(std::filesystem::is_symlink(page)) << page;
        EXPECT_EQ(std::filesystem::read_symlink(page), "fanout-variants.1") << page;
    }
    EXPECT_GT(variants, 0) << "no variant named in FANOUT_VARIANTS";
}

// The installed pages name each program of the project by the name it is
// installed under, never by a path of the build tree, name each other in
// SEE ALSO, and send the reader only to documents that the package installs
// under /usr/share/doc/fanout (debian/docs: README.md and docs/).
TEST_F(Installation, PutsManualPagesThatNameWhatIsInstalledAsItIsInstalled)
{
    const auto man1 = prefix() / "share" / "man" / "man1";
    const std::vector<std::string> pages{"fanout", "fanout-trace", "fanout-variants", "fanout-grade"};
    const std::regex named{R"(fanout\\?-([a-z]+(?:\\?-[a-z]+)*))"};
    const std::regex in_the_docs{R"(/usr/share/doc/fanout/([\w./-]*\w))"};
    const std::string installed_docs = file_contents(FANOUT_SOURCE_DIR "/debian/docs");
    for (const std::string& page : pages) {
        SCOPED_TRACE(page);
        const std::string text = file_contents(man1 / (page + ".1"));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find("build/release/"), std::string::npos) << "a path of the build tree";

        std::set<std::string> names;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it) {
            names.insert("fanout-" + std::regex_replace((*it)[1].str(), std::regex{R"(\\-)"}, "-"));
        }
        for (const std::string& name : names) {
            EXPECT_TRUE(std::filesystem::exists(prefix() / "bin" / name) ||
                        std::filesystem::exists(man1 / (name + ".1")))
                << name << " is neither a program nor a page that is installed";
        }

        std::smatch heading;
        ASSERT_TRUE(std::regex_search(text, heading, std::regex{R"(\n\.SH "?SEE ALSO"?\n)"}));
        const auto see_also = static_cast<std::size_t>(heading.position(0));
        for (const std::string& other : pages) {
            std::string reference = ".BR " + std::regex_replace(other, std::regex{"-"}, "\\-") + " (1)";
            EXPECT_TRUE(other == page || text.find(reference, see_also) != std::string::npos)
                << "SEE ALSO lacks " << other << "(1)";
        }

        for (auto it = std::sregex_iterator(text.begin(), text.end(), in_the_docs); it != std::sregex_iterator();
             ++it) {
            const std::string document = (*it)[1].str();
            const std::string top = document.substr(0, document.find('/'));
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::path{FANOUT_SOURCE_DIR} / document)) << document;
            EXPECT_NE(installed_docs.find(top + "\n"), std::string::npos) << document << " is not in debian/docs";
        }
    }
}

} // namespace
} // namespace fanout_test
