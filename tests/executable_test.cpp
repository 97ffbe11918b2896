// The released executable: a C program's start-up and the C library alone,
// hardened as Debian hardens its packages.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elf_file.hpp"
#include "run.hpp"

namespace fanout_test {
namespace {

using testing::Contains;
using testing::ElementsAre;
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

TEST_F(Executable, IsPositionIndependentWithReadOnlyRelocationsBoundAtStart)
{
    EXPECT_TRUE(facts.position_independent);
    EXPECT_TRUE(facts.relro);
    EXPECT_TRUE(facts.bind_now);
}

TEST_F(Executable, HasANonExecutableStack)
{
    EXPECT_TRUE(facts.stack_marked);
    EXPECT_FALSE(facts.stack_executable);
}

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
