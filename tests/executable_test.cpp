// SPDX-License-Identifier: MIT
// The released executable: a C program's start-up and the C library alone,
// hardened as Debian hardens its packages.
#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elf_file.hpp"
#include "program_run.hpp"
#include "trace_command.hpp"

namespace fanout_test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

class Executable : public testing::Test {
protected:
    const ElfFacts facts = read_elf(release_program_path());
};

TEST_F(Executable, NeedsTheCLibraryAndNothingElse)
{
    EXPECT_TRUE(facts.has_interpreter);
    EXPECT_THAT(facts.needed, ElementsAre("libc.so.6"));
}

// Whatever runs before main is listed in the init arrays; a C++ runtime, or a
// static object with a constructor, would add to them.
TEST_F(Executable, StartsUpAsAProgramThatOnlyReturnsFromMain)
{
    const ElfFacts floor = read_elf(floor_program_path());

    EXPECT_EQ(facts.init_array_bytes, floor.init_array_bytes);
    EXPECT_EQ(facts.preinit_array_bytes, 0U);
    EXPECT_THAT(facts.dynamic_strings, Not(Contains(testing::StartsWith("_ZN"))));
}

// The program makes the calls its description names and no other: those of
// the floor (the C start-up's and exit's), and fork, getpid, getppid,
// printf (or its fortified form), fflush and stdout. Anything more (getenv,
// signal, isatty, read, poll, fopen, setvbuf, setlocale, exit) would be a
// behaviour that the description does not have.
TEST_F(Executable, ImportsWhatTheFloorDoesAndTheCallsOfItsDescriptionAlone)
{
    const ElfFacts floor = read_elf(floor_program_path());
    std::set<std::string> expected(floor.imports.begin(), floor.imports.end());
    expected.insert({"fork", "getpid", "getppid", "fflush", "stdout"});
    const std::set<std::string> imported(facts.imports.begin(), facts.imports.end());
    ASSERT_NE(imported.contains("printf"), imported.contains("__printf_chk"))
        << "imports printf or __printf_chk, and only one of them";
    expected.insert(imported.contains("printf") ? "printf" : "__printf_chk");

    std::vector<std::string> more;
    std::set_difference(imported.begin(), imported.end(), expected.begin(), expected.end(), std::back_inserter(more));
    std::vector<std::string> missing;
    std::set_difference(expected.begin(), expected.end(), imported.begin(), imported.end(),
                        std::back_inserter(missing));
    EXPECT_THAT(more, IsEmpty()) << "imports beyond the floor's and the program's own calls";
    EXPECT_THAT(missing, IsEmpty()) << "does not import";
}

// Both installed programs are hardened alike.
struct Installed {
    const char* name;
    std::string path;
};

class InstalledExecutable : public testing::TestWithParam<Installed> {
protected:
    const ElfFacts facts = read_elf(GetParam().path);
};

TEST_P(InstalledExecutable, IsPositionIndependentWithReadOnlyRelocationsBoundAtStart)
{
    EXPECT_TRUE(facts.position_independent);
    EXPECT_TRUE(facts.relro);
    EXPECT_TRUE(facts.bind_now);
}

TEST_P(InstalledExecutable, HasANonExecutableStack)
{
    EXPECT_TRUE(facts.stack_marked);
    EXPECT_FALSE(facts.stack_executable);
}

INSTANTIATE_TEST_SUITE_P(Programs, InstalledExecutable,
                         testing::Values(Installed{"fanout", release_program_path()},
                                         Installed{"fanout_trace", fanout_trace_path()}),
                         [](const auto& test) { return std::string{test.param.name}; });

TEST_F(Executable, PrintsThroughTheFortifiedPrintf)
{
#if defined(__clang__)
    // The tests are built by the compiler that built fanout.
    GTEST_SKIP() << "glibc has no fortified printf for clang++: its wrapper needs GCC's __builtin_va_arg_pack";
#endif
    EXPECT_THAT(facts.dynamic_strings, Contains("__printf_chk"));
    EXPECT_THAT(facts.dynamic_strings, Not(Contains("printf")));
}

} // namespace
} // namespace fanout_test
